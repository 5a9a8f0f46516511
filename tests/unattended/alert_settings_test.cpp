#include "unattended/alert_settings.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "temp_folder.h"

namespace velquist {
namespace {

using testing::TempFolder;

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

void WriteFile(const std::string& path, const std::string& content) {
    std::ofstream(path, std::ios::binary) << content;
}

unsigned ModeOf(const std::string& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 ? (info.st_mode & 07777) : 0;
}

AlertSettings Full() {
    AlertSettings settings;
    settings.smtpUrl = "smtps://mail.example.cn:465";
    settings.from = "rank@example.cn";
    settings.to = {"boss@example.cn", "seo.team+alerts@example.com"};
    settings.user = "rank@example.cn";
    settings.password = " pass word=1 ";  // spaces and '=' survive the file
    settings.minMove = 7;
    settings.desktop = true;
    return settings;
}

TEST(AlertSettings, SavedSettingsReadBackWholeFromAnOwnerOnlyFileAlsoWhenReplacingOne) {
    TempFolder folder;
    const std::string path = AlertSettingsPath(folder.path());
    // A file left readable by others (by hand, or an older copy) becomes owner-only at the write.
    WriteFile(path, "[notify]\nmin_move=3\n");
    ASSERT_EQ(::chmod(path.c_str(), 0644), 0);

    std::string error;
    ASSERT_TRUE(SaveAlertSettings(path, Full(), error)) << error;
    EXPECT_EQ(ModeOf(path), 0600u);
    const LoadedAlertSettings loaded = LoadAlertSettings(path);
    EXPECT_EQ(loaded.problem, "");
    EXPECT_EQ(loaded.settings, Full());

    // A fresh file is owner-only from its first byte, whatever the umask.
    const std::string fresh = folder.file("fresh.ini");
    const mode_t old = ::umask(0);
    ASSERT_TRUE(SaveAlertSettings(fresh, AlertSettings{}, error)) << error;
    ::umask(old);
    EXPECT_EQ(ModeOf(fresh), 0600u);
    EXPECT_EQ(LoadAlertSettings(fresh).settings, AlertSettings{});
}

TEST(AlertSettings, UnusableSettingsAreRefusedAndTheOldFileStays) {
    TempFolder folder;
    const std::string path = AlertSettingsPath(folder.path());
    std::string error;
    ASSERT_TRUE(SaveAlertSettings(path, Full(), error));
    const std::string before = ReadFile(path);

    AlertSettings injected = Full();
    injected.to.push_back("a@example.cn\r\nBcc: everyone@example.cn");
    AlertSettings halfLogin = Full();
    halfLogin.password.clear();
    AlertSettings badUrl = Full();
    badUrl.smtpUrl = "http://mail.example.cn";
    for (const AlertSettings& bad : {injected, halfLogin, badUrl}) {
        EXPECT_FALSE(SaveAlertSettings(path, bad, error));
        EXPECT_FALSE(error.empty());
        EXPECT_EQ(ReadFile(path), before);
    }
}

TEST(AlertSettings, AMissingFileIsDefaultsAndADamagedOneIsDefaultsWithItsProblemNamed) {
    TempFolder folder;
    const std::string path = folder.file("notify.ini");
    LoadedAlertSettings loaded = LoadAlertSettings(path);
    EXPECT_EQ(loaded.settings, AlertSettings{});
    EXPECT_EQ(loaded.problem, "");

    // Keys of a later version and other sections are passed over.
    WriteFile(path, "[other]\nsmtp=garbage\n[Notify]\nSMTP=smtp://mx.example.cn\nfuture=1\n");
    loaded = LoadAlertSettings(path);
    EXPECT_EQ(loaded.problem, "");
    EXPECT_EQ(loaded.settings.smtpUrl, "smtp://mx.example.cn");

    struct Case {
        std::string content;
        std::string named;  // part of the problem text
    };
    const std::vector<Case> cases = {
        {"[notify]\nfrom=a@example.cn\rBcc: all@example.cn\n", "line 2"},
        {"[notify]\nto=a@example.cn,<b@example.cn>\n", "line 2"},
        {"[notify]\nsmtp=smtp://user:secret@mx.example.cn\n", "user name or password"},
        {"[notify]\nmin_move=0\n", "min_move"},
        {"[notify]\nmin_move=7 \n", "min_move"},
        {"[notify]\ndesktop=maybe\n", "desktop"},
        {"[notify]\nuser=someone\n", "go together"},
        {"[notify]\nsmtp=smtp://mx.example.cn\nstray text\n", "line 3"},
        {"[notify\n", "line 1"},
        {"[notify]\nuser=\xff\xfe\npassword=x\n", "UTF-8"},
        {"[notify]\n" + std::string(70 * 1024, ';') + "\n", "64 KB"},
    };
    for (const auto& c : cases) {
        WriteFile(path, c.content);
        loaded = LoadAlertSettings(path);
        EXPECT_EQ(loaded.settings, AlertSettings{}) << c.content.substr(0, 60);
        EXPECT_NE(loaded.problem.find(c.named), std::string::npos)
            << c.content.substr(0, 60) << " -> " << loaded.problem;
    }

    // A folder where the file should be cannot be read: defaults, said so.
    const std::string folderPath = folder.file("dir.ini");
    std::filesystem::create_directories(folderPath);
    EXPECT_NE(LoadAlertSettings(folderPath).problem, "");
}

TEST(AlertSettings, SmtpAddressesNeedSchemeAndHostAndCarryNoCredentials) {
    for (const char* good :
         {"smtp://mx.example.cn", "smtps://mail.example.cn:465", "SMTP://127.0.0.1:2525",
          "smtp://[::1]:25", "smtp://mx.example.cn/client.example.cn"})
        EXPECT_EQ(SmtpUrlProblem(good), std::nullopt) << good;
    for (const char* bad :
         {"", "mx.example.cn", "http://mx.example.cn", "smtp://", "smtp://:25",
          "smtp://mx.example.cn:0", "smtp://mx.example.cn:65536", "smtp://mx.example.cn:2x",
          "smtp://user:pw@mx.example.cn", "smtp://mx..example.cn", "smtp://mx example.cn",
          "smtp://mx.example.cn\r\nQUIT", "smtp://[::1", "smtp://邮件.cn"})
        EXPECT_NE(SmtpUrlProblem(bad), std::nullopt) << bad;

    const auto endpoint = ParseSmtpUrl("smtps://[::1]:465");
    ASSERT_TRUE(endpoint);
    EXPECT_TRUE(endpoint->implicitTls);
    EXPECT_EQ(endpoint->host, "::1");
    EXPECT_EQ(endpoint->port, 465);
    EXPECT_TRUE(endpoint->loopback());
    EXPECT_FALSE(ParseSmtpUrl("smtp://127.example.cn")->loopback());
}

TEST(AlertSettings, MailAddressesCannotCarryAnythingThatEndsAHeaderOrCommand) {
    for (const char* good : {"a@example.cn", "first.last+tag@sub.example.com", "x_y-z@localhost"})
        EXPECT_EQ(MailAddressProblem(good), std::nullopt) << good;
    for (const char* bad :
         {"", "example.cn", "@example.cn", "a@", "a@@example.cn", "a b@example.cn",
          "a@example.cn\r\nBcc: b@example.cn", "a@example.cn\nX: y", "<a@example.cn>",
          "a@example.cn>", "\"a\"@example.cn", "a,b@example.cn", ".a@example.cn", "a..b@example.cn",
          "a@exa mple.cn", "a@.example.cn", "张三@example.cn"})
        EXPECT_NE(MailAddressProblem(bad), std::nullopt) << bad;
    EXPECT_NE(MailAddressProblem(std::string(65, 'a') + "@example.cn"), std::nullopt);

    std::string problem;
    EXPECT_EQ(ParseAddressList(" a@example.cn , b@example.cn,a@example.cn", problem),
              (std::vector<std::string>{"a@example.cn", "b@example.cn"}));
    for (const char* bad : {"", "a@example.cn,", "a@example.cn,,b@example.cn",
                            "a@example.cn, b@example.cn\r\nBcc: c@example.cn"}) {
        problem.clear();
        EXPECT_EQ(ParseAddressList(bad, problem), std::nullopt) << bad;
        EXPECT_FALSE(problem.empty()) << bad;
    }
}

TEST(AlertSettings, LoginTextsAndTheSmallestMoveAreChecked) {
    EXPECT_EQ(LoginTextProblem("用户 名"), std::nullopt);
    for (const std::string& bad : {std::string("a\nb"), std::string("a\rb"), std::string("a\0b", 3),
                                   std::string("\xc3"), std::string(1025, 'x')})
        EXPECT_NE(LoginTextProblem(bad), std::nullopt);

    EXPECT_EQ(ParseMinMove("1"), 1);
    EXPECT_EQ(ParseMinMove("100"), 100);
    for (const char* bad : {"", "0", "101", "-1", "+3", " 3", "3 ", "3.0", "1000", "x"})
        EXPECT_EQ(ParseMinMove(bad), std::nullopt) << bad;
}

}  // namespace
}  // namespace velquist
