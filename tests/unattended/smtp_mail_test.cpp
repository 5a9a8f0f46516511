/*
 * Tests the mail sender in four parts: how a subject is encoded and folded into an RFC 2047
 * header, what the composed message text contains, delivery to a loopback SMTP server under each
 * login style, and how failures come back. Output is read back with the ParseMail and DecodeBase64
 * test helpers. The server cases check what the server recorded: its mails, its commands and its
 * connection count. Each test that needs a server starts its own, so no state carries from one
 * test to the next.
 */
#include "unattended/smtp_mail.h"

#include <gtest/gtest.h>

#include <chrono>
#include <ostream>
#include <string>
#include <vector>

#include "closed_port.h"
#include "core/text.h"
#include "loopback_smtp_server.h"

namespace velquist {
namespace {

using testing::DecodeBase64;
using testing::LoopbackSmtpServer;
using testing::ParseMail;
using testing::SmtpServerOptions;

// The subject mixes multi-byte UTF-8 with ASCII digits, so it must become base64 encoded words.
constexpr const char* kSubject = "Velquist 自然排名：上升 3，下降 1，新上榜 1，掉出 0，查询失败 2";
// The dot-led line and the bare \n endings let the round trip check that the body returns
// unchanged, apart from \n becoming \r\n.
constexpr const char* kBody =
    "排名上升（1）：\n  鲜花  www.mine.com  第14名，第2页 → 第3名，第1页  ↑11\n"
    ".a line that starts with a dot\n";

TEST(SmtpMail, EncodedSubjectsFoldWithinLineLimitsAndNeverSplitACharacter) {
    // The cases are a short ASCII subject, a mixed one, a long ASCII run that must fold, and
    // four-byte emoji after a long run, where a careless split would land inside a character.
    const std::vector<std::string> subjects = {
        "short",
        kSubject,
        std::string(200, 'x'),
        "鲜花" + std::string(100, 'a') + "🌸🌸🌸🌸🌸🌸🌸🌸🌸🌸🌸🌸🌸🌸🌸🌸🌸🌸🌸🌸🌸🌸🌸🌸🌸🌸🌸🌸🌸🌸",
    };
    for (const auto& subject : subjects) {
        const std::string header = EncodedHeader("Subject", subject);
        std::vector<std::string> lines;
        // The loop runs while start <= size, so a header with no CRLF still yields one line: eol
        // becomes size, and start jumps to size + 2, which ends the loop.
        for (std::size_t start = 0; start <= header.size();) {
            const auto eol = std::min(header.find("\r\n", start), header.size());
            lines.push_back(header.substr(start, eol - start));
            start = eol + 2;
        }
        std::string decoded;
        for (std::size_t i = 0; i < lines.size(); ++i) {
            const std::string& line = lines[i];
            // 78 is the RFC 5322 recommended limit, counted here without the CRLF.
            EXPECT_LE(line.size(), 78u) << line;
            // The first line carries the name; each later one is a continuation.
            const std::string word = i == 0 ? line.substr(9) : line.substr(1);
            EXPECT_EQ(line.substr(0, i == 0 ? 9 : 1), i == 0 ? "Subject: " : " ");
            // 75 is the RFC 2047 limit for a single encoded word.
            EXPECT_LE(word.size(), 75u);
            ASSERT_EQ(word.rfind("=?UTF-8?B?", 0), 0u) << word;
            ASSERT_EQ(word.substr(word.size() - 2), "?=");
            // This strips the 10-character "=?UTF-8?B?" prefix and the 2-character "?=" suffix; a
            // 30-character word leaves 18 base64 characters.
            const auto piece = DecodeBase64(word.substr(10, word.size() - 12));
            ASSERT_TRUE(piece);
            // Each word must decode to whole characters on its own, or a reader that decodes word
            // by word would show broken text.
            EXPECT_TRUE(IsValidUtf8(*piece)) << "a word splits a character: " << word;
            decoded += *piece;
        }
        EXPECT_EQ(decoded, subject);
        // A header plus a blank line counts as a complete message, so this checks that a reader
        // unfolding the lines gets the same subject.
        EXPECT_EQ(ParseMail(header + "\r\n\r\n").subject, subject);
    }
    // An empty subject gives the bare name and colon, with no encoded word and no trailing space.
    EXPECT_EQ(EncodedHeader("Subject", ""), "Subject:");
}

TEST(SmtpMail, TheMessageCarriesItsHeadersAndABase64BodyInShortLines) {
    std::vector<std::string> to;
    // Eight addresses make the To header long enough to need folding, and the header line length
    // check below covers that.
    for (int i = 0; i < 8; ++i) to.push_back("recipient" + std::to_string(i) + "@example.cn");
    const std::string text =
        ComposeMailText("rank@example.cn", to, {kSubject, kBody}, 1'767'225'600, "token1");
    const auto mail = ParseMail(text);
    ASSERT_TRUE(mail.decoded);
    EXPECT_EQ(mail.subject, kSubject);
    EXPECT_EQ(mail.body, ReplaceAll(kBody, "\n", "\r\n"));
    // Parsed header values keep the space that follows the colon.
    EXPECT_EQ(mail.headers.at("from"), " rank@example.cn");
    EXPECT_EQ(mail.headers.at("mime-version"), " 1.0");
    EXPECT_EQ(mail.headers.at("content-type"), " text/plain; charset=UTF-8");
    EXPECT_EQ(mail.headers.at("content-transfer-encoding"), " base64");
    EXPECT_EQ(mail.headers.at("message-id"), " <token1.velquist@example.cn>");
    EXPECT_NE(mail.headers.at("date").find("2026"), std::string::npos);
    for (const auto& address : to)
        EXPECT_NE(mail.headers.at("to").find(address), std::string::npos) << address;
    for (const auto& line : mail.headerLines) EXPECT_LE(line.size(), 78u) << line;
    // 76 is the MIME limit for base64 lines; this body needs more than one line.
    for (const auto& line : mail.bodyLines) EXPECT_LE(line.size(), 76u);
    EXPECT_GT(mail.bodyLines.size(), 1u);
}

// The server advertises the mechanisms given here, and an empty user means the client does not log
// in.
struct LoginCase {
    std::string name;
    std::vector<std::string> mechanisms;
    std::string user;
};

// Makes gtest print a case by its name.
void PrintTo(const LoginCase& c, std::ostream* out) { *out << c.name; }

class SmtpMailDelivery : public ::testing::TestWithParam<LoginCase> {};

TEST_P(SmtpMailDelivery, AMailReachesTheServerWithItsEnvelopeAndLogin) {
    const LoginCase& c = GetParam();
    SmtpServerOptions options;
    options.mechanisms = c.mechanisms;
    options.user = c.user;
    // The space, colon and non-ASCII characters check that the password reaches the server intact
    // under PLAIN and LOGIN.
    options.password = "pa ss:词";
    LoopbackSmtpServer server(options);
    ASSERT_TRUE(server.start());

    MailRoute route;
    route.smtpUrl = server.url();
    route.from = "rank@example.cn";
    route.to = {"boss@example.cn", "team@example.com"};
    route.user = c.user;
    // The password is sent only with a user, so the NoLogin case expects an empty authPassword.
    route.password = c.user.empty() ? "" : options.password;
    const MailOutcome outcome = SendMail(route, {kSubject, kBody});
    ASSERT_TRUE(outcome.sent) << outcome.error;

    const auto mails = server.mails();
    ASSERT_EQ(mails.size(), 1u);
    EXPECT_EQ(mails[0].mailFrom, "rank@example.cn");
    EXPECT_EQ(mails[0].recipients, route.to);
    EXPECT_EQ(mails[0].authUser, c.user);
    EXPECT_EQ(mails[0].authPassword, route.password);
    const auto mail = ParseMail(mails[0].data);
    ASSERT_TRUE(mail.decoded);
    EXPECT_EQ(mail.subject, kSubject);
    EXPECT_EQ(mail.body, ReplaceAll(kBody, "\n", "\r\n"));
}

INSTANTIATE_TEST_SUITE_P(Logins, SmtpMailDelivery,
                         ::testing::Values(LoginCase{"NoLogin", {}, ""},
                                           LoginCase{"Plain", {"PLAIN"}, "rank"},
                                           LoginCase{"Login", {"LOGIN"}, "rank@example.cn"},
                                           LoginCase{"PlainOrLogin", {"PLAIN", "LOGIN"}, "用户"}),
                         [](const ::testing::TestParamInfo<LoginCase>& info) {
                             // The case name becomes the test name suffix, so each name must be a
                             // valid identifier.
                             return info.param.name;
                         });

// Short timeouts keep the failure cases from hanging the test run.
MailRoute RouteTo(const std::string& url) {
    MailRoute route;
    route.smtpUrl = url;
    route.from = "rank@example.cn";
    route.to = {"boss@example.cn"};
    route.connectTimeoutSeconds = 5;
    route.timeoutSeconds = 10;
    return route;
}

TEST(SmtpMail, FailuresComeBackAsValuesWithTheirReason) {
    // Nothing listening.
    const auto start = std::chrono::steady_clock::now();
    MailOutcome outcome = SendMail(
        RouteTo("smtp://127.0.0.1:" + std::to_string(testing::ClosedPort())), {kSubject, kBody});
    EXPECT_FALSE(outcome.sent);
    EXPECT_NE(outcome.error, "");
    // A refused connection must fail well within the route's 10-second timeout.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));

    // A wrong password: refused by the server, and nothing is delivered.
    SmtpServerOptions options;
    options.mechanisms = {"PLAIN"};
    options.user = "rank";
    options.password = "right";
    LoopbackSmtpServer server(options);
    ASSERT_TRUE(server.start());
    MailRoute route = RouteTo(server.url());
    route.user = "rank";
    route.password = "wrong";
    outcome = SendMail(route, {kSubject, kBody});
    EXPECT_FALSE(outcome.sent);
    // 535 is the SMTP reply for rejected credentials, and the error carries the server's reply.
    EXPECT_NE(outcome.error.find("535"), std::string::npos) << outcome.error;
    EXPECT_TRUE(server.mails().empty());

    // An unusable route never connects: a header or command could be injected through it.
    LoopbackSmtpServer untouched;
    ASSERT_TRUE(untouched.start());
    MailRoute injected = RouteTo(untouched.url());
    injected.to = {"boss@example.cn\r\nBcc: all@example.cn"};
    MailRoute noRecipient = RouteTo(untouched.url());
    noRecipient.to.clear();
    MailRoute badFrom = RouteTo(untouched.url());
    badFrom.from = "rank@example.cn>\r\nRCPT TO:<x@example.cn";
    // A CRLF inside an address or an empty recipient list must be rejected before any socket
    // opens.
    for (const MailRoute& bad : {injected, noRecipient, badFrom}) {
        outcome = SendMail(bad, {kSubject, kBody});
        EXPECT_FALSE(outcome.sent);
        EXPECT_NE(outcome.error, "");
    }
    untouched.stop();
    // The count is read after stop, so no late connection can be missed.
    EXPECT_EQ(untouched.connections(), 0);
}

TEST(SmtpMail, APasswordForAnotherHostIsNeverSentWithoutStartTls) {
    SmtpServerOptions options;
    options.mechanisms = {"PLAIN", "LOGIN"};
    options.user = "rank";
    options.password = "secret";
    LoopbackSmtpServer server(options);
    ASSERT_TRUE(server.start());
    // This machine under a spelling the mailer does not take for it, as any remote host: the
    // server offers no STARTTLS, so the login must not happen.
    MailRoute route = RouteTo("smtp://0x7f.0.0.1:" + std::to_string(server.port()));
    route.user = "rank";
    route.password = "secret";
    const MailOutcome outcome = SendMail(route, {kSubject, kBody});
    EXPECT_FALSE(outcome.sent);
    // The error must name the missing STARTTLS as its reason.
    EXPECT_NE(outcome.error.find("STARTTLS"), std::string::npos) << outcome.error;
    server.stop();
    // No AUTH command of any kind may appear, not even one that fails.
    for (const auto& command : server.commands())
        EXPECT_EQ(command.find("AUTH"), std::string::npos) << command;
    EXPECT_TRUE(server.mails().empty());
}

}  // namespace
}  // namespace velquist
