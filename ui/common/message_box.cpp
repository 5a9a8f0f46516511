/*
 * Qt message boxes behind the UserNotifier interface. MakeMessageBox builds the box, BoxParent
 * picks its parent, and OnGuiThread runs it on the GUI thread. A call from a worker thread blocks
 * until the user answers. Notifier returns the override set by SetNotifier, or else the one static
 * QtMessageNotifier.
 */
#include "ui/common/message_box.h"

#include <QApplication>
#include <QMessageBox>
#include <QPushButton>
#include <QThread>
#include <atomic>

#include "ui/common/qt_text.h"
#include "ui/common/thread_handoff.h"

namespace velquist::ui {

namespace {

QString CaptionOf(const std::string& caption) {
    return Q(caption.empty() ? std::string(kApplicationCaption) : caption);
}

// The active modal widget is preferred so the box stacks above an open dialog. The result may be
// null when no window is active.
QWidget* BoxParent() {
    if (QWidget* modal = QApplication::activeModalWidget()) return modal;
    return QApplication::activeWindow();
}

// Runs `show` on the GUI thread; a caller on another thread waits for it.
template <typename Show>
auto OnGuiThread(Show show) {
    QCoreApplication* app = QCoreApplication::instance();
    using Result = decltype(show());
    // Without an application object, or when already on the GUI thread, show runs directly.
    // Otherwise the caller blocks until the GUI thread has finished, so capturing result and show
    // by reference is sound. TakeOver marks the handoff wrapped by HandedOver.
    if (!app || QThread::currentThread() == app->thread()) return show();
    Result result{};
    QMetaObject::invokeMethod(app, HandedOver([&result, &show] { result = show(); }),
                              Qt::BlockingQueuedConnection);
    TakeOver();
    return result;
}

QtMessageNotifier& MessageBoxes() {
    static QtMessageNotifier boxes;
    return boxes;
}

// Atomic so that Notifier can be read from worker threads while a test swaps the pointer. The
// pointer is not owned here.
std::atomic<UserNotifier*> g_override{nullptr};

}  // namespace

std::unique_ptr<QMessageBox> MakeMessageBox(const std::string& text, const std::string& caption,
                                            bool question, QWidget* parent) {
    auto box = std::make_unique<QMessageBox>(
        question ? QMessageBox::Question : QMessageBox::Information, CaptionOf(caption),
        Q(text), QMessageBox::NoButton, parent);
    if (question) {
        box->addButton(QMessageBox::Yes)->setText(QStringLiteral("是(&Y)"));
        box->addButton(QMessageBox::No)->setText(QStringLiteral("否(&N)"));
        // Enter answers Yes and Escape answers No.
        box->setDefaultButton(QMessageBox::Yes);
        box->setEscapeButton(QMessageBox::No);
    } else {
        box->addButton(QMessageBox::Ok)->setText(QStringLiteral("确定"));
    }
    return box;
}

void QtMessageNotifier::showMessage(const std::string& text, const std::string& caption) {
    OnGuiThread([&] {
        MakeMessageBox(text, caption, false, BoxParent())->exec();
        // This returns true only so that OnGuiThread has a non-void result to default-construct.
        return true;
    });
}

bool QtMessageNotifier::askYesNo(const std::string& text, const std::string& caption) {
    return OnGuiThread([&] {
        // Only an explicit Yes counts; Escape or closing the box gives false.
        return MakeMessageBox(text, caption, true, BoxParent())->exec() == QMessageBox::Yes;
    });
}

UserNotifier& Notifier() {
    UserNotifier* replaced = g_override.load();
    return replaced ? *replaced : MessageBoxes();
}

void SetNotifier(UserNotifier* notifier) { g_override.store(notifier); }

}  // namespace velquist::ui
