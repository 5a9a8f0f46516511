#include "unattended/desktop_notification.h"

#include <gtest/gtest.h>

#include <string>

#include "private_session_bus.h"

namespace velquist {
namespace {

using testing::PrivateSessionBus;
using testing::RecordingNotificationServer;

class DesktopNotificationTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!PrivateSessionBus::DaemonInstalled())
            GTEST_SKIP() << "dbus-daemon is not installed (scripts/setup.sh installs it)";
        ASSERT_TRUE(bus.start()) << "the private dbus-daemon did not start";
    }

    PrivateSessionBus bus;
};

TEST_F(DesktopNotificationTest, TheServiceGetsSummaryAndBodyAsPlainTextWhateverItReads) {
    struct Case {
        bool markup;
        std::string shownBody;
    };
    const std::string body = "鲜花 <b>  a&b.com  第14名，第2页 → 第3名，第1页\n";
    for (const Case& c :
         {Case{false, body},
          Case{true, "鲜花 &lt;b&gt;  a&amp;b.com  第14名，第2页 → 第3名，第1页\n"}}) {
        RecordingNotificationServer server;
        ASSERT_TRUE(server.start(bus.address(), c.markup));
        const DesktopResult result =
            ShowDesktopNotification(bus.address(), "Velquist 自然排名：上升 1", body);
        EXPECT_EQ(result.outcome, DesktopOutcome::Shown) << result.detail;
        const auto received = server.received();
        ASSERT_EQ(received.size(), 1u);
        EXPECT_EQ(received[0].appName, "Velquist");
        EXPECT_EQ(received[0].summary, "Velquist 自然排名：上升 1");
        EXPECT_EQ(received[0].body, c.shownBody) << "markup " << c.markup;
        EXPECT_TRUE(received[0].actions.empty());
        EXPECT_EQ(received[0].timeout, -1);
    }
}

TEST_F(DesktopNotificationTest, NoBusOrNoServiceIsNotAvailableAsAValue) {
    // A bus without a notification service (a session over ssh, a bare window manager).
    DesktopResult result = ShowDesktopNotification(bus.address(), "s", "b");
    EXPECT_EQ(result.outcome, DesktopOutcome::NotAvailable) << result.detail;
    EXPECT_NE(result.detail, "");

    result = ShowDesktopNotification("", "s", "b");
    EXPECT_EQ(result.outcome, DesktopOutcome::NotAvailable);
    result = ShowDesktopNotification("unix:path=/nonexistent-velquist/bus", "s", "b");
    EXPECT_EQ(result.outcome, DesktopOutcome::NotAvailable);
    EXPECT_NE(result.detail, "");
}

}  // namespace
}  // namespace velquist
