// Two service processes over one PostgreSQL database serve the same users: what one was told,
// the other answers alike.

#include <gtest/gtest.h>
#include <httplib.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "postgres_cluster.h"
#include "service_process.h"
#include "services/envelope.h"
#include "services/feedback.h"
#include "services/login.h"
#include "services/machine_facts.h"
#include "temp_folder.h"

namespace velquist::service {
namespace {

using velquist::testing::PostgresCluster;
using velquist::testing::RunServiceCommand;
using velquist::testing::ServiceProcess;
using velquist::testing::TempFolder;

}  // namespace

// Declared at namespace scope, outside the unnamed namespace, so it has external linkage.
PostgresCluster& Cluster();

namespace {

class TwoInstances : public ::testing::Test {
  protected:
    // Each process has a data folder of its own, with a copy of the one key file every
    // instance of a service needs.
    void start(const std::vector<std::string>& moreArgs = {}) {
        ASSERT_TRUE(Cluster().running()) << Cluster().error();
        // A fresh database per test, so counts and rows from one test never reach another.
        const std::string name = Cluster().freshDatabase();
        ASSERT_FALSE(name.empty());
        m_database = Cluster().url(name);
        // Creates the demo account through the command line before either process starts, so both
        // start with the same user.
        ASSERT_EQ(RunServiceCommand(m_scratch.path(), {"--data", m_data.path(), "--database",
                                                       m_database, "account", "add", "demo",
                                                       "demo1234"})
                      .exitCode,
                  0);
        std::vector<std::string> args = {"--database", m_database};
        args.insert(args.end(), moreArgs.begin(), moreArgs.end());
        // The first process uses the data folder the command just used.
        m_first = std::make_unique<ServiceProcess>(m_data.path(), m_firstScratch.path(), 120, args);
        // Gives the second process a copy of the same key file; copy_file throws if the source
        // file does not exist.
        std::filesystem::copy_file(m_data.file("service.key"), m_secondData.file("service.key"));
        m_second = std::make_unique<ServiceProcess>(m_secondData.path(), m_secondScratch.path(),
                                                    120, args);
        // Checked only after both processes have been started; the process log is printed if
        // either fails.
        ASSERT_TRUE(m_first->started()) << m_first->log();
        ASSERT_TRUE(m_second->started()) << m_second->log();
    }

    static std::string post(const ServiceProcess& service, const std::string& path,
                            const std::string& body) {
        return postForStatus(service, path, body).second;
    }
    // A request that gets no reply gives status 0 and "(no answer)", so a failing comparison shows
    // what happened.
    static std::pair<int, std::string> postForStatus(const ServiceProcess& service,
                                                     const std::string& path,
                                                     const std::string& body) {
        httplib::Client client("http://" + service.host());
        client.set_read_timeout(30, 0);
        const auto reply = client.Post(path.c_str(), body, "application/x-www-form-urlencoded");
        return reply ? std::pair{reply->status, reply->body} : std::pair{0, "(no answer)"};
    }
    static std::string get(const ServiceProcess& service, const std::string& path) {
        httplib::Client client("http://" + service.host());
        client.set_read_timeout(30, 0);
        const auto reply = client.Get(path.c_str());
        // Any status other than 200 becomes "(status N)", for example "(status 404)", which never
        // equals real content.
        return reply && reply->status == 200 ? reply->body : "(status " +
            std::to_string(reply ? reply->status : 0) + ")";
    }

    TempFolder m_data;
    TempFolder m_secondData;
    // Scratch folder for the command-line runs; each process has its own scratch folder as well.
    TempFolder m_scratch;
    TempFolder m_firstScratch;
    TempFolder m_secondScratch;
    std::string m_database;
    std::unique_ptr<ServiceProcess> m_first;
    std::unique_ptr<ServiceProcess> m_second;
};

TEST_F(TwoInstances, ALoginReplayedThroughTheOtherIsRefused) {
    start();
    const LoginRequest request =
        BuildLoginRequest("demo", Md5HexUpper("demo1234"), "2015-03-01 08:05:09");
    // The first use of this time hash logs in.
    const std::string first = post(*m_first, "/clientlogin/", request.body);
    EXPECT_EQ(CheckLoginAnswer(first, request.timeHash).outcome, LoginOutcome::LoggedIn) << first;
    // The same body sent again is refused, through the other process and then through the first
    // again.
    EXPECT_EQ(post(*m_second, "/clientlogin/", request.body), "err");
    EXPECT_EQ(post(*m_first, "/clientlogin/", request.body), "err");
    // A fresh time hash logs in through the second just as well.
    const LoginRequest next =
        BuildLoginRequest("demo", Md5HexUpper("demo1234"), "2015-03-01 08:05:10");
    EXPECT_EQ(CheckLoginAnswer(post(*m_second, "/clientlogin/", next.body), next.timeHash).outcome,
              LoginOutcome::LoggedIn);
    // The refusal is recorded in the second process's log with the word "replay".
    EXPECT_NE(m_second->log().find("replay"), std::string::npos) << m_second->log();
}

TEST_F(TwoInstances, TheFeedbackLimitOfAnAddressIsSharedAndTheCommandsSeeIt) {
    start({"--feedback-per-day", "3"});
    const MachineFacts facts{"cpu", "RAM: 1 MB", "Debian GNU/Linux 12", "64"};
    const MachineIdentity identity{"001A2B3C4D5E", "001A2B3C4D5E"};
    // Each piece gets its own text and its own time, "08:05:01" to "08:05:05".
    const auto send = [&](const ServiceProcess& service, int n) {
        return post(service, "/index.php?do=universal_opinion",
                    BuildFeedbackBody({"QQ", "1", "piece " + std::to_string(n)}, facts, identity,
                                      "2015-03-01 08:05:0" + std::to_string(n)));
    };
    EXPECT_EQ(send(*m_first, 1), "200");
    EXPECT_EQ(send(*m_second, 2), "200");
    EXPECT_EQ(send(*m_first, 3), "200");
    // Three pieces went through the two processes together, so the fourth and fifth are refused
    // with 429, whichever process gets them.
    EXPECT_EQ(send(*m_second, 4), "429");
    EXPECT_EQ(send(*m_first, 5), "429");
    // The list command reads the same database and shows only the three accepted pieces.
    const auto listed = RunServiceCommand(
        m_scratch.path(),
        {"--data", m_data.path(), "--database", m_database, "feedback", "list", "--format", "tsv"});
    EXPECT_EQ(listed.exitCode, 0) << listed.err;
    for (int n = 1; n <= 5; ++n)
        EXPECT_EQ(listed.out.find("piece " + std::to_string(n)) != std::string::npos, n <= 3)
            << listed.out;
}

// Five failures are free (the default), then each waits longer: three through each process make
// six, and the right password waits through either. Counted per process, each would have let
// it in at once.
TEST_F(TwoInstances, FailedLoginsThroughEitherAreCountedTogether) {
    start();
    for (int i = 0; i < 6; ++i) {
        // Every guess has a different password and time, and they alternate between the processes:
        // even i goes to the first, odd i to the second.
        const LoginRequest guess = BuildLoginRequest(
            "demo", Md5HexUpper("guess " + std::to_string(i)), "2015-03-01 09:00:0" + std::to_string(i));
        EXPECT_EQ(post(i % 2 ? *m_second : *m_first, "/clientlogin/", guess.body), "err");
    }
    const LoginRequest right =
        BuildLoginRequest("demo", Md5HexUpper("demo1234"), "2015-03-01 09:00:09");
    // Six shared failures are over the free five, so even the right password is refused at once.
    EXPECT_EQ(post(*m_first, "/clientlogin/", right.body), "err");
    EXPECT_NE(m_first->log().find("too many failed logins"), std::string::npos)
        << m_first->log();
}

TEST_F(TwoInstances, RegistrationsOfAnAddressAreCountedTogether) {
    start({"--registrations-per-hour", "2"});
    const auto form = [](const std::string& name) {
        return "accname=" + name + "&password=pass-word&password2=pass-word";
    };
    // The first registration uses one of the two allowed per hour.
    EXPECT_EQ(postForStatus(*m_first, "/index.php?act=register", form("a1")).first, 200);
    // A form that makes no account uses up nothing, through either.
    EXPECT_EQ(postForStatus(*m_second, "/index.php?act=register", form("demo")).first, 400);
    EXPECT_EQ(postForStatus(*m_second, "/index.php?act=register", form("a2")).first, 200);
    // a1 and a2 used up the allowance of two, so the third account is refused with 429 through
    // either process.
    EXPECT_EQ(postForStatus(*m_first, "/index.php?act=register", form("a3")).first, 429);
    EXPECT_EQ(postForStatus(*m_second, "/index.php?act=register", form("a4")).first, 429);
    const auto listed = RunServiceCommand(m_scratch.path(), {"--data", m_data.path(), "--database",
                                                             m_database, "account", "list"});
    EXPECT_NE(listed.out.find("a2"), std::string::npos) << listed.out;
    // The refused a3 must not appear in the account list.
    EXPECT_EQ(listed.out.find("a3"), std::string::npos) << listed.out;
}

// Published through the first folder, served by both: the same offer with the same signature,
// and the same bytes, which the second process's folder never had; published anew, the new ones.
TEST_F(TwoInstances, BothServeTheSameReleaseAndItsSignature) {
    start();
    const auto publish = [this](const std::string& bytes) {
        // Truncates the file, so each publish writes only the given bytes.
        std::ofstream(m_scratch.file("package.zip"), std::ios::binary | std::ios::trunc) << bytes;
        return RunServiceCommand(m_scratch.path(),
                                 {"--data", m_data.path(), "--database", m_database, "publish",
                                  "1.0.10.0", m_scratch.file("package.zip")});
    };
    // An empty zip archive is its end record alone; what follows it is a comment.
    const std::string first = std::string("PK\x05\x06", 4) + std::string(16, '\0') +
                              std::string("\x04\x00" "one!", 6);
    const auto published = publish(first);
    ASSERT_EQ(published.exitCode, 0) << published.err;
    // Asks for an update offer as a client running version 1.0.2.2.
    const std::string check = "/control/dl.php?appid=13&appversion=1.0.2.2&ischeck=1";
    const std::string offer = get(*m_first, check);
    EXPECT_NE(offer.find("\"signature\""), std::string::npos) << offer;
    EXPECT_NE(offer.find("1.0.10.0"), std::string::npos) << offer;
    // The offer names its own host; the rest is the same.
    const auto withoutHost = [](std::string text, const ServiceProcess& service) {
        const auto at = text.find(service.host());
        if (at != std::string::npos) text.erase(at, service.host().size());
        return text;
    };
    EXPECT_EQ(withoutHost(get(*m_second, check), *m_second), withoutHost(offer, *m_first));
    // The second process serves the published bytes too, even though its own data folder never
    // held them.
    EXPECT_EQ(get(*m_second, "/download/Velquist_1.0.10.0.zip"), first);
    EXPECT_EQ(get(*m_first, "/download/Velquist_1.0.10.0.zip"), first);

    const std::string second = std::string("PK\x05\x06", 4) + std::string(16, '\0') +
                               std::string("\x04\x00" "two!", 6);
    // The same version published again with different bytes.
    ASSERT_EQ(publish(second).exitCode, 0);
    EXPECT_EQ(get(*m_second, "/download/Velquist_1.0.10.0.zip"), second);
    // The new bytes change the offer compared with the first publish; both processes then give the
    // same new offer.
    EXPECT_NE(withoutHost(get(*m_second, check), *m_second), withoutHost(offer, *m_first));
    EXPECT_EQ(withoutHost(get(*m_second, check), *m_second),
              withoutHost(get(*m_first, check), *m_first));
}

// A browser hands its user agent over through one process; the client fetches it through the
// other.
TEST_F(TwoInstances, AUserAgentHandedOverThroughOneIsFetchedThroughTheOther) {
    start();
    httplib::Client browser("http://" + m_first->host());
    // Hands over a user agent under guid G1234 through the first process.
    const auto pushed = browser.Get("/ua/?guid=G1234&act=push",
                                    {{"User-Agent", "Mozilla/5.0 (X11; Linux x86_64) Test"}});
    ASSERT_TRUE(pushed);
    EXPECT_EQ(pushed->status, 200);
    const std::string popped = get(*m_second, "/ua/?guid=G1234&act=pop");
    // Through the second process, the pop reports "200" in its JSON and returns the handed-over
    // user agent.
    EXPECT_NE(popped.find("\"error\":\"200\""), std::string::npos) << popped;
    EXPECT_NE(popped.find("Mozilla/5.0 (X11; Linux x86_64) Test"), std::string::npos) << popped;
    const std::string other = get(*m_first, "/ua/?guid=G9999&act=pop");
    // A guid that was never handed over reports "404" in the JSON body.
    EXPECT_NE(other.find("\"error\":\"404\""), std::string::npos) << other;
}

TEST(ServiceCommands, ADatabaseThatIsNoPostgresAddressIsAUsageError) {
    TempFolder folder;
    const auto result = RunServiceCommand(
        folder.path(), {"--data", folder.path(), "--database", "mysql://x", "account", "list"});
    EXPECT_EQ(result.exitCode, 2);
    EXPECT_NE(result.err.find("postgresql://"), std::string::npos) << result.err;
}

}  // namespace
}  // namespace velquist::service
