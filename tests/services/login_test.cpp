/*
 * Tests for the login flow, which run RunLogin against a ScriptedServer whose handler deciphers
 * each request body under kLoginKey and returns an answer enciphered under the same key. The
 * fixture points the settings' accountHost at that server and records every status and message the
 * login shows. Each test then checks four things: the outcome, the shown texts in order, how many
 * requests reached the server, and what was written to the remembered-account table (ZQLaccount)
 * of a database prepared in SetUp. Looping tests share one database, so they delete that table's
 * rows between cases.
 */
#include "services/login.h"

#include <gtest/gtest.h>
#include <json/json.h>

#include <fstream>
#include <functional>
#include <vector>

#include "closed_port.h"
#include "core/database.h"
#include "core/schema.h"
#include "scripted_server.h"
#include "services/envelope.h"
#include "temp_folder.h"

namespace velquist {
namespace {

using testing::ScriptedServer;
using testing::TempFolder;

// Keeps what a login shows, in order.
struct RecordingListener final : LoginListener {
    // Tests compare both vectors whole, so the order and the count of calls matter, not just which
    // texts appear.
    void status(const std::string& text) override { statuses.push_back(text); }
    void message(const std::string& text) override { messages.push_back(text); }
    std::vector<std::string> statuses;
    std::vector<std::string> messages;
};

// A parse failure is reported with the offending text, but the test still continues with the null
// value, so the checks that follow fail too.
Json::Value ParseJson(const std::string& text) {
    Json::Value value;
    EXPECT_TRUE(Json::Reader().parse(text, value)) << text;
    return value;
}

// The JSON a login request carries, deciphered as the service does.
Json::Value LoginRequestJson(const std::string& body) {
    // Passing 0 to rfind matches only at the start of the body. The rest of the body is hex
    // ciphertext under kLoginKey; if deciphering fails, value_or("") hands empty text to
    // ParseJson, which flags it.
    const std::string prefix = "act=login&code=";
    EXPECT_EQ(body.rfind(prefix, 0), 0u) << body;
    const auto plaintext = DecipherFromHex(kLoginKey, body.substr(prefix.size()));
    EXPECT_TRUE(plaintext.has_value());
    return ParseJson(plaintext.value_or(""));
}

// Every scripted answer body is WriteJson output enciphered under kLoginKey, the same key the
// requests use.
std::string Enciphered(const Json::Value& object) {
    return EncipherToHex(kLoginKey, WriteJson(object));
}

// The answer of a service that accepts whatever it is sent.
std::string AcceptingAnswer(const Json::Value& request) {
    // The answer echoes the request's own time value, enciphered under kAnswerCheckKey, which
    // RunLogin requires for acceptance; the remaining fields become the saved account fields.
    Json::Value answer(Json::objectValue);
    answer["servertime"] = "2015-03-01 08:05:10";
    answer["time"] = EncipherToHex(kAnswerCheckKey, request["time"].asString());
    answer["truename"] = "张三";
    answer["comname"] = "某某网络科技有限公司";
    answer["score"] = "100";
    answer["jointime"] = "2014-12-01 10:00:00";
    answer["levelname"] = "VIP会员";
    return Enciphered(answer);
}

class LoginTest : public ::testing::Test {
  protected:
    // If PrepareDatabase fails, the ASSERT stops the test before any login runs against a missing
    // database; the 10-second timeout bounds each request.
    void SetUp() override {
        SilentNotifier notifier;
        m_settings.dataFolder = m_folder.path();
        m_settings.databasePath = m_folder.file("database/main_360.db");
        ASSERT_TRUE(PrepareDatabase(m_folder.path(), m_folder.file("database"),
                                    m_settings.databasePath, notifier));
        m_settings.hosts.httpTimeoutSeconds = 10;
    }

    // A service answering every login request with `answer`.
    void serve(std::function<std::string(const Json::Value& request)> answer) {
        // The lambda captures answer by value, so it stays valid after serve returns; assigning
        // m_server destroys any earlier server, and accountHost is read from the new one only
        // after it exists.
        m_server = std::make_unique<ScriptedServer>([answer](const httplib::Request& request) {
            return answer(LoginRequestJson(request.body));
        });
        m_settings.hosts.accountHost = m_server->host();
    }

    // Every call reports to the same m_listener, so tests reset it with m_listener = {} whenever
    // they check the texts of a single login.
    LoginResult login(const LoginForm& form) { return RunLogin(m_settings, form, m_listener); }

    // Returns bodies in the order the current server received them; it is empty when serve was
    // never called.
    std::vector<std::string> sentRequests() const {
        std::vector<std::string> bodies;
        if (m_server)
            for (const auto& seen : m_server->seen()) bodies.push_back(seen.body);
        return bodies;
    }

    TempFolder m_folder;
    LoginSettings m_settings;
    RecordingListener m_listener;
    std::unique_ptr<ScriptedServer> m_server;
};

// Only the name and the password are set; the remember and auto-login choices and storedHash keep
// their defaults.
LoginForm Typed(const std::string& name, const std::string& password) {
    LoginForm form;
    form.userName = name;
    form.password = password;
    return form;
}

TEST_F(LoginTest, EveryAnswerBranchShowsItsStatusTextsInOrder) {
    using Answer = std::function<std::string(const Json::Value&)>;
    const auto withServerTime = [](Json::Value object) {
        object["servertime"] = "2015-03-01 08:05:10";
        return object;
    };
    struct Case {
        const char* what;
        Answer answer;
        LoginOutcome outcome;
        std::vector<std::string> statuses;
        std::vector<std::string> messages;
    };
    // Every login that gets as far as sending shows these two statuses first; then() appends the
    // final status of a failed branch, and the success case adds nothing after them.
    const std::vector<std::string> sending = {kLoginStatusPressed, kLoginStatusSending};
    const auto then = [&sending](const char* last) {
        auto statuses = sending;
        statuses.push_back(last);
        return statuses;
    };
    // Raw "err", even inside a page, is a refusal with the wrong-credentials message. Other
    // unreadable text, or JSON without servertime, is AnswerWithoutServerTime. A missing time is
    // AnswerWithoutTime, and a time with the wrong value, the wrong key or the wrong type is
    // TimeMismatch.
    const Case cases[] = {
        {"err",
         [](const Json::Value&) { return std::string("err"); },
         LoginOutcome::Refused,
         then(kLoginStatusNetworkFailed),
         {kLoginWrongCredentials}},
        {"err inside a page",
         [](const Json::Value&) { return std::string("<p>Server error</p>"); },
         LoginOutcome::Refused,
         then(kLoginStatusNetworkFailed),
         {kLoginWrongCredentials}},
        {"404",
         [](const Json::Value&) { return std::string("404"); },
         LoginOutcome::AnswerWithoutServerTime,
         then(kLoginStatusAnswerUnreadable),
         {}},
        {"empty",
         [](const Json::Value&) { return std::string(); },
         LoginOutcome::AnswerWithoutServerTime,
         then(kLoginStatusAnswerUnreadable),
         {}},
        {"no servertime",
         [](const Json::Value& request) {
             Json::Value answer(Json::objectValue);
             answer["time"] = EncipherToHex(kAnswerCheckKey, request["time"].asString());
             return Enciphered(answer);
         },
         LoginOutcome::AnswerWithoutServerTime,
         then(kLoginStatusAnswerUnreadable),
         {}},
        {"no time",
         [&](const Json::Value&) {
             Json::Value answer(Json::objectValue);
             answer["truename"] = "x";
             return Enciphered(withServerTime(answer));
         },
         LoginOutcome::AnswerWithoutTime,
         then(kLoginStatusRejected),
         {}},
        {"time of another request",
         [&](const Json::Value&) {
             Json::Value answer(Json::objectValue);
             // The correct key around a hash of some other request's time still fails, because the
             // value must match this request's time.
             answer["time"] = EncipherToHex(kAnswerCheckKey, Md5HexUpper("2015-03-01 08:05:08"));
             return Enciphered(withServerTime(answer));
         },
         LoginOutcome::TimeMismatch,
         then(kLoginStatusRejected),
         {}},
        {"time under the login key",
         [&](const Json::Value& request) {
             Json::Value answer(Json::objectValue);
             // Here the value is right but it is enciphered under kLoginKey instead of
             // kAnswerCheckKey, which is still a mismatch.
             answer["time"] = EncipherToHex(kLoginKey, request["time"].asString());
             return Enciphered(withServerTime(answer));
         },
         LoginOutcome::TimeMismatch,
         then(kLoginStatusRejected),
         {}},
        {"time not a string",
         [&](const Json::Value&) {
             Json::Value answer(Json::objectValue);
             // A time field that is present but not a string counts as a mismatch, not as a
             // missing time.
             answer["time"] = 7;
             return Enciphered(withServerTime(answer));
         },
         LoginOutcome::TimeMismatch,
         then(kLoginStatusRejected),
         {}},
        {"success", &AcceptingAnswer, LoginOutcome::LoggedIn, sending, {}},
    };
    for (const Case& c : cases) {
        m_listener = {};
        // serve replaces the server, so sentRequests counts only this case's traffic, and each
        // case expects exactly one request.
        serve(c.answer);
        const LoginResult result = login(Typed("张三", "secret"));
        EXPECT_EQ(result.outcome, c.outcome) << c.what;
        EXPECT_EQ(m_listener.statuses, c.statuses) << c.what;
        EXPECT_EQ(m_listener.messages, c.messages) << c.what;
        EXPECT_EQ(sentRequests().size(), 1u) << c.what;
        // Only a LoggedIn outcome saves the account, and this is checked both through the result
        // flag and through the database itself.
        EXPECT_EQ(result.accountSaved, c.outcome == LoginOutcome::LoggedIn) << c.what;
        EXPECT_EQ(FindRememberedAccount(m_settings.databasePath, "张三").has_value(),
                  c.outcome == LoginOutcome::LoggedIn)
            << c.what;
        // Clearing the rows lets the next case start with no remembered account, so its
        // FindRememberedAccount check means something.
        DbConnection db(m_settings.databasePath);
        db.execute("DELETE FROM ZQLaccount");
    }

    m_listener = {};
    // Nothing listens on ClosedPort, so the connection fails. That shows the network-failed status
    // with no message, unlike the "err" answer, which also shows the wrong-credentials message.
    m_settings.hosts.accountHost = "127.0.0.1:" + std::to_string(testing::ClosedPort());
    EXPECT_EQ(login(Typed("张三", "secret")).outcome, LoginOutcome::NetworkFailure);
    EXPECT_EQ(m_listener.statuses, then(kLoginStatusNetworkFailed));
    EXPECT_TRUE(m_listener.messages.empty());
}

// A vendor host written as https:// is checked like any other: only a server whose certificate
// checks out (here through the CA file) gets the login envelope; an impostor gets nothing, and
// the failure says why.
TEST_F(LoginTest, OverHttpsOnlyATrustedServerGetsTheEnvelope) {
    std::string error;
    // The helpers share one error string, so each ASSERT prints whatever the last failing call
    // wrote there.
    const auto authority = standin::MakeCertificateAuthority("Velquist test CA", error);
    const auto stranger = standin::MakeCertificateAuthority("Someone else", error);
    ASSERT_TRUE(authority && stranger) << error;
    const auto genuine =
        standin::IssueServerCertificate(*authority, "vendor", "IP:127.0.0.1", error);
    const auto impostor = standin::IssueServerCertificate(*stranger, "evil.invalid",
                                                          "IP:127.0.0.1,DNS:evil.invalid", error);
    ASSERT_TRUE(genuine && impostor) << error;
    // Only the trusted authority's certificate goes into the CA file, so the client can verify the
    // genuine server and not the impostor.
    m_settings.hosts.caFile = m_folder.file("vendor-ca.pem");
    std::ofstream(m_settings.hosts.caFile) << authority->certificatePem;

    struct Case {
        const char* name;
        const standin::TlsCredentials* credentials;
        LoginOutcome outcome;
    };
    // Each case starts its own server with that case's credentials, and the server is destroyed at
    // the end of the iteration.
    for (const Case& c : {Case{"trusted", &*genuine, LoginOutcome::LoggedIn},
                          Case{"impostor", &*impostor, LoginOutcome::NetworkFailure}}) {
        SCOPED_TRACE(c.name);
        ScriptedServer server(
            [](const httplib::Request& request) {
                return AcceptingAnswer(LoginRequestJson(request.body));
            },
            c.credentials);
        m_settings.hosts.accountHost = "https://" + server.host();
        const LoginResult result = login(Typed("张三", "secret"));
        EXPECT_EQ(result.outcome, c.outcome);
        // The impostor fails the TLS check before any HTTP request is made, so its server records
        // zero requests and networkProblem names the certificate.
        EXPECT_EQ(server.seen().size(), c.outcome == LoginOutcome::LoggedIn ? 1u : 0u);
        if (c.outcome == LoginOutcome::NetworkFailure) {
            EXPECT_NE(result.networkProblem.find("certificate"), std::string::npos)
                << result.networkProblem;
        }
        DbConnection db(m_settings.databasePath);
        db.execute("DELETE FROM ZQLaccount");
    }
}

TEST_F(LoginTest, RequestCarriesTheSignedCredentialsAndSuccessKeepsTheFieldsWithinLimits) {
    serve([&](const Json::Value& request) {
        Json::Value answer = ParseJson(*DecipherFromHex(kLoginKey, AcceptingAnswer(request)));
        std::string trueName;
        // Thirty three-byte characters make 90 bytes, which is more than the saved field keeps.
        for (int i = 0; i < 30; ++i) trueName += "张";  // 90 bytes
        answer["truename"] = trueName;
        answer["score"] = "12345678901";
        answer["jointime"] = "2014-12-01 10:00:00.123";
        answer["levelname"] = std::string(40, 'L');
        answer["comname"] = 5;  // not a string: read as empty
        return Enciphered(answer);
    });
    // The space and the pipe in the name check how the username is encoded in the request.
    const LoginResult result = login(Typed("张 三|x", "pa ss"));
    ASSERT_EQ(result.outcome, LoginOutcome::LoggedIn);

    const auto seen = m_server->seen();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, "POST");
    EXPECT_EQ(seen[0].target, "/clientlogin/");
    const Json::Value request = LoginRequestJson(seen[0].body);
    // jsoncpp lists object members in sorted key order, so this checks that exactly these four
    // keys are sent.
    EXPECT_EQ(request.getMemberNames(),
              (std::vector<std::string>{"appversion", "password", "time", "username"}));
    EXPECT_EQ(request["appversion"].asString(), "1.0.2.2");
    // The name is form-encoded: a space becomes '+', '|' becomes %7C, and each UTF-8 byte becomes
    // uppercase %XX.
    EXPECT_EQ(request["username"].asString(), "%E5%BC%A0+%E4%B8%89%7Cx");
    const std::string passwordHash = Md5HexUpper("pa ss");
    // The signature hashes the raw, unencoded name, then "41_", the password's uppercase MD5,
    // "63_", the request's time and "KW", all in that order.
    EXPECT_EQ(request["password"].asString(),
              Md5HexUpper("张 三|x41_" + passwordHash + "63_" + request["time"].asString() + "KW"));

    std::string expectedTrueName;
    // The 90-byte name is cut to 63 bytes, 21 whole characters. By the same limits, score keeps
    // its first 9 digits, joinTime drops the fractional part, levelName keeps 31 bytes, and a
    // non-string comname becomes empty.
    for (int i = 0; i < 21; ++i) expectedTrueName += "张";  // 63 bytes, whole characters
    const AccountFields& fields = result.account.fields;
    EXPECT_EQ(fields.trueName, expectedTrueName);
    EXPECT_EQ(fields.companyName, "");
    EXPECT_EQ(fields.score, "123456789");
    EXPECT_EQ(fields.joinTime, "2014-12-01 10:00:00");
    EXPECT_EQ(fields.levelName, std::string(31, 'L'));
    EXPECT_EQ(result.account.userName, "张 三|x");
    EXPECT_EQ(result.account.passwordHash, passwordHash);
    // On success the result carries the held account lock, which later logins with the same
    // account check against.
    ASSERT_TRUE(result.lock.has_value());
    EXPECT_TRUE(result.lock->held());
}

TEST_F(LoginTest, RememberedPasswordsAndChoicesAreSentAndStoredAsChosen) {
    serve(&AcceptingAnswer);
    const std::string storedHash = Md5HexUpper("old secret");
    struct Case {
        const char* what;
        std::string password;
        std::string storedHash;
        bool remember;
        bool autoLogin;
        std::string sentHash;
        std::string storedAfter;
        bool autoAfter;
    };
    // Not remembering still saves the row, but with an empty hash. The placeholder sends the
    // stored hash only when a hash is stored; otherwise it is hashed as typed text. Auto-login is
    // saved as off when the password is not remembered.
    const Case cases[] = {
        {"typed, remembered", "new secret", "", true, false, Md5HexUpper("new secret"),
         Md5HexUpper("new secret"), false},
        {"typed, not remembered", "new secret", storedHash, false, false, Md5HexUpper("new secret"),
         "", false},
        {"placeholder sends the stored hash", kStoredPasswordPlaceholder, storedHash, true, true,
         storedHash, storedHash, true},
        {"placeholder with nothing stored is a password", kStoredPasswordPlaceholder, "", true,
         false, Md5HexUpper("******"), Md5HexUpper("******"), false},
        {"auto-login needs the remembered password", "new secret", "", false, true,
         Md5HexUpper("new secret"), "", false},
    };
    for (const Case& c : cases) {
        LoginForm form = Typed("李四", c.password);
        form.storedHash = c.storedHash;
        form.rememberPassword = c.remember;
        form.autoLogin = c.autoLogin;
        // The server is shared across cases, so the count before and after confirms one new
        // request, and bodies.back() is this case's request.
        const std::size_t before = sentRequests().size();
        ASSERT_EQ(login(form).outcome, LoginOutcome::LoggedIn) << c.what;
        const auto bodies = sentRequests();
        ASSERT_EQ(bodies.size(), before + 1) << c.what;
        const Json::Value request = LoginRequestJson(bodies.back());
        EXPECT_EQ(request["password"].asString(),
                  Md5HexUpper("李四41_" + c.sentHash + "63_" + request["time"].asString() + "KW"))
            << c.what;
        const auto row = FindRememberedAccount(m_settings.databasePath, "李四");
        ASSERT_TRUE(row.has_value()) << c.what;
        EXPECT_EQ(row->passwordHash, c.storedAfter) << c.what;
        EXPECT_EQ(row->autoLogin, c.autoAfter) << c.what;
    }
}

TEST_F(LoginTest, FormChecksAndADuplicateLoginSendNothing) {
    serve(&AcceptingAnswer);
    // Both form checks show only a message and no status, and send nothing; the request count of 1
    // checked further down proves this.
    EXPECT_EQ(login(Typed("", "secret")).outcome, LoginOutcome::EmptyName);
    EXPECT_EQ(login(Typed("王五", "")).outcome, LoginOutcome::EmptyPassword);
    EXPECT_EQ(m_listener.messages,
              (std::vector<std::string>{kLoginEmptyName, kLoginEmptyPassword}));
    EXPECT_TRUE(m_listener.statuses.empty());

    // The result is kept in an optional so that reset() can destroy it, and its lock with it,
    // later in the test.
    std::optional<LoginResult> first = login(Typed("王五", "secret"));
    ASSERT_EQ(first->outcome, LoginOutcome::LoggedIn);
    m_listener = {};
    // Logged in by this holder: another login with the account is refused before any request.
    EXPECT_EQ(login(Typed("王五", "secret")).outcome, LoginOutcome::AlreadyLoggedIn);
    EXPECT_EQ(m_listener.statuses, std::vector<std::string>{kLoginStatusDuplicate});
    EXPECT_EQ(m_listener.messages,
              std::vector<std::string>{"您的账户【王五】已经登录，请不要重复登录！"});
    // The count is still one, because the duplicate was refused before any request was sent.
    EXPECT_EQ(sentRequests().size(), 1u);
    // Another account is not held up, and the account is free again once its holder is gone.
    EXPECT_EQ(login(Typed("赵六", "secret")).outcome, LoginOutcome::LoggedIn);
    first.reset();
    EXPECT_EQ(login(Typed("王五", "secret")).outcome, LoginOutcome::LoggedIn);

    // 130 three-byte characters are too many; the message keeps the first 127 of them, 381 bytes.
    std::string longName;
    for (int i = 0; i < 130; ++i) longName += "名";
    const std::string message = DuplicateLoginMessage(longName);
    EXPECT_EQ(message, "您的账户【" + longName.substr(0, 127 * 3) + "】已经登录，请不要重复登录！");
    EXPECT_EQ(LoggedInWindowTitle("王五"), "王五-Zanquil关键词排名查询软件（360版-永久免费）");
}

TEST_F(LoginTest, AnOversizedAnswerIsANetworkFailure) {
    // A 65 KiB body is refused as too large and counts as a network failure, so only the last
    // status is checked.
    serve([](const Json::Value&) { return std::string(65 * 1024, 'A'); });
    EXPECT_EQ(login(Typed("张三", "secret")).outcome, LoginOutcome::NetworkFailure);
    EXPECT_EQ(m_listener.statuses.back(), kLoginStatusNetworkFailed);
}

TEST_F(LoginTest, RememberedAccountsComeAutoLoginFirstThenLatest) {
    const std::string& db = m_settings.databasePath;
    EXPECT_TRUE(LoadRememberedAccounts(db).empty());
    EXPECT_EQ(FormForAccount(std::nullopt).userName, "");

    const std::string hash = Md5HexUpper("pw");
    ASSERT_TRUE(SaveLoggedInAccount(db, "alpha", hash, false));
    ASSERT_TRUE(SaveLoggedInAccount(db, "beta", hash, true));
    ASSERT_TRUE(SaveLoggedInAccount(db, "gamma", "", false));
    {
        DbConnection connection(db);
        // The rows are written directly to add an empty name with the latest time and "delta"
        // marked for auto-login with no stored hash.
        ASSERT_EQ(connection.execute("INSERT INTO ZQLaccount(accname,accpwd,autologin,lasttime) "
                                     "VALUES('', '', 1, datetime('now','+9 hour')),"
                                     "('delta', '', 1, datetime('now','-1 hour'))"),
                  kSqliteOk);
    }
    std::vector<std::string> names;
    for (const auto& account : LoadRememberedAccounts(db)) names.push_back(account.name);
    // "delta" is marked for auto-login, but nothing it could send is remembered.
    EXPECT_EQ(names, (std::vector<std::string>{"beta", "delta", "gamma", "alpha"}));
    EXPECT_FALSE(FindRememberedAccount(db, "delta")->autoLogin);

    // A remembered hash shows the placeholder instead of a password and keeps the hash, with both
    // boxes ticked as stored.
    const LoginForm beta = FormForAccount(LoadRememberedAccounts(db).front());
    EXPECT_EQ(beta.userName, "beta");
    EXPECT_EQ(beta.password, kStoredPasswordPlaceholder);
    EXPECT_EQ(beta.storedHash, hash);
    EXPECT_TRUE(beta.rememberPassword);
    EXPECT_TRUE(beta.autoLogin);
    // With no stored hash the password is left blank and remember is off.
    const LoginForm gamma = FormForAccount(FindRememberedAccount(db, "gamma"));
    EXPECT_EQ(gamma.password, "");
    EXPECT_FALSE(gamma.rememberPassword);

    // The auto-login box is saved at once, and only for a stored account.
    EXPECT_TRUE(SetAutoLogin(db, "alpha", true));
    EXPECT_TRUE(FindRememberedAccount(db, "alpha")->autoLogin);
    // An unknown name returns false and creates no row.
    EXPECT_FALSE(SetAutoLogin(db, "nobody", true));
    EXPECT_FALSE(FindRememberedAccount(db, "nobody").has_value());
}

TEST(LoginUrls, AccountHostPaths) {
    HostConfig hosts;
    hosts.accountHost = "127.0.0.1:8080/";
    EXPECT_EQ(LoginUrl(hosts), "http://127.0.0.1:8080/clientlogin/");
    EXPECT_EQ(RegisterPageUrl(hosts), "http://127.0.0.1:8080/index.php?act=register&fromid=");
    hosts.accountHost = "https://account.example.com";
    EXPECT_EQ(LostPasswordPageUrl(hosts), "https://account.example.com/index.php?act=lostpassword");
}

}  // namespace
}  // namespace velquist
