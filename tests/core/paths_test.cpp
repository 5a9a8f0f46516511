/*
 * Checks how the program finds its folders and host settings. ResolvePaths builds the data,
 * settings and database paths from HOME, XDG_CONFIG_HOME and the documents line of user-dirs.dirs,
 * falling back to the program folder. HostConfig::Load reads velquist.ini and then lets
 * environment variables replace its values. ParseHttpTimeout and ServiceBaseUrl are checked with
 * small tables of inputs. EnvGuard brings back every variable a test changes, so no test's
 * environment leaks into the next.
 */
#include "core/paths.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <vector>

#include "core/host_config.h"
#include "temp_folder.h"

namespace velquist {
namespace {

using testing::TempFolder;

// Sets environment variables for one test and puts the old values back.
class EnvGuard {
  public:
    // Records the value the variable has just before this call, then sets it, or unsets it when
    // value is nullptr. Setting the same name twice records two entries.
    void set(const char* name, const char* value) {
        const char* old = std::getenv(name);
        // An absent variable is saved as nullopt, so the destructor unsets it again instead of
        // leaving it set to empty text.
        m_saved.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
        if (value)
            setenv(name, value, 1);
        else
            unsetenv(name);
    }
    // Restores in reverse order, so for a name set several times the value from before the first
    // set is written last and wins. Example: HOME is "/h", set to "A", then to "B"; saved are
    // ("HOME","/h") and ("HOME","A"); the reverse walk writes "A", then "/h".
    ~EnvGuard() {
        for (auto it = m_saved.rbegin(); it != m_saved.rend(); ++it) {
            if (it->second)
                setenv(it->first.c_str(), it->second->c_str(), 1);
            else
                unsetenv(it->first.c_str());
        }
    }

  private:
    // Pairs of variable name and earlier value, one per set call, in call order.
    std::vector<std::pair<std::string, std::optional<std::string>>> m_saved;
};

TEST(Paths, DataFolderFollowsDocumentsFolder) {
    TempFolder dir;
    EnvGuard env;
    env.set("HOME", dir.path().c_str());
    // With XDG_CONFIG_HOME unset, the user-dirs.dirs written below under HOME/.config is the one
    // that takes effect.
    env.set("XDG_CONFIG_HOME", nullptr);
    const AppPaths plain = ResolvePaths();
    EXPECT_EQ(plain.dataFolder, dir.path() + "/Documents/Velquist");
    EXPECT_EQ(plain.settingsPath, plain.dataFolder + "/RankSettings.ini");
    EXPECT_EQ(plain.databasePath, plain.dataFolder + "/database/main_360.db");

    // The file is written after the first ResolvePaths call, and the later call picks it up, with
    // $HOME in it expanded to the temporary folder.
    std::filesystem::create_directories(dir.file(".config"));
    std::ofstream(dir.file(".config/user-dirs.dirs")) << "XDG_DOCUMENTS_DIR=\"$HOME/Dokumente\"\n";
    EXPECT_EQ(ResolvePaths().dataFolder, dir.path() + "/Dokumente/Velquist");
}

// With HOME unset the data folder falls back to the program folder, and a folder passed to
// ResolvePaths replaces it, with the database path built below it.
TEST(Paths, NoHomeMeansProgramFolderAndOverrideWins) {
    EnvGuard env;
    env.set("HOME", nullptr);
    env.set("XDG_CONFIG_HOME", nullptr);
    const AppPaths paths = ResolvePaths();
    EXPECT_EQ(paths.dataFolder, paths.programFolder);
    EXPECT_EQ(ResolvePaths(std::string("/tmp/elsewhere")).databasePath,
              "/tmp/elsewhere/database/main_360.db");
}

// HOME unset or empty cannot anchor a documents line that uses $HOME, nor an empty line, so each
// such case falls back to the program folder. Only an absolute documents path is used as given.
TEST(Paths, NoHomeNeverMakesAFolderAtTheRoot) {
    TempFolder config;
    struct Case {
        const char* name;
        const char* home;      // nullptr: unset
        const char* userDirs;  // the XDG_DOCUMENTS_DIR line of user-dirs.dirs
        const char* expected;  // nullptr: the program folder
    };
    const Case cases[] = {
        {"unset home, documents under home", nullptr, "XDG_DOCUMENTS_DIR=\"$HOME/Documents\"",
         nullptr},
        {"empty home, documents under home", "", "XDG_DOCUMENTS_DIR=\"$HOME/Documents\"", nullptr},
        {"empty home, home as documents", "", "XDG_DOCUMENTS_DIR=\"$HOME\"", nullptr},
        {"empty home, no user-dirs line", "", "", nullptr},
        {"unset home, absolute documents folder", nullptr, "XDG_DOCUMENTS_DIR=\"/srv/docs\"",
         "/srv/docs/Velquist"},
    };
    for (const auto& c : cases) {
        // trunc replaces the previous case's line, so each case sees only its own documents line.
        std::ofstream(config.file("user-dirs.dirs"), std::ios::trunc) << c.userDirs << "\n";
        // The guard lives inside the loop, so HOME and XDG_CONFIG_HOME are restored before the
        // next case sets them.
        EnvGuard env;
        env.set("HOME", c.home);
        env.set("XDG_CONFIG_HOME", config.path().c_str());
        const AppPaths paths = ResolvePaths();
        EXPECT_EQ(paths.dataFolder, c.expected ? std::string(c.expected) : paths.programFolder)
            << c.name;
        // A data folder starting with "/Documents" would mean an empty $HOME had been expanded
        // into a folder at the root.
        EXPECT_EQ(paths.dataFolder.rfind("/Documents", 0), std::string::npos) << c.name;
    }
}

// Only plain decimal digits giving 1 to 3600 seconds are accepted. A sign, a trailing character or
// space, empty text, or a value too large for the integer type gives nullopt.
TEST(HostConfig, TimeoutIsAWholeNumberOfSecondsInRange) {
    struct Case {
        const char* text;
        std::optional<int> seconds;
    };
    const Case cases[] = {
        {"1", 1},
        {"120", 120},
        {"3600", 3600},
        {"0", std::nullopt},
        {"3601", std::nullopt},
        {"-5", std::nullopt},
        {"+5", std::nullopt},
        {"5abc", std::nullopt},
        {"5 ", std::nullopt},
        {"", std::nullopt},
        {"99999999999", std::nullopt},
        {"4294967301", std::nullopt},  // wraps to 5 in 32 bits
    };
    for (const auto& c : cases) EXPECT_EQ(ParseHttpTimeout(c.text), c.seconds) << c.text;
}

TEST(HostConfig, FileThenEnvironmentOverride) {
    TempFolder dir;
    EnvGuard env;
    // Clearing the override variables first means the file's values are what the first Load sees,
    // whatever the runner's environment holds.
    env.set("VELQUIST_SEARCH_HOST", nullptr);
    env.set("VELQUIST_HTTP_TIMEOUT", nullptr);
    std::ofstream(dir.file("velquist.ini")) << "[hosts]\nsearch_host=127.0.0.1:9443\n"
                                               "ua_host=127.0.0.1:9000\nhttp_timeout=5\n";
    HostConfig fromFile = HostConfig::Load(dir.path(), dir.path());
    EXPECT_EQ(fromFile.searchHost, "127.0.0.1:9443");
    EXPECT_EQ(fromFile.uaHost, "127.0.0.1:9000");
    EXPECT_EQ(fromFile.httpTimeoutSeconds, 5);
    // The file sets no search domain, so Load's default stays.
    EXPECT_EQ(fromFile.searchDomain, "so.com");

    env.set("VELQUIST_SEARCH_HOST", "127.0.0.1:1234");
    env.set("VELQUIST_HTTP_TIMEOUT", "junk");
    HostConfig fromEnv = HostConfig::Load(dir.path(), dir.path());
    EXPECT_EQ(fromEnv.searchHost, "127.0.0.1:1234");
    // An unusable timeout in the environment keeps the file's value of 5 rather than a default.
    EXPECT_EQ(fromEnv.httpTimeoutSeconds, 5);  // a non-number changes nothing
    // Each value is one that ParseHttpTimeout rejects, and each leaves the file's timeout in
    // place.
    for (const char* unusable : {"7abc", "99999999999", "0"}) {
        env.set("VELQUIST_HTTP_TIMEOUT", unusable);
        EXPECT_EQ(HostConfig::Load(dir.path(), dir.path()).httpTimeoutSeconds, 5) << unusable;
    }

    // The files of velquist.ini are found from where it lies; the environment's as given.
    std::filesystem::create_directories(dir.file("data"));
    std::ofstream(dir.file("data/velquist.ini"))
        << "[hosts]\nca_file=certs/demo-ca.pem\nupdate_key=/keys/update.pub\n";
    env.set("VELQUIST_CA_FILE", nullptr);
    env.set("VELQUIST_UPDATE_KEY", nullptr);
    const HostConfig files = HostConfig::Load(dir.path(), dir.file("data"));
    EXPECT_EQ(files.caFile, dir.file("data") + "/certs/demo-ca.pem");
    // An absolute path in the file is kept as written.
    EXPECT_EQ(files.updateKey, "/keys/update.pub");
    env.set("VELQUIST_CA_FILE", "/etc/velquist/ca.pem");
    // A CA file from the environment replaces the file's entry and is not joined to the ini's
    // folder.
    EXPECT_EQ(HostConfig::Load(dir.path(), dir.file("data")).caFile, "/etc/velquist/ca.pem");
    env.set("VELQUIST_CA_FILE", nullptr);

    EXPECT_EQ(ServiceBaseUrl("127.0.0.1:9000"), "http://127.0.0.1:9000");
    EXPECT_EQ(ServiceBaseUrl("https://x.test"), "https://x.test");
    EXPECT_EQ(ServiceBaseUrl("https://x.test//"), "https://x.test");
    EXPECT_EQ(ServiceBaseUrl("127.0.0.1:9000/"), "http://127.0.0.1:9000");
}

}  // namespace
}  // namespace velquist
