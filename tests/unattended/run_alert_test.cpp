/*
 * Tests how a finished ranking run is turned into an alert mail and a desktop notification. The
 * fixture puts two checks of one keyword into the rank history, one before the run and one 30 s
 * after it started. Tests save alert settings into the data folder and call DeliverRunAlert from a
 * worker thread. Mail tests point the settings at a LoopbackSmtpServer and read back what it
 * stored with ParseMail; the desktop test brings up a PrivateSessionBus with a
 * RecordingNotificationServer on it. Each test checks the returned AlertDelivery, the log text and
 * what the servers received.
 */
#include "unattended/run_alert.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "alert_history.h"
#include "closed_port.h"
#include "loopback_smtp_server.h"
#include "private_session_bus.h"

namespace velquist {
namespace {

using namespace velquist::testing;

bool Has(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

class RunAlertTest : public AlertHistoryTest {
  protected:
    void SetUp() override {
        AlertHistoryTest::SetUp();
        // Before the run the first site ranked 14 and the second 2; 30 s after the run started the
        // first ranked 3 and the second failed. The rise of 14 - 3 = 11 is what the mail shows.
        check(NaturalKey("鲜花"), kBefore, {Ranked("www.mine.com", 14), Ranked("shop.mine.cn", 2)});
        check(NaturalKey("鲜花"), kRunStart + 30,
              {Ranked("www.mine.com", 3), Failed("shop.mine.cn")});
    }

    // ASSERT_TRUE in a void helper ends only this helper on failure, not the calling test.
    void save(const AlertSettings& settings) {
        std::string error;
        ASSERT_TRUE(SaveAlertSettings(AlertSettingsPath(paths.dataFolder), settings, error))
            << error;
    }

    AlertSettings mailTo(const std::string& url) {
        AlertSettings settings;
        settings.smtpUrl = url;
        settings.from = "rank@example.cn";
        settings.to = {"boss@example.cn"};
        return settings;
    }

    // As after a run, from a worker thread like the window's; no session bus unless given.
    AlertDelivery deliver(std::ostringstream& log, RankKind kind = RankKind::Natural,
                          const std::string& bus = "", bool layoutChange = false,
                          std::int64_t runStartedAt = kRunStart) {
        // The worker is joined at once: this is about running off the main thread, not about
        // concurrency.
        AlertDelivery delivery;
        std::thread worker([&] {
            delivery = DeliverRunAlert(RunAlertRequest{paths.dataFolder, paths.databasePath, kind,
                                                       runStartedAt, bus, layoutChange},
                                       log);
        });
        worker.join();
        return delivery;
    }
};

TEST_F(RunAlertTest, TheRunIsMailedWithKeywordSiteAndBothRanks) {
    LoopbackSmtpServer server;
    ASSERT_TRUE(server.start());
    save(mailTo(server.url()));

    std::ostringstream log;
    const AlertDelivery delivery = deliver(log);
    EXPECT_TRUE(delivery.hadNews);
    EXPECT_EQ(delivery.mail.outcome, ChannelOutcome::Sent) << delivery.mail.detail;
    EXPECT_EQ(delivery.desktop.outcome, ChannelOutcome::NotConfigured);
    EXPECT_FALSE(delivery.failed());
    // A delivery that fully succeeds writes nothing to the log.
    EXPECT_EQ(log.str(), "");

    const auto mails = server.mails();
    ASSERT_EQ(mails.size(), 1u);
    EXPECT_EQ(mails[0].recipients, std::vector<std::string>{"boss@example.cn"});
    // The server keeps the raw DATA; ParseMail decodes the subject and the base64 body before
    // comparing.
    const ParsedMail mail = ParseMail(mails[0].data);
    ASSERT_TRUE(mail.decoded);
    EXPECT_EQ(mail.subject, "Velquist 自然排名：上升 1，下降 0，新上榜 0，掉出 0，查询失败 1");
    EXPECT_EQ(delivery.subject, mail.subject);
    EXPECT_TRUE(Has(mail.body, "鲜花  www.mine.com  第14名，第2页 → 第3名，第1页  ↑11\r\n"))
        << mail.body;
    // The failed site is no loss: it shows in the failures only, never as "无" or a drop.
    EXPECT_TRUE(Has(mail.body, "查询失败（1）：\r\n  鲜花  shop.mine.cn  查询失败（")) << mail.body;
    // The failed second site must not be counted as a drop or shown as missing.
    EXPECT_FALSE(Has(mail.body, "排名下降"));
    EXPECT_FALSE(Has(mail.body, "无"));
}

TEST_F(RunAlertTest, ARunThatMetAChangedLayoutSaysSoInItsSubject) {
    LoopbackSmtpServer server;
    ASSERT_TRUE(server.start());
    save(mailTo(server.url()));
    std::ostringstream log;
    // layoutChange is true, and the subject then speaks of the changed page layout in front of the
    // failure count.
    const AlertDelivery delivery = deliver(log, RankKind::Natural, "", true);
    EXPECT_EQ(delivery.mail.outcome, ChannelOutcome::Sent) << delivery.mail.detail;
    EXPECT_EQ(delivery.subject, "Velquist 自然排名：搜索引擎的页面结构可能已改变，查询失败 1");
    ASSERT_EQ(server.mails().size(), 1u);
    EXPECT_EQ(ParseMail(server.mails()[0].data).subject, delivery.subject);
}

TEST_F(RunAlertTest, AMailThatCannotBeSentIsLoggedAndReturned) {
    // Nothing listens on this port, so the connection is refused.
    save(mailTo("smtp://127.0.0.1:" + std::to_string(ClosedPort())));
    std::ostringstream log;
    const AlertDelivery delivery = deliver(log);
    EXPECT_TRUE(delivery.hadNews);
    EXPECT_EQ(delivery.mail.outcome, ChannelOutcome::Failed);
    EXPECT_NE(delivery.mail.detail, "");
    EXPECT_TRUE(delivery.failed());
    // The detail returned to the caller is the same text the log carries.
    EXPECT_TRUE(Has(log.str(), "the alert mail could not be sent: " + delivery.mail.detail))
        << log.str();
}

TEST_F(RunAlertTest, NothingIsSentWithoutNewsChannelsOrAReadableHistory) {
    LoopbackSmtpServer server;
    ASSERT_TRUE(server.start());
    std::ostringstream log;

    // Nothing set up: no channel, nothing read.
    AlertDelivery delivery = deliver(log);
    EXPECT_EQ(delivery.mail.outcome, ChannelOutcome::NotConfigured);
    EXPECT_EQ(delivery.desktop.outcome, ChannelOutcome::NotConfigured);

    // The paid list had no run: nothing to say.
    save(mailTo(server.url()));
    // The paid kind has no checks in the history, so there is no news and the mail channel stays
    // unused.
    delivery = deliver(log, RankKind::Paid);
    EXPECT_FALSE(delivery.hadNews);
    EXPECT_EQ(delivery.mail.outcome, ChannelOutcome::NotConfigured);
    EXPECT_FALSE(delivery.failed());

    // A damaged settings file is named in the log and sends nothing.
    std::ofstream(AlertSettingsPath(paths.dataFolder))
        << "[notify]\nsmtp=" << server.url() << "\nmin_move=many\n";
    // "many" is no valid min_move, so the settings count as absent and the log names the key.
    delivery = deliver(log);
    EXPECT_EQ(delivery.mail.outcome, ChannelOutcome::NotConfigured);
    EXPECT_TRUE(Has(log.str(), "min_move")) << log.str();

    // A history that cannot be read is said, and is a failure.
    save(mailTo(server.url()));
    log.str("");
    // This overload takes no request and gets no bus; the database path lies in a folder that does
    // not exist.
    delivery = DeliverRunAlert(paths.dataFolder, paths.dataFolder + "/missing/main_360.db",
                               RankKind::Natural, kRunStart, log);
    EXPECT_FALSE(delivery.historyRead);
    EXPECT_TRUE(delivery.failed());
    EXPECT_TRUE(Has(log.str(), "rank history could not be read")) << log.str();

    // Zero connections shows that none of the four deliveries opened a session with the server.
    server.stop();
    EXPECT_EQ(server.connections(), 0);
}

// A run whose only news would be a site its checks did not look for where it ranked has nothing
// to say: no mail goes out.
TEST_F(RunAlertTest, ASiteNotLookedForWhereItRankedSendsNoMail) {
    LoopbackSmtpServer server;
    ASSERT_TRUE(server.start());
    save(mailTo(server.url()));
    // An hour after the fixture's run, so its checks do not count for this run.
    const std::int64_t laterRun = kRunStart + 3600;
    check(NaturalKey("深"), kBefore, {Ranked("www.mine.com", 17)}, 2);
    check(NaturalKey("深"), laterRun + 10, {Absent("www.mine.com")}, 1);

    std::ostringstream log;
    const AlertDelivery delivery = deliver(log, RankKind::Natural, "", false, laterRun);
    // Ranked before and absent at the later run, yet this is not counted as news.
    EXPECT_FALSE(delivery.hadNews);
    EXPECT_EQ(delivery.mail.outcome, ChannelOutcome::NotConfigured);
    EXPECT_FALSE(delivery.failed());
    server.stop();
    EXPECT_EQ(server.connections(), 0);
}

TEST_F(RunAlertTest, TheDesktopGetsTheSameNewsWhenItsServiceIsThere) {
    AlertSettings settings;
    settings.desktop = true;
    save(settings);

    std::ostringstream log;
    AlertDelivery delivery = deliver(log);  // no session bus
    // NotAvailable is logged but is not a failure.
    EXPECT_EQ(delivery.desktop.outcome, ChannelOutcome::NotAvailable);
    EXPECT_FALSE(delivery.failed());
    EXPECT_TRUE(Has(log.str(), "no desktop notification")) << log.str();

    if (!PrivateSessionBus::DaemonInstalled())
        GTEST_SKIP() << "dbus-daemon is not installed (scripts/setup.sh installs it)";
    PrivateSessionBus bus;
    ASSERT_TRUE(bus.start());
    RecordingNotificationServer service;
    // markup is false, so the service says it offers plain bodies only.
    ASSERT_TRUE(service.start(bus.address(), false));
    delivery = deliver(log, RankKind::Natural, bus.address());
    EXPECT_EQ(delivery.desktop.outcome, ChannelOutcome::Sent) << delivery.desktop.detail;
    const auto received = service.received();
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].summary,
              "Velquist 自然排名：上升 1，下降 0，新上榜 0，掉出 0，查询失败 1");
    // Lines in the desktop body end with a bare newline where the mail used CRLF, and the failed
    // check carries its local time.
    EXPECT_EQ(received[0].body,
              "鲜花  www.mine.com  第14名，第2页 → 第3名，第1页  ↑11\n鲜花  shop.mine.cn  "
              "查询失败（" +
                  FormatLocalTime(kRunStart + 30) + "）\n");
}

}  // namespace
}  // namespace velquist
