/*
 * Runs the real VendorService on loopback over a fresh data folder and drives it two ways: through
 * the client program's own functions, and through raw HTTP requests. Each test checks answers,
 * stored records, log lines and metrics. start seeds the account "demo" through ServiceStore
 * before the service opens the folder, points every client host at the service and prepares the
 * client database. Tests that tune limits set m_options or pass throttle settings before calling
 * start. Samples and FormatProblems read the metrics text, so counters can be compared before and
 * after some traffic.
 */
#include "server/vendor_service.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <json/json.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "core/database.h"
#include "core/schema.h"
#include "core/text.h"
#include "server/service_store.h"
#include "services/envelope.h"
#include "services/feedback.h"
#include "services/login.h"
#include "services/usage_report.h"
#include "services/user_agent.h"
#include "temp_folder.h"

namespace velquist::service {
namespace {

using namespace std::chrono_literals;
using velquist::testing::TempFolder;

// Keeps every status and message the login flow reports, in order, so a test can compare the whole
// sequence.
struct RecordingListener final : LoginListener {
    void status(const std::string& text) override { statuses.push_back(text); }
    void message(const std::string& text) override { messages.push_back(text); }
    std::vector<std::string> statuses;
    std::vector<std::string> messages;
};

// Status 0 with an empty body marks a request that got no HTTP answer at all.
struct Reply {
    int status = 0;
    std::string body;
};

// The real service on loopback over a fresh data folder, with the account "demo", and a client
// data folder whose hosts all point at it.
class VendorServiceTest : public ::testing::Test {
  protected:
    // The seeding store lives in its own block so it is gone before the service opens the same
    // folder. A default-constructed throttle uses the settings' own defaults.
    void start(LoginThrottle::Settings throttle = {}) {
        {
            std::string error;
            auto store = ServiceStore::Open(m_serviceData.path(), error);
            ASSERT_TRUE(store) << error;
            AccountProfile profile;
            profile.trueName = "演示";
            profile.companyName = "演示科技";
            ASSERT_EQ(store->addAccount("demo", "demo1234", profile), ServiceStore::Write::Done);
        }
        ServiceOptions options = m_options;
        options.dataFolder = m_serviceData.path();
        options.lifetimeSeconds = 120;
        options.throttle = throttle;
        // The service's threads call this callback, hence the mutex. Because it captures this,
        // m_service is declared after the log members and is destroyed before them.
        options.log = [this](const std::string& line) {
            const std::lock_guard lock(m_logMutex);
            m_log.push_back(line);
        };
        ASSERT_TRUE(m_service.start(options)) << m_service.lastError();
        m_hosts.accountHost = m_hosts.statisticsHost = m_hosts.reportHost = m_hosts.uaHost =
            m_service.host();
        m_hosts.httpTimeoutSeconds = 10;

        // Builds the client database under the client folder. RunLogin writes remembered accounts
        // there, which the first login test reads back.
        SilentNotifier notifier;
        m_login.hosts = m_hosts;
        m_login.dataFolder = m_clientData.path();
        m_login.databasePath = m_clientData.file("database/main_360.db");
        ASSERT_TRUE(PrepareDatabase(m_clientData.path(), m_clientData.file("database"),
                                    m_login.databasePath, notifier));
    }

    // Opens a fresh store on the service folder on each call, so it sees whatever the running
    // service has written so far.
    ServiceStore store() {
        std::string error;
        return std::move(*ServiceStore::Open(m_serviceData.path(), error));
    }

    // Posts the body as a form. A failed connection returns the default Reply with status 0.
    Reply post(const std::string& target, const std::string& body,
               const httplib::Headers& headers = {}) {
        httplib::Client client("127.0.0.1", m_service.port());
        client.set_read_timeout(10, 0);
        const auto result =
            client.Post(target.c_str(), headers, body, "application/x-www-form-urlencoded");
        if (!result) return {};
        return {result->status, result->body};
    }

    // Headers is taken by value so the user agent can be added without changing the caller's list.
    Reply get(const std::string& target, const std::string& userAgent = "",
              httplib::Headers headers = {}) {
        httplib::Client client("127.0.0.1", m_service.port());
        if (!userAgent.empty()) headers.emplace("User-Agent", userAgent);
        const auto result = client.Get(target.c_str(), headers);
        if (!result) return {};
        return {result->status, result->body};
    }

    std::string log() {
        const std::lock_guard lock(m_logMutex);
        std::string text;
        for (const auto& line : m_log) text += line + "\n";
        return text;
    }

    LoginResult login(const std::string& name, const std::string& password,
                      RecordingListener& listener) {
        LoginForm form;
        form.userName = name;
        form.password = password;
        return RunLogin(m_login, form, listener);
    }

    ServiceOptions m_options;  // what a test sets before start()
    TempFolder m_serviceData;
    TempFolder m_clientData;
    std::mutex m_logMutex;
    std::vector<std::string> m_log;  // guarded by m_logMutex
    VendorService m_service;         // after the log: its threads write there until stopped
    HostConfig m_hosts;
    LoginSettings m_login;
};

// Builds the wire body the client would send, with the password as upper-case MD5 hex, for tests
// that post without going through RunLogin.
std::string LoginBody(const std::string& name, const std::string& password,
                      const std::string& timeText) {
    return BuildLoginRequest(name, Md5HexUpper(password), timeText).body;
}

TEST_F(VendorServiceTest, TheClientLogsInAndIsRefusedAsTheAccountsSay) {
    start();
    RecordingListener wrong;
    // A refusal leaves exactly one message, kLoginWrongCredentials, and the last status shown is
    // kLoginStatusNetworkFailed.
    EXPECT_EQ(login("demo", "wrong-password", wrong).outcome, LoginOutcome::Refused);
    EXPECT_EQ(wrong.messages, std::vector<std::string>{kLoginWrongCredentials});
    EXPECT_EQ(wrong.statuses.back(), kLoginStatusNetworkFailed);
    RecordingListener unknown;
    EXPECT_EQ(login("nobody", "demo1234", unknown).outcome, LoginOutcome::Refused);

    RecordingListener right;
    const LoginResult result = login("demo", "demo1234", right);
    ASSERT_EQ(result.outcome, LoginOutcome::LoggedIn) << log();
    // A successful login reports just two statuses, pressed and then sending.
    EXPECT_EQ(right.statuses, (std::vector<std::string>{kLoginStatusPressed, kLoginStatusSending}));
    EXPECT_EQ(result.account.fields.trueName, "演示");
    EXPECT_EQ(result.account.fields.companyName, "演示科技");
    // A new account starts with score 0 and the plain member level name.
    EXPECT_EQ(result.account.fields.score, "0");
    EXPECT_EQ(result.account.fields.levelName, "普通会员");
    EXPECT_EQ(result.account.fields.joinTime, store().findAccount("demo")->profile.joinTime);
    // The client remembers the account under the upper-case MD5 of the password, not the password
    // itself.
    EXPECT_EQ(FindRememberedAccount(m_login.databasePath, "demo")->passwordHash,
              Md5HexUpper("demo1234"));
}

TEST_F(VendorServiceTest, ReplaysWrongSignaturesAndJunkAreAnsweredErr) {
    LoginThrottle::Settings lenient;
    // 1000 free failures keep the throttle out of the way of the many refused posts in this test.
    lenient.freeFailures = 1000;
    start(lenient);
    const LoginRequest request =
        BuildLoginRequest("demo", Md5HexUpper("demo1234"), "2015-03-01 08:05:09");
    const Reply first = post("/clientlogin/", request.body);
    EXPECT_EQ(first.status, 200);
    EXPECT_EQ(CheckLoginAnswer(first.body, request.timeHash).outcome, LoginOutcome::LoggedIn)
        << first.body;
    // The same body posted again is refused because its time hash is already claimed, and the log
    // records a replay.
    EXPECT_EQ(post("/clientlogin/", request.body).body, "err");
    EXPECT_NE(log().find("replay"), std::string::npos) << log();

    // The signature of another password, and one made for another time hash.
    Json::Value forged(Json::objectValue);
    // forged is signed with a wrong password hash. moved takes a genuine password field signed for
    // one time but carries the hash of another time. Neither may pass.
    BuildCredentialFields(forged, "demo", "demo", Md5HexUpper("guess"), "2015-03-01 08:05:10");
    Json::Value moved = forged;
    Json::Value honest(Json::objectValue);
    BuildCredentialFields(honest, "demo", "demo", Md5HexUpper("demo1234"), "2015-03-01 08:05:11");
    moved["password"] = honest["password"];
    moved["time"] = Md5HexUpper("2015-03-01 08:05:12");

    const std::string valid = LoginBody("demo", "demo1234", "2015-03-01 08:05:13");
    std::string lowercase = valid;
    // Lower-cases every character after the "act=login&code=" prefix, so only the case of the hex
    // differs from the valid body.
    for (std::size_t i = std::string("act=login&code=").size(); i < lowercase.size(); ++i)
        lowercase[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(lowercase[i])));
    Json::Value noTime = honest;
    noTime.removeMember("time");
    Json::Value shortTime = honest;
    shortTime["time"] = "ABC";
    // Every body here gets the text err: bad signatures, broken hex, undecodable or wrongly shaped
    // JSON, a missing or too short time, a missing act, and an empty body.
    const std::pair<const char*, std::string> refused[] = {
        {"forged signature", "act=login&code=" + EncipherToHex(kLoginKey, WriteJson(forged))},
        {"signature of another time",
         "act=login&code=" + EncipherToHex(kLoginKey, WriteJson(moved))},
        {"not hex", "act=login&code=ZZZZZZZZZZZZZZZZ"},
        {"lowercase hex", lowercase},
        {"odd length", valid.substr(0, valid.size() - 1)},
        {"not JSON", "act=login&code=" + EncipherToHex(kLoginKey, "hello, service\n")},
        {"JSON array", "act=login&code=" + EncipherToHex(kLoginKey, "[1,2]\n")},
        {"no time", "act=login&code=" + EncipherToHex(kLoginKey, WriteJson(noTime))},
        {"short time", "act=login&code=" + EncipherToHex(kLoginKey, WriteJson(shortTime))},
        {"empty code", "act=login&code="},
        {"no act", valid.substr(std::string("act=login&").size())},
        {"empty body", ""},
    };
    for (const auto& [what, body] : refused) {
        const Reply reply = post("/clientlogin/", body);
        EXPECT_EQ(reply.body, "err") << what;
    }
    // None of that used up the valid request's time hash.
    const Reply accepted = post("/clientlogin/", valid);
    EXPECT_NE(accepted.body, "err");
    EXPECT_EQ(CheckLoginAnswer(accepted.body, Md5HexUpper("2015-03-01 08:05:13")).outcome,
              LoginOutcome::LoggedIn);
}

TEST_F(VendorServiceTest, BodiesOverTheLimitAreRefusedUnread) {
    start();
    // 64 KiB is the body limit. One byte over gets 413 without being read, while exactly at the
    // limit the body is read and then refused as junk.
    const std::size_t limit = 64 * 1024;
    const std::string prefix = "act=login&code=";
    // The prefix is 15 bytes, so 65522 'A's make 65537 bytes, one over the 65536 limit.
    const Reply over = post("/clientlogin/", prefix + std::string(limit + 1 - prefix.size(), 'A'));
    EXPECT_EQ(over.status, 413);
    EXPECT_EQ(over.body, "err");
    EXPECT_NE(log().find("body too large"), std::string::npos) << log();
    const Reply atLimit = post("/clientlogin/", prefix + std::string(limit - prefix.size(), 'A'));
    EXPECT_EQ(atLimit.status, 200);
    EXPECT_EQ(atLimit.body, "err");  // read, and refused as junk
    // Feedback goes through the same door, and a long one below the limit is taken whole.
    EXPECT_EQ(post("/index.php?do=universal_opinion", std::string(limit + 1, 'x')).status, 413);
    EXPECT_TRUE(store().listFeedback().empty());
    std::string longContent;
    // 1500 three-byte UTF-8 characters make 4500 bytes of content. The asserts confirm that the
    // built body exceeds 16 KiB yet stays under the limit.
    for (int i = 0; i < 1500; ++i) longContent += "慢";
    const std::string body =
        BuildFeedbackBody({"QQ", "1", longContent}, {"cpu", "RAM: 1 MB", "os", "64"},
                          {"001A2B3C4D5E", "001A2B3C4D5E"}, "2015-03-01 08:05:09");
    ASSERT_GT(body.size(), 16u * 1024);
    ASSERT_LT(body.size(), limit);
    EXPECT_EQ(post("/index.php?do=universal_opinion", body).body, "200") << log();
    ASSERT_EQ(store().listFeedback().size(), 1u);
    // The long content comes back whole, so nothing below the limit cuts it short.
    EXPECT_EQ(store().listFeedback()[0].content, longContent);
}

TEST_F(VendorServiceTest, RepeatedFailedLoginsFromOneAddressAreSlowedDown) {
    LoginThrottle::Settings strict;
    // After two failed logins from one address, the next attempt meets a delay of at least 500 ms.
    strict.freeFailures = 2;
    strict.firstDelay = 500ms;
    start(strict);
    EXPECT_EQ(post("/clientlogin/", LoginBody("demo", "guess-1", "2015-03-01 09:00:01")).body,
              "err");
    EXPECT_EQ(post("/clientlogin/", LoginBody("demo", "guess-2", "2015-03-01 09:00:02")).body,
              "err");
    // Even the right password has to wait now.
    const auto waitedFrom = std::chrono::steady_clock::now();
    EXPECT_EQ(post("/clientlogin/", LoginBody("demo", "demo1234", "2015-03-01 09:00:03")).body,
              "err");
    EXPECT_NE(log().find("too many failed logins"), std::string::npos) << log();
    // Waiting 600 ms from before the third post clears the 500 ms delay. The very same body is
    // then accepted, which shows that the throttled attempt did not claim its time hash.
    std::this_thread::sleep_until(waitedFrom + 600ms);
    const Reply later = post("/clientlogin/", LoginBody("demo", "demo1234", "2015-03-01 09:00:03"));
    EXPECT_EQ(CheckLoginAnswer(later.body, Md5HexUpper("2015-03-01 09:00:03")).outcome,
              LoginOutcome::LoggedIn)
        << later.body;
}

TEST_F(VendorServiceTest, FeedbackIsStoredOnceAndOnlyWhenSigned) {
    start();
    const MachineFacts facts{"Intel(R) Xeon(R)", "RAM: 4096 MB", "Debian GNU/Linux 12", "64"};
    const MachineIdentity identity{"001A2B3C4D5E|A45E600D1F2B", "001A2B3C4D5E%7CA45E600D1F2B"};
    // Goes through the client's own send path. The stored contact joins the kind and value with a
    // full-width colon, and os joins the system name and bitness with a space.
    const FeedbackResult sent =
        SendFeedback(m_hosts, {"MSN", "me", "查询很慢\n第二行"}, facts, identity);
    EXPECT_EQ(sent.outcome, FeedbackOutcome::Sent) << log();
    EXPECT_EQ(sent.message, kFeedbackThanks);

    const auto records = store().listFeedback();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].machine, identity.raw);
    EXPECT_EQ(records[0].contact, "MSN：me");
    EXPECT_EQ(records[0].content, "查询很慢\n第二行");
    EXPECT_EQ(records[0].cpu, facts.cpu);
    EXPECT_EQ(records[0].memory, facts.memory);
    EXPECT_EQ(records[0].os, "Debian GNU/Linux 12 64");
    // The address stored is the connecting peer's, loopback here.
    EXPECT_EQ(records[0].address, "127.0.0.1");

    const std::string body =
        BuildFeedbackBody({"QQ", "12345", "again"}, facts, identity, "2015-03-01 08:05:09");
    // The first post is stored. The identical second is a replay and gets err.
    EXPECT_EQ(post("/index.php?do=universal_opinion", body).body, "200");
    EXPECT_EQ(post("/index.php?do=universal_opinion", body).body, "err");  // replayed
    // Another message with the same time text is no replay.
    EXPECT_EQ(
        post("/index.php?do=universal_opinion",
             BuildFeedbackBody({"QQ", "12345", "and more"}, facts, identity, "2015-03-01 08:05:09"))
            .body,
        "200");
    // A computer without adapter addresses signs with an empty identity.
    const MachineIdentity fallback{"", "time_1400000000"};
    // With the raw identity empty, the record keeps the name-field text as its machine, as the
    // last check below shows for record 3.
    EXPECT_EQ(post("/index.php?do=universal_opinion",
                   BuildFeedbackBody({"QQ", "1", "x"}, facts, fallback, "2015-03-01 08:05:09"))
                  .body,
              "200");
    // The identity in the name field must be the one signed.
    const MachineIdentity mismatched{"001A2B3C4D5E", "FFFFFFFFFFFF"};
    // The raw identity and the name field differ, so the signature does not match what is sent and
    // nothing is stored.
    EXPECT_EQ(post("/index.php?do=universal_opinion",
                   BuildFeedbackBody({"QQ", "1", "x"}, facts, mismatched, "2015-03-01 08:05:10"))
                  .body,
              "err");
    EXPECT_EQ(post("/index.php?do=universal_opinion", "act=opinion&code=0123").body, "err");
    // SendFeedback, the first body, the same time with other content, and the fallback identity
    // make the four stored records.
    EXPECT_EQ(store().listFeedback().size(), 4u);
    EXPECT_EQ(store().listFeedback()[3].machine, "time_1400000000");
}

TEST_F(VendorServiceTest, FeedbackFromOneAddressIsTakenSoManyTimesADay) {
    // At most three feedback posts per address per day.
    m_options.maxFeedbackPerDay = 3;
    start();
    const MachineFacts facts{"cpu", "RAM: 1 MB", "os", "64"};
    const MachineIdentity identity{"001A2B3C4D5E", "001A2B3C4D5E"};
    // All bodies share one time text but differ in content, so only the daily limit can refuse the
    // fourth.
    const auto body = [&](int i) {
        return BuildFeedbackBody({"QQ", "1", "message " + std::to_string(i)}, facts, identity,
                                 "2015-03-01 08:05:09");
    };
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(post("/index.php?do=universal_opinion", body(i)).body, "200") << log();
    // The fourth post gets status 429 with the body 429, and the log names the address and the
    // limit.
    const Reply over = post("/index.php?do=universal_opinion", body(3));
    EXPECT_EQ(over.status, 429);
    EXPECT_EQ(over.body, "429");
    EXPECT_NE(log().find("feedback from 127.0.0.1 refused: 3 a day"), std::string::npos) << log();
    // The program shows its usual message for an answer other than "200".
    const FeedbackResult sent = SendFeedback(m_hosts, {"QQ", "1", "later"}, facts, identity);
    EXPECT_EQ(sent.outcome, FeedbackOutcome::NotAccepted);
    EXPECT_EQ(sent.message, kFeedbackDataError);
    EXPECT_EQ(store().listFeedback().size(), 3u);
    // Refused feedback leaves no time hashes behind to fill the table.
    DbConnection db(store().databasePath());
    // Only the three accepted posts left time hashes under the feedback scope. The refused fourth
    // post and the refused SendFeedback wrote none.
    EXPECT_EQ(ReadSingleInt(db, "SELECT count(*) FROM seen_time WHERE scope='feedback'"), 3);
}

TEST_F(VendorServiceTest, UsageReportsAreStoredAndTiedTogether) {
    start();
    UsageReporter reporter(m_hosts, m_clientData.file("RankSettings.ini"));
    // The login report goes first. ids() then holds the values tied to it, and the exit report
    // refers back to that login.
    reporter.sendLoginReport();
    const UsageReportIds ids = reporter.ids();
    EXPECT_FALSE(ids.accinfo.empty()) << log();
    EXPECT_FALSE(ids.ranklogid.empty());
    reporter.sendExitReport();
    EXPECT_TRUE(reporter.exitReportDone());

    const auto usage = store().listUsage();
    ASSERT_EQ(usage.size(), 2u);
    EXPECT_EQ(usage[0].kind, "login");
    EXPECT_EQ(usage[0].ranklogid, ids.ranklogid);
    EXPECT_EQ(usage[0].os, reporter.osText());
    EXPECT_FALSE(usage[0].machine.empty());
    EXPECT_EQ(usage[1].kind, "exit");
    // The stored exit row points at the login row's id and carries the same machine.
    EXPECT_EQ(usage[1].loginId, usage[0].id);
    EXPECT_EQ(usage[1].machine, usage[0].machine);

    // Malformed or empty codes on either usage act are refused, and no usage row is added.
    EXPECT_EQ(post("/clientlogin/?act=rankquerylogin&code=ABC", "&code=ABC").body, "err");
    EXPECT_EQ(post("/clientlogin/?act=rankqueryexit&code=", "").body, "err");
    EXPECT_EQ(store().listUsage().size(), 2u);
}

TEST_F(VendorServiceTest, APushedUserAgentIsWhatThePopGives) {
    start();
    const std::string guid = MakeStartupGuidText();
    const std::string browser = "Mozilla/5.0 (X11; Linux x86_64; rv:115.0) Gecko/20100101";
    // Before anything is pushed, the exchange returns an empty string.
    EXPECT_EQ(UserAgentExchange(m_hosts, guid, true, nullptr), "");  // nothing pushed yet
    // The push stores the request's User-Agent header under the guid.
    const Reply pushed = get("/ua/?guid=" + guid + "&act=push", browser);
    EXPECT_EQ(pushed.status, 200);
    EXPECT_EQ(UserAgentExchange(m_hosts, guid, true, nullptr), browser);

    Json::Value pop;
    ASSERT_TRUE(Json::Reader().parse(get("/ua/?guid=" + guid + "&act=pop").body, pop));
    EXPECT_EQ(pop["error"].asString(), "200");
    EXPECT_NE(pop["header"].asString().find("User-Agent: " + browser), std::string::npos);
    EXPECT_EQ(pop["header"].asString().find("REMOTE_ADDR"), std::string::npos);
    // An unknown guid is answered with JSON error 404 and HTTP success. A guid with path
    // characters, or an unknown act, gets HTTP 400.
    ASSERT_TRUE(Json::Reader().parse(get("/ua/?guid=OTHER&act=pop").body, pop));
    EXPECT_EQ(pop["error"].asString(), "404");
    EXPECT_EQ(get("/ua/?guid=../x&act=pop").status, 400);
    EXPECT_EQ(get("/ua/?guid=" + guid + "&act=drop").status, 400);
}

TEST_F(VendorServiceTest, TheRegisterPageMakesAnAccountThatLogsIn) {
    start();
    const Reply form = get("/index.php?act=register&fromid=");
    EXPECT_EQ(form.status, 200);
    for (const char* field : {"name=\"accname\"", "name=\"password\"", "name=\"password2\"",
                              "method=\"post\"", "action=\"index.php?act=register\""})
        EXPECT_NE(form.body.find(field), std::string::npos) << field;

    struct Case {
        std::string body;
        int status;
        const char* says;
    };
    // The cases run in order: mismatched passwords, an empty name, a five-character password under
    // the six-character minimum, then a success. After that, the name just registered and the
    // seeded demo are both refused as taken. The fourth case makes the account that logs in below.
    const Case cases[] = {
        {"accname=%E6%96%B0%E7%94%A8%E6%88%B7&password=pass-word&password2=pass-wore", 400,
         "两次输入的密码不一致"},
        {"accname=&password=pass-word&password2=pass-word", 400, "请填写用户名"},
        {"accname=x&password=short&password2=short", 400, "密码至少 6 个字符"},
        {"accname=%E6%96%B0%E7%94%A8%E6%88%B7&password=pass-word&password2=pass-word"
         "&truename=%E6%9D%8E%E5%9B%9B&comname=",
         200, "已注册"},
        {"accname=%E6%96%B0%E7%94%A8%E6%88%B7&password=other-pass&password2=other-pass", 400,
         "已被注册"},
        {"accname=demo&password=pass-word&password2=pass-word", 400, "已被注册"},
    };
    for (const Case& c : cases) {
        const Reply reply = post("/index.php?act=register", c.body);
        EXPECT_EQ(reply.status, c.status) << c.body;
        EXPECT_NE(reply.body.find(c.says), std::string::npos) << c.body << "\n" << reply.body;
        EXPECT_EQ(reply.body.find("pass-word"), std::string::npos);  // never shown back
    }
    RecordingListener listener;
    const LoginResult result = login("新用户", "pass-word", listener);
    ASSERT_EQ(result.outcome, LoginOutcome::LoggedIn) << log();
    EXPECT_EQ(result.account.fields.trueName, "李四");

    // The lost-password page answers 200 and refers to account reset. Unknown acts and paths get
    // 404.
    const Reply lost = get("/index.php?act=lostpassword");
    EXPECT_EQ(lost.status, 200);
    EXPECT_NE(lost.body.find("account reset"), std::string::npos);
    EXPECT_EQ(get("/index.php?act=nothing").status, 404);
    EXPECT_EQ(get("/elsewhere").status, 404);
}

TEST_F(VendorServiceTest, OneAddressRegistersSoManyAccountsAnHour) {
    // At most two accounts per address per hour.
    m_options.maxRegistrationsPerHour = 2;
    start();
    const auto form = [](const std::string& name) {
        return "accname=" + name + "&password=pass-word&password2=pass-word";
    };
    struct Case {
        std::string body;
        int status;
        const char* says;
    };
    // Only forms that create an account count toward the limit. The mismatch and the taken name
    // are refused with 400 and use nothing, a1 and a2 succeed, and a3 and a4 meet the limit.
    const Case cases[] = {
        // Forms that make no account use up nothing.
        {"accname=a1&password=pass-word&password2=pass-wore", 400, "两次输入的密码不一致"},
        {form("demo"), 400, "已被注册"},
        {form("a1"), 200, "已注册"},
        {form("a2"), 200, "已注册"},
        // As feedback over its limit: 429, and the form again saying why, in the page's words.
        {form("a3"), 429, "一小时内注册的账户已达上限"},
        {form("a4"), 429, "一小时内注册的账户已达上限"},
    };
    for (const Case& c : cases) {
        const Reply reply = post("/index.php?act=register", c.body);
        EXPECT_EQ(reply.status, c.status) << c.body;
        EXPECT_NE(reply.body.find(c.says), std::string::npos) << c.body << "\n" << reply.body;
    }
    // The refused page shows the form again with the submitted name filled in and the field's
    // 64-character limit.
    const Reply refused = post("/index.php?act=register", form("a5"));
    EXPECT_NE(refused.body.find("name=\"accname\" maxlength=\"64\" required value=\"a5\""),
              std::string::npos)
        << refused.body;
    EXPECT_TRUE(store().findAccount("a2").has_value());
    EXPECT_FALSE(store().findAccount("a3").has_value());
    EXPECT_NE(log().find("registration from 127.0.0.1 refused: 2 an hour registered already"),
              std::string::npos)
        << log();
}

// --- health and metrics ---------------------------------------------------------------------

// Each sample of an exposition text by its name and labels as written ("a_total{x=\"y\"}").
std::map<std::string, double> Samples(const std::string& text) {
    std::map<std::string, double> samples;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        if (line.empty() || line[0] == '#') continue;
        // Splits at the last space, so label values with spaces stay in the key. A later sample
        // with the same key overwrites the earlier one.
        const auto space = line.rfind(' ');
        samples[line.substr(0, space)] = std::stod(line.substr(space + 1));
    }
    return samples;
}

// What in `text` breaks the text exposition format 0.0.4 as Prometheus reads it: a sample
// without its family's TYPE and HELP before it, a counter not named "_total", a bad line, a
// histogram whose buckets shrink or whose +Inf bucket is not its count.
std::vector<std::string> FormatProblems(const std::string& text) {
    // A sample line is a metric name, optional braces of name="value" pairs whose values hold no
    // quote, backslash or newline, one space, and a decimal, exponent or +Inf value. A trailing
    // timestamp does not match.
    static const std::regex sample(
        R"(([a-zA-Z_:][a-zA-Z0-9_:]*)(\{[a-zA-Z_][a-zA-Z0-9_]*="[^"\\\n]*")"
        R"((,[a-zA-Z_][a-zA-Z0-9_]*="[^"\\\n]*")*\})? (-?[0-9]+(\.[0-9]+)?([eE][-+]?[0-9]+)?|\+Inf))");
    static const std::regex help(R"(# HELP ([a-zA-Z_:][a-zA-Z0-9_:]*) .+)");
    static const std::regex type(R"(# TYPE ([a-zA-Z_:][a-zA-Z0-9_:]*) (counter|gauge|histogram))");
    std::vector<std::string> problems;
    // types maps each family to its TYPE, and helped holds the HELP lines seen so far, so the
    // order of lines in the text matters.
    std::map<std::string, std::string> types;
    std::set<std::string> helped;
    std::map<std::string, double> lastBucket;  // per histogram and labels without "le"
    std::istringstream lines(text);
    std::smatch match;
    for (std::string line; std::getline(lines, line);) {
        if (std::regex_match(line, match, help)) {
            helped.insert(match[1]);
        } else if (std::regex_match(line, match, type)) {
            if (!helped.count(match[1])) problems.push_back("TYPE before HELP: " + line);
            types[match[1]] = match[2];
            if (match[2] == "counter" && !std::string(match[1]).ends_with("_total"))
                problems.push_back("a counter not named _total: " + line);
        } else if (std::regex_match(line, match, sample)) {
            std::string name = match[1];
            // Strips _bucket, _sum or _count to find the family, but only while the full name has
            // no TYPE of its own. For example, x_seconds_bucket becomes x_seconds.
            for (const char* suffix : {"_bucket", "_sum", "_count"})
                if (!types.count(name) && name.ends_with(suffix))
                    name.resize(name.size() - std::strlen(suffix));
            if (!types.count(name)) problems.push_back("a sample without its TYPE: " + line);
            // Only histogram samples are checked further. types[name] inserts an empty entry for
            // an unknown name, which is never "histogram".
            if (types[name] != "histogram") continue;
            const std::string labels = match[2];
            const double value = std::stod(line.substr(line.rfind(' ') + 1));
            // le is found as ",le=\"", so a bucket's series key is its labels before it.
            // {operation="a",le="0.1"} gives {operation="a", and a bucket with le as its only
            // label keeps its whole label text as the key.
            const auto le = labels.find(",le=\"");
            if (std::string(match[1]).ends_with("_bucket")) {
                const std::string series = labels.substr(0, le);
                // lastBucket starts at 0 for a new series, so the first bucket is compared against
                // 0.
                if (value < lastBucket[series]) problems.push_back("a bucket shrinks: " + line);
                lastBucket[series] = value;
                if (labels.find("le=\"+Inf\"") != std::string::npos)
                    lastBucket[series + "+Inf"] = value;
            } else if (std::string(match[1]).ends_with("_count")) {
                // Dropping the closing brace gives the same key the buckets used: {operation="a"}
                // becomes {operation="a, and the count is then looked up under that key plus
                // "+Inf".
                const std::string series = labels.substr(0, labels.size() - 1);
                if (lastBucket[series + "+Inf"] != value)
                    problems.push_back("the count is not the +Inf bucket: " + line);
            }
        } else {
            // Comments other than HELP and TYPE, and blank lines, land here too.
            problems.push_back("not a line of the format: " + line);
        }
    }
    return problems;
}

TEST_F(VendorServiceTest, TheHealthCheckSaysWhetherTheStoreAnswers) {
    LoginThrottle::Settings strict;
    // One free failure followed by a ten-minute delay would lock the address at once if probes
    // counted as failed logins. At most two connections per address are allowed.
    strict.freeFailures = 1;
    strict.firstDelay = 10min;
    m_options.maxConnectionsPerAddress = 2;
    start(strict);
    // Probed as often as a checker likes, it locks nobody out.
    for (int i = 0; i < 50; ++i) {
        const Reply health = get("/healthz");
        ASSERT_EQ(health.status, 200) << i;
        ASSERT_EQ(health.body, "ok\n");
    }
    // A login after the 50 probes still succeeds, so probes count neither as failures nor against
    // the connection limit.
    EXPECT_EQ(CheckLoginAnswer(
                  post("/clientlogin/", LoginBody("demo", "demo1234", "2015-03-01 09:00:01")).body,
                  Md5HexUpper("2015-03-01 09:00:01"))
                  .outcome,
              LoginOutcome::LoggedIn);

    // The database (and its side files) moved away, something else in its place: the store
    // cannot answer, until the database is back.
    namespace fs = std::filesystem;
    const fs::path folder = m_serviceData.path();
    const fs::path away = folder / "away";
    fs::create_directory(away);
    // Each breakage puts something at service.db that is not a usable database, once the real
    // database and its side files have been moved aside.
    const std::pair<const char*, std::function<void(const fs::path&)>> breakages[] = {
        {"a folder", [](const fs::path& path) { fs::create_directory(path); }},
        {"an empty database, without the tables",
         [](const fs::path& path) { std::ofstream(path.string()).flush(); }},
        {"no database", [](const fs::path& path) { std::ofstream(path.string()) << "junk\n"; }},
    };
    for (const auto& [what, replace] : breakages) {
        // Moves the database together with whichever WAL and shared-memory files exist.
        for (const char* name : {"service.db", "service.db-wal", "service.db-shm"})
            if (fs::exists(folder / name)) fs::rename(folder / name, away / name);
        replace(folder / "service.db");
        const Reply broken = get("/healthz");
        EXPECT_EQ(broken.status, 503) << what;
        EXPECT_NE(broken.body, "ok\n") << what;
        // Removes the replacement and any side files made next to it, then moves the originals
        // back. Health must return to 200 without restarting the service.
        fs::remove_all(folder / "service.db");
        for (const char* name : {"service.db-wal", "service.db-shm"}) fs::remove(folder / name);
        for (const auto& entry : fs::directory_iterator(away))
            fs::rename(entry.path(), folder / entry.path().filename());
        EXPECT_EQ(get("/healthz").status, 200) << what;
    }
}

TEST_F(VendorServiceTest, MetricsCountRequestsLoginsAndRefusals) {
    LoginThrottle::Settings lenient;
    lenient.freeFailures = 1000;
    start(lenient);
    const Reply before = get("/metrics");
    ASSERT_EQ(before.status, 200);
    // The exposition must already be valid before any traffic.
    EXPECT_EQ(FormatProblems(before.body), std::vector<std::string>{}) << before.body;

    // The traffic: one accepted login, its replay, one wrong password, one oversized body, then
    // one health probe. The list below gives each counter's growth from it.
    const std::string valid = LoginBody("demo", "demo1234", "2015-03-01 09:00:01");
    ASSERT_NE(post("/clientlogin/", valid).body, "err");
    EXPECT_EQ(post("/clientlogin/", valid).body, "err");  // replayed
    EXPECT_EQ(post("/clientlogin/", LoginBody("demo", "guess", "2015-03-01 09:00:02")).body, "err");
    EXPECT_EQ(post("/clientlogin/", std::string(64 * 1024 + 1, 'A')).status, 413);
    EXPECT_EQ(get("/healthz").status, 200);

    const Reply after = get("/metrics");
    ASSERT_EQ(after.status, 200);
    EXPECT_EQ(FormatProblems(after.body), std::vector<std::string>{}) << after.body;
    // then is a mutable copy, so a sample missing before the traffic reads as 0 through
    // operator[]. now.at makes a sample missing afterwards fail instead.
    auto then = Samples(before.body);
    const auto now = Samples(after.body);
    const auto grew = [&](const std::string& sample) { return now.at(sample) - then[sample]; };
    // Request paths are counted without their trailing slash. The three refused or accepted logins
    // count under status 200, because err is sent with 200. The oversized body counts under 413.
    const std::pair<const char*, double> expected[] = {
        {R"(velquist_service_logins_total{outcome="accepted"})", 1},
        {R"(velquist_service_logins_total{outcome="replayed"})", 1},
        {R"(velquist_service_logins_total{outcome="refused"})", 1},
        {R"(velquist_service_logins_total{outcome="throttled"})", 0},
        {R"(velquist_service_refusals_total{reason="login_replayed"})", 1},
        {R"(velquist_service_refusals_total{reason="login_refused"})", 1},
        {R"(velquist_service_refusals_total{reason="body_too_large"})", 1},
        {R"(velquist_service_requests_total{path="/clientlogin",status="200"})", 3},
        {R"(velquist_service_requests_total{path="/clientlogin",status="413"})", 1},
        {R"(velquist_service_requests_total{path="/healthz",status="200"})", 1},
        {R"(velquist_service_requests_total{path="/metrics",status="200"})", 1},
        // The three logins that got as far as the store read the account; two claimed.
        {R"(velquist_service_store_seconds_count{operation="account_read"})", 3},
        {R"(velquist_service_store_seconds_count{operation="time_hash_claim"})", 2},
        {R"(velquist_service_store_seconds_count{operation="health_check"})", 1},
    };
    for (const auto& [sample, by] : expected) {
        ASSERT_TRUE(now.count(sample)) << sample << "\n" << after.body;
        EXPECT_EQ(grew(sample), by) << sample;
    }
    // The scrape's own connection is open while it is answered.
    EXPECT_GE(now.at("velquist_service_open_connections"), 1);
    // The summed duration is above zero, so store reads are really timed.
    EXPECT_GT(now.at(R"(velquist_service_store_seconds_sum{operation="account_read"})"), 0);
}

TEST_F(VendorServiceTest, UnknownPathsAreCountedUnderOneLabel) {
    start();
    // Forty distinct unknown paths fold into the single label other, and their query strings play
    // no part.
    for (int i = 0; i < 40; ++i) EXPECT_EQ(get("/probe-" + std::to_string(i) + "?x=1").status, 404);
    EXPECT_EQ(get("/download/a/b").status, 404);
    // A nested name and a very long name under /download/ both count under the /download/ label.
    EXPECT_EQ(get("/download/nothing-" + std::string(300, 'z') + ".zip").status, 404);
    const Reply metrics = get("/metrics");
    ASSERT_EQ(metrics.status, 200);
    const auto samples = Samples(metrics.body);
    EXPECT_EQ(samples.at(R"(velquist_service_requests_total{path="other",status="404"})"), 40);
    // Every package file, there or not, counts as one path.
    EXPECT_EQ(samples.at(R"(velquist_service_requests_total{path="/download/",status="404"})"), 2);
    // No requested path text reaches the metrics.
    EXPECT_EQ(metrics.body.find("probe"), std::string::npos);
    EXPECT_EQ(metrics.body.find("zzz"), std::string::npos);
}

TEST_F(VendorServiceTest, MetricsAnswerOnlyRequestsNoProxyForwarded) {
    start();
    // Any of these headers, in any letter case and whatever address it names, marks a request as
    // forwarded, and metrics answer it with 403.
    const std::pair<const char*, const char*> forwarded[] = {
        {"X-Forwarded-For", "127.0.0.1"},
        {"x-forwarded-for", "198.51.100.7"},
        {"Forwarded", "for=127.0.0.1"},
        {"X-Real-IP", "127.0.0.1"},
    };
    for (const auto& [name, value] : forwarded) {
        const Reply reply = get("/metrics", "", {{name, value}});
        EXPECT_EQ(reply.status, 403) << name;
        EXPECT_EQ(reply.body.find("velquist_service"), std::string::npos) << name;
    }
    // A direct scrape then succeeds and shows the four refusals counted.
    const Reply straight = get("/metrics");
    EXPECT_EQ(straight.status, 200);
    EXPECT_EQ(Samples(straight.body)
                  .at(R"(velquist_service_refusals_total{reason="metrics_not_allowed"})"),
              4);
}

// Failed logins slow down their address. Behind a proxy every client comes from the proxy's
// address, so the service counts the client the proxy names; a client naming itself, or
// writing an address before the proxy's own entry, is not believed.
TEST_F(VendorServiceTest, OnlyATrustedProxyNamesTheClientTheLimitsCount) {
    struct Case {
        const char* what;
        std::vector<std::string> trustedProxies;
        const char* guesserHeader;  // the X-Forwarded-For of the requests that fail
        const char* clientHeader;   // that of the right login afterwards
        bool clientLogsIn;
    };
    // In each case three failed guesses use up the two free failures for the address counted for
    // the guesser. The right login succeeds only if it is counted under another address. With
    // loopback trusted, the last entry of the header counts, so "A, B" counts B.
    const Case cases[] = {
        {"a trusted proxy names two clients", {"127.0.0.1"}, "198.51.100.1", "198.51.100.2", true},
        {"the proxy's own entry is the last",
         {"127.0.0.1"},
         "198.51.100.2, 198.51.100.1",
         "198.51.100.1, 198.51.100.2",
         true},
        {"a client naming another address behind it",
         {"127.0.0.1"},
         "198.51.100.1",
         "198.51.100.2, 198.51.100.1",
         false},
        {"nobody trusted: the header is the client's own word",
         {},
         "198.51.100.1",
         "198.51.100.2",
         false},
        {"another address trusted", {"192.0.2.1", "::1"}, "198.51.100.1", "198.51.100.2", false},
    };
    {
        std::string error;
        auto store = ServiceStore::Open(m_serviceData.path(), error);
        ASSERT_TRUE(store) << error;
        ASSERT_EQ(store->addAccount("demo", "demo1234", {}), ServiceStore::Write::Done);
    }
    // second runs across all cases, so each of the 20 logins gets its own time text, from 10:00:00
    // to 10:00:19, and none is a replay.
    int second = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case starts its own service with its own trusted list, and a ten-minute delay after
        // two free failures.
        VendorService service;
        ServiceOptions options;
        options.dataFolder = m_serviceData.path();
        options.lifetimeSeconds = 60;
        options.throttle.freeFailures = 2;
        options.throttle.firstDelay = 10min;
        options.trustedProxies = c.trustedProxies;
        ASSERT_TRUE(service.start(options)) << service.lastError();
        const auto send = [&](const std::string& body, const char* forwardedFor) {
            httplib::Client client("127.0.0.1", service.port());
            client.set_read_timeout(10, 0);
            const auto result = client.Post("/clientlogin/", {{"X-Forwarded-For", forwardedFor}},
                                            body, "application/x-www-form-urlencoded");
            return result ? result->body : std::string();
        };
        const auto timeText = [&] {
            char text[32];
            std::snprintf(text, sizeof text, "2015-03-01 10:%02d:%02d", second / 60, second % 60);
            ++second;
            return std::string(text);
        };
        // Three failures: two are free, and the third sets off the delay for the counted address.
        for (int i = 0; i < 3; ++i)
            EXPECT_EQ(send(LoginBody("demo", "guess", timeText()), c.guesserHeader), "err");
        const std::string time = timeText();
        const std::string answer = send(LoginBody("demo", "demo1234", time), c.clientHeader);
        EXPECT_EQ(CheckLoginAnswer(answer, Md5HexUpper(time)).outcome == LoginOutcome::LoggedIn,
                  c.clientLogsIn)
            << answer;
    }
}

TEST_F(VendorServiceTest, ATrustedProxyThatNamesNoAddressIsRefused) {
    m_options.trustedProxies = {"127.0.0.1"};
    start();
    // From a trusted proxy, a header naming no usable address gets 400: a word, an empty value, or
    // a list ending in an empty entry.
    for (const char* header : {"unknown", "", "198.51.100.1, "}) {
        const Reply reply =
            post("/clientlogin/", LoginBody("demo", "demo1234", "2015-03-01 09:00:01"),
                 {{"X-Forwarded-For", header}});
        EXPECT_EQ(reply.status, 400) << header;
    }
    // Its own requests, without the header, are its own.
    EXPECT_EQ(get("/healthz").status, 200);
    // A trusted proxy must be an address.
    VendorService other;
    ServiceOptions options;
    options.dataFolder = m_serviceData.path();
    // A host name in the trusted list makes start fail, and the error names it.
    options.trustedProxies = {"proxy.example"};
    EXPECT_FALSE(other.start(options));
    EXPECT_NE(other.lastError().find("proxy.example"), std::string::npos) << other.lastError();
}

}  // namespace
}  // namespace velquist::service
