// The window Tallowin shows while it installs an update.

#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QWindow>
#include <cstdlib>
#include <thread>

#include "updater/message_window.h"
#include "updater/updater.h"

namespace velquist::updater {
namespace {

// The install runs on a thread of its own while the window is up; this asks the window's
// thread what a person would see at that moment.
TEST(InstallWindow, ShowsTheUpdatingTextWhileTheInstallRunsAndGoesAfter) {
    ::setenv("DISPLAY", ":velquist-test", 1);
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    int argc = 1;
    char name[] = "Tallowin";
    char* argv[] = {name, nullptr};
    MessageNotifier notifier(argc, argv);

    const std::thread::id caller = std::this_thread::get_id();
    std::thread::id installer;
    QStringList visibleDuringInstall;
    notifier.runShowing(kUpdatingText, [&] {
        installer = std::this_thread::get_id();
        QMetaObject::invokeMethod(
            QGuiApplication::instance(),
            [&] {
                for (const QWindow* window : QGuiApplication::topLevelWindows())
                    if (window->isVisible()) visibleDuringInstall << window->title();
            },
            Qt::BlockingQueuedConnection);
    });

    EXPECT_NE(installer, std::thread::id());
    EXPECT_NE(installer, caller);
    EXPECT_EQ(visibleDuringInstall, QStringList{QStringLiteral("Tallowin")});
    for (const QWindow* window : QGuiApplication::topLevelWindows())
        EXPECT_FALSE(window->isVisible()) << window->title().toStdString();
}

TEST(InstallWindow, WithoutADisplayTheInstallJustRuns) {
    ::unsetenv("DISPLAY");
    ::unsetenv("WAYLAND_DISPLAY");
    int argc = 1;
    char name[] = "Tallowin";
    char* argv[] = {name, nullptr};
    MessageNotifier notifier(argc, argv);
    std::thread::id installer;
    notifier.runShowing(kUpdatingText, [&] { installer = std::this_thread::get_id(); });
    EXPECT_EQ(installer, std::this_thread::get_id());
    EXPECT_EQ(QGuiApplication::instance(), nullptr);
}

}  // namespace
}  // namespace velquist::updater
