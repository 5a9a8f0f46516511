/*
 * Exercises the notify command's set, show and test subcommands, whose settings live in notify.ini
 * under the runner's data folder. A loopback SMTP server records logins and mails, so the test
 * subcommand's delivery can be checked. A closed port and an unset session bus give channels that
 * fail. The tests check that set merges with the stored settings and writes the file with mode
 * 0600. They also check that any bad option leaves the file byte for byte as it was, and that a
 * damaged file is read as defaults with a warning on stderr.
 */
#include <gtest/gtest.h>
#include <json/json.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "../unattended/loopback_smtp_server.h"
#include "cli_test_support.h"
#include "closed_port.h"

namespace velquist {
namespace {

using testing::CliResult;
using testing::CliRunner;
using testing::Has;
using testing::LoopbackSmtpServer;
using testing::ParseMail;
using testing::ReadWhole;
using testing::SmtpServerOptions;

class CliNotifyTest : public ::testing::Test {
  protected:
    // With the bus address unset, the desktop channel reports "no session bus" whatever session
    // the tests run in.
    void SetUp() override {
        // Desktop outcomes must not depend on the session the tests run in.
        cli.environment = {{"DBUS_SESSION_BUS_ADDRESS", std::nullopt}};
    }

    std::string settingsPath() const { return cli.dataDir + "/notify.ini"; }

    CliRunner cli;
};

TEST_F(CliNotifyTest, SetKeepsWhatItIsNotGivenShowHidesThePasswordAndTestMails) {
    SmtpServerOptions options;
    options.mechanisms = {"PLAIN", "LOGIN"};
    options.user = "rank@example.cn";
    options.password = "s3cret word";
    LoopbackSmtpServer server(options);
    ASSERT_TRUE(server.start());

    // Only the first stdin line is the password; the test later sees "s3cret word" as the SMTP
    // login, not the second line.
    CliResult r = cli.run(
        {"notify", "set", "--smtp", server.url(), "--from", "rank@example.cn", "--to",
         "boss@example.cn, team@example.com", "--user", "rank@example.cn", "--password-stdin"},
        "s3cret word\nnot the password\n");
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_FALSE(Has(r.out, "s3cret"));
    struct stat info {};
    ASSERT_EQ(::stat(settingsPath().c_str(), &info), 0);
    // The mask keeps the permission and special bits, so the file must be readable and writable by
    // its owner alone.
    EXPECT_EQ(info.st_mode & 07777, 0600u);

    // Setting only --min-move keeps the server, addresses and login stored before, as the show
    // below proves.
    r = cli.run({"notify", "set", "--min-move", "3"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    r = cli.run({"--format", "json", "notify", "show"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_FALSE(Has(r.out, "s3cret"));
    Json::Value rows;
    ASSERT_TRUE(Json::Reader().parse(r.out, rows)) << r.out;
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0]["smtp"].asString(), server.url());
    EXPECT_EQ(rows[0]["from"].asString(), "rank@example.cn");
    EXPECT_EQ(rows[0]["to"].asString(), "boss@example.cn, team@example.com");
    EXPECT_EQ(rows[0]["user"].asString(), "rank@example.cn");
    // Show gives 已设置 in place of the stored password.
    EXPECT_EQ(rows[0]["password"].asString(), "已设置");
    EXPECT_EQ(rows[0]["minMove"].asInt(), 3);
    EXPECT_EQ(rows[0]["desktop"].asString(), "off");

    r = cli.run({"notify", "test"});
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_TRUE(Has(r.out, "已发送")) << r.out;
    const auto mails = server.mails();
    ASSERT_EQ(mails.size(), 1u);
    EXPECT_EQ(mails[0].authUser, "rank@example.cn");
    EXPECT_EQ(mails[0].authPassword, "s3cret word");
    // The --to text "a, b" is split at the comma and trimmed into two recipients.
    EXPECT_EQ(mails[0].recipients,
              (std::vector<std::string>{"boss@example.cn", "team@example.com"}));
    const auto mail = ParseMail(mails[0].data);
    ASSERT_TRUE(mail.decoded);
    EXPECT_EQ(mail.subject, "Velquist 测试提醒");
    EXPECT_TRUE(Has(mail.body, "测试提醒")) << mail.body;

    // Removing the login clears the password with it.
    r = cli.run({"notify", "set", "--user", ""});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_TRUE(Has(r.out, "未设置")) << r.out;
    // The password is gone from the file itself, not only hidden from output.
    EXPECT_FALSE(Has(ReadWhole(settingsPath()), "s3cret"));
}

TEST_F(CliNotifyTest, BadInputIsNamedAndStoresNothing) {
    // A valid base to compare against: each refused set below must leave these bytes unchanged.
    CliResult r = cli.run({"notify", "set", "--smtp", "smtp://mx.example.cn", "--from",
                           "rank@example.cn", "--to", "boss@example.cn"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    const std::string before = ReadWhole(settingsPath());

    struct Case {
        std::vector<std::string> args;
        std::string input;
        int exitCode;
        std::string named;
    };
    // Exit 2 marks usage problems (bad numbers such as 0, 101 or 2.5, bad flags, a missing value,
    // a login without its password source). Exit 1 marks rejected values such as a non-SMTP
    // scheme, credentials in the URL, a CRLF header in --from, angle brackets or an empty entry in
    // --to, and control characters.
    const std::vector<Case> cases = {
        {{"--smtp", "http://mx.example.cn"}, "", 1, "smtp:// or smtps://"},
        {{"--smtp", "smtp://user:pw@mx.example.cn"}, "", 1, "user name or password"},
        {{"--from", "rank@example.cn\r\nBcc: all@example.cn"}, "", 1, "--from"},
        {{"--to", "boss@example.cn,<x@example.cn>"}, "", 1, "--to"},
        {{"--to", "boss@example.cn,"}, "", 1, "empty entry"},
        {{"--min-move", "0"}, "", 2, "--min-move"},
        {{"--min-move", "101"}, "", 2, "--min-move"},
        {{"--min-move", "2.5"}, "", 2, "--min-move"},
        {{"--desktop", "yes"}, "", 2, "--desktop"},
        {{"--user", "rank"}, "", 2, "--password-stdin"},
        {{"--password-stdin"}, "pw\n", 2, "no login is set"},
        {{"--user", "rank", "--password-stdin"}, "\n", 1, "empty"},
        {{"--user", "rank", "--password-stdin"}, "p\x01w\n", 1, "control character"},
        {{"--user", "ra\nnk", "--password-stdin"}, "pw\n", 1, "user name"},
        // One bad option refuses the good ones given with it.
        {{"--min-move", "5", "--to", "not-an-address"}, "", 1, "local@domain"},
        {{"--smtp"}, "", 2, "missing its value"},
        {{"--colour", "red"}, "", 2, "unknown option"},
        {{}, "", 2, "at least one option"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args = {"notify", "set"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        r = cli.run(args, c.input);
        // A case with no options is labelled "(none)" in failure messages.
        const std::string shown = c.args.empty() ? "(none)" : c.args[0];
        EXPECT_EQ(r.exitCode, c.exitCode) << shown << ": " << r.err;
        EXPECT_TRUE(Has(r.err, c.named)) << shown << ": " << r.err;
        EXPECT_EQ(ReadWhole(settingsPath()), before) << shown;
    }

    // Nothing stored yet: no file appears either.
    CliRunner fresh;
    // A fresh runner has its own data folder, so a refused first set creates no file.
    r = fresh.run({"notify", "set", "--to", "bad"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_FALSE(std::filesystem::exists(fresh.dataDir + "/notify.ini"));
}

TEST_F(CliNotifyTest, TestReportsEachChannelAndFailsWhenOneDidNotDeliver) {
    // Nothing set: nothing to test.
    CliResult r = cli.run({"notify", "test"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_TRUE(Has(r.err, "no alert channel is set")) << r.err;

    // Mail to a port nothing listens on, and desktop alerts without a session bus.
    r = cli.run({"notify", "set", "--smtp",
                 "smtp://127.0.0.1:" + std::to_string(testing::ClosedPort()), "--from",
                 "rank@example.cn", "--to", "boss@example.cn", "--desktop", "on"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    // Each channel gets its own row of name, status and reason, and one failed channel makes the
    // exit code 1.
    r = cli.run({"--format", "tsv", "notify", "test"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_TRUE(Has(r.out, "mail\t失败\t")) << r.out;
    EXPECT_TRUE(Has(r.out, "desktop\t不可用\tno session bus")) << r.out;
}

TEST_F(CliNotifyTest, ADamagedSettingsFileShowsAsDefaultsWithTheReason) {
    std::filesystem::create_directories(cli.dataDir);
    std::ofstream(settingsPath()) << "[notify]\nsmtp=smtp://mx.example.cn\nto=a@b.cn\r\n"
                                  << "from=x@y.cn\rBcc: all@example.cn\n";
    CliResult r = cli.run({"--format", "tsv", "notify", "show"});
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_TRUE(Has(r.err, "line 4")) << r.err;
    EXPECT_TRUE(Has(r.err, "defaults")) << r.err;
    // Defaults: empty server, sender, recipients and user, no password, a minimum move of 1 and
    // desktop off.
    EXPECT_TRUE(Has(r.out, "\t\t\t\t未设置\t1\toff\n")) << r.out;

    // A set on top of it writes sound settings again.
    r = cli.run({"notify", "set", "--desktop", "on"});
    // Set writes a whole file from the defaults plus this option, so the next show prints no
    // warning.
    EXPECT_EQ(r.exitCode, 0) << r.err;
    r = cli.run({"notify", "show"});
    EXPECT_EQ(r.err, "");
}

}  // namespace
}  // namespace velquist
