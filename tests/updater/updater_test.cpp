// One run of the updater, in-process: the hand-off markers, the wait for Morvane, the install,
// what it leaves behind, and the restart.

#include "updater/updater.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "../services/update_test_keys.h"
#include "package_builder.h"
#include "recording_notifier.h"
#include "services/update_package.h"
#include "services/update_signature.h"
#include "temp_folder.h"

namespace velquist::updater {
namespace {

using namespace std::chrono_literals;
using velquist::testing::PackageBuilder;
using velquist::testing::RecordingNotifier;
using velquist::testing::TempFolder;
using velquist::testing::TestSigningKey;
namespace fs = std::filesystem;

// Whole-file read as bytes; a missing file reads as "".
std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Makes the parent folders, then writes the bytes; empty text makes an empty file.
void Write(const std::string& path, const std::string& text) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

// A program folder with an installed Morvane and the user's database, a data folder, and hooks
// that record instead of sleeping and starting programs.
class UpdaterTest : public ::testing::Test {
  protected:
    // m_keys is declared before m_key and m_otherKey, so its folder exists by the time both keys
    // are made in it. Changing that order would hand the keys an unbuilt TempFolder. The second
    // key uses its own file name, "other.pub", so the two public halves differ.
    UpdaterTest() : m_key(m_keys.path()), m_otherKey(m_keys.path(), "other.pub") {
        Write(program("Morvane"), "old program");
        Write(program("skin/button.png"), "old image");
        Write(program("main_360.db"), "the user's database");
        settings.programFolder = m_program.path();
        settings.dataFolder = m_data.path();
        // The restarted Morvane gets this value after "--data-dir", as the start-argument check in
        // the first test expects.
        settings.dataFolderArgument = m_data.path();
        // Only m_key's public half is trusted, so anything signed with m_otherKey must fail the
        // check.
        settings.updateKeyPath = m_key.publicPath;
        hooks.notifier = &notifier;
        hooks.log = &log;
        // Pauses are added up instead of taken. A run with nothing to install adds 1000ms during
        // the check for Morvane; a full install adds 1500ms more; clean-up mode adds nothing.
        hooks.sleep = [this](std::chrono::milliseconds pause) { slept += pause; };
        // A post-decrement: with runningChecks = 3 the answers are true, true, true, then false
        // from then on, while the counter keeps going below zero. The default 0 reports Morvane as
        // closed at the first check.
        hooks.programRunning = [this] { return runningChecks-- > 0; };
        // Records the path and only the latest argument list, and reports the start as successful.
        hooks.startProgram = [this](const std::string& path, const std::vector<std::string>& args) {
            started.push_back(path);
            startArguments = args;
            return true;
        };
    }

    std::string program(const std::string& name) const { return m_program.file(name); }
    std::string data(const std::string& name) const { return m_data.file(name); }

    // The package in the download folder, the note of its signature beside it and
    // "update.txt" naming it, as the program leaves them after its own check.
    std::string offer(const PackageBuilder& package) {
        // A fixed name inside the data folder's download folder. The updater deletes a package
        // afterwards only from this folder, as the test further down shows.
        const std::string path = data("download/Velquist_1.0.2.3.zip");
        fs::create_directories(data("download"));
        EXPECT_TRUE(package.write(path));
        // Writes package.sig the way the program does after its own check, so the updater's second
        // check passes unless a test spoils something.
        sign(path);
        EXPECT_TRUE(WriteUpdateMarker(m_data.path(), path));
        return path;
    }

    void sign(const std::string& package) {
        EXPECT_TRUE(
            WriteSignatureNote(package + ".sig", m_key.sign(package, "1.0.2.3", "Zanquil")));
    }

    // Reads settings and hooks as they are at the moment of the call, so a test can change either
    // between runs.
    UpdaterOutcome run() { return RunUpdater(settings, hooks); }

    TempFolder m_program;
    TempFolder m_data;
    TempFolder m_keys;
    TestSigningKey m_key;
    TestSigningKey m_otherKey;

  public:
    UpdaterSettings settings;
    UpdaterHooks hooks;
    RecordingNotifier notifier;
    std::ostringstream log;
    std::chrono::milliseconds slept{0};
    int runningChecks = 0;
    std::vector<std::string> started;
    std::vector<std::string> startArguments;
};

TEST_F(UpdaterTest, InstallsThePackageCleansUpAndStartsMorvane) {
    const std::string package = offer(PackageBuilder()
                                          .file("Morvane", "new program", 0755)
                                          .file("skin/button.png", "new image")
                                          .file("main_360.db", "empty database of the packer")
                                          .folder("plugins/")
                                          .file("plugins.cfg", ""));
    // A stale file in download/temp must not reach the program folder. The folder is emptied, but
    // it is kept.
    Write(data("download/temp/stale.txt"), "left by an earlier run");

    EXPECT_EQ(run(), UpdaterOutcome::Installed);
    EXPECT_EQ(ReadFile(program("Morvane")), "new program");
    EXPECT_EQ(ReadFile(program("skin/button.png")), "new image");
    EXPECT_EQ(ReadFile(program("main_360.db")), "the user's database");
    EXPECT_TRUE(fs::is_directory(program("plugins")));
    EXPECT_TRUE(fs::is_regular_file(program("plugins.cfg")));
    EXPECT_EQ(fs::file_size(program("plugins.cfg")), 0u);
    EXPECT_FALSE(fs::exists(program("stale.txt")));
    EXPECT_TRUE(fs::is_directory(data("download/temp")));
    EXPECT_TRUE(fs::is_empty(data("download/temp")));
    EXPECT_FALSE(fs::exists(package));
    EXPECT_FALSE(fs::exists(package + ".sig"));
    EXPECT_FALSE(fs::exists(data("update.txt")));
    EXPECT_FALSE(fs::exists(data("del.txt")));
    EXPECT_EQ(started, std::vector<std::string>{program("Morvane")});
    // Morvane is restarted with the same data folder it was given.
    EXPECT_EQ(startArguments, (std::vector<std::string>{"--data-dir", m_data.path()}));
    EXPECT_TRUE(notifier.messages.empty());
    // 1000ms while checking for Morvane, plus 1500ms added by the install.
    EXPECT_EQ(slept, 1000ms + 1500ms);
    // The updating text also goes to the log hook, which keeps it readable when no window is
    // shown.
    EXPECT_NE(log.str().find(kUpdatingText), std::string::npos);
}

TEST_F(UpdaterTest, WaitsForMorvaneToCloseThenGivesUpWithTheMessage) {
    offer(PackageBuilder().file("Morvane", "new program"));
    // With three "running" answers, Morvane closes while the updater is still waiting, and the
    // install goes ahead.
    runningChecks = 3;  // closes while the updater waits
    EXPECT_EQ(run(), UpdaterOutcome::Installed);
    EXPECT_EQ(ReadFile(program("Morvane")), "new program");

    offer(PackageBuilder().file("Morvane", "newer program"));
    started.clear();
    // 1000 answers outlast the updater's wait, so it gives up without touching the files.
    runningChecks = 1000;  // never closes
    EXPECT_EQ(run(), UpdaterOutcome::ProgramRunning);
    EXPECT_EQ(notifier.messages, std::vector<std::string>{kProgramRunningMessage});
    EXPECT_EQ(ReadFile(program("Morvane")), "new program");
    // update.txt is kept, so the same package is offered again on a later run.
    EXPECT_TRUE(fs::exists(data("update.txt")));
    EXPECT_TRUE(started.empty());
    EXPECT_EQ(ExitCode(UpdaterOutcome::ProgramRunning), 1);
}

TEST_F(UpdaterTest, ARefusedPackageLeavesTheProgramAsItWas) {
    // Three ways out of the program folder: a ".." path, a symlink entry, and an absolute path.
    // Each one makes the whole package refused.
    const PackageBuilder refused[] = {
        PackageBuilder().file("Morvane", "new program").file("../escape", "x"),
        PackageBuilder().file("Morvane", "new program").link("skin", "/tmp"),
        PackageBuilder().file("Morvane", "new program").file("/etc/velquist-evil", "x"),
    };
    for (const PackageBuilder& package : refused) {
        started.clear();
        notifier.messages.clear();
        const std::string path = offer(package);
        EXPECT_EQ(run(), UpdaterOutcome::PackageRefused);
        EXPECT_EQ(ReadFile(program("Morvane")), "old program");
        EXPECT_EQ(ReadFile(program("skin/button.png")), "old image");
        // Nothing may be written outside the program folder, even for an entry that comes before
        // the bad one.
        EXPECT_FALSE(fs::exists(m_program.path() + "/../escape"));
        EXPECT_EQ(notifier.messages, std::vector<std::string>{kPackageRefusedMessage});
        // Not offered again, and the old program comes back.
        EXPECT_FALSE(fs::exists(path));
        EXPECT_FALSE(fs::exists(data("update.txt")));
        EXPECT_TRUE(fs::is_empty(data("download/temp")));
        // The refused package and its marker are removed, and the old Morvane is started again.
        EXPECT_EQ(started, std::vector<std::string>{program("Morvane")});
    }
}

TEST_F(UpdaterTest, ADamagedPackageCopiesNothing) {
    const std::string package = offer(PackageBuilder()
                                          .file("Morvane", "new program")
                                          .file("skin/button.png", "NEW-IMAGE-WITH-A-BAD-BYTE"));
    // The bytes are changed inside the written zip, and only then is the package signed (next
    // line). The signature check therefore passes, and the damage is found only while unpacking.
    ASSERT_TRUE(velquist::testing::SpoilBytes(package, "BAD-BYTE", "BAD-BYTX"));
    sign(package);  // damaged before it was signed, so only the unpacking finds it
    EXPECT_EQ(run(), UpdaterOutcome::PackageRefused);
    // The first entry unpacked fine, but nothing reaches the program folder.
    EXPECT_EQ(ReadFile(program("Morvane")), "old program");
    EXPECT_EQ(ReadFile(program("skin/button.png")), "old image");
}

TEST_F(UpdaterTest, MarkersDecideWhatARunDoes) {
    // Clean-up mode: no waiting, no install, no start.
    Write(data("del.txt"), "");
    Write(program("Tallowin.utmp"), "old updater");
    offer(PackageBuilder().file("Morvane", "new program"));
    EXPECT_EQ(run(), UpdaterOutcome::CleanedUp);
    EXPECT_FALSE(fs::exists(program("Tallowin.utmp")));
    EXPECT_FALSE(fs::exists(data("del.txt")));
    EXPECT_TRUE(fs::exists(data("update.txt")));
    EXPECT_EQ(slept, 0ms);
    EXPECT_TRUE(started.empty());

    // Nothing waiting: ends after the check for Morvane.
    fs::remove(data("update.txt"));
    // slept was 0 before, so these 1000ms all come from this run's check for Morvane.
    EXPECT_EQ(run(), UpdaterOutcome::NothingToInstall);
    EXPECT_EQ(slept, 1000ms);
    EXPECT_TRUE(started.empty());

    // An empty marker would keep Morvane from opening its window on every start.
    Write(data("update.txt"), "");
    EXPECT_EQ(run(), UpdaterOutcome::NothingToInstall);
    EXPECT_FALSE(fs::exists(data("update.txt")));
    EXPECT_EQ(started, std::vector<std::string>{program("Morvane")});
}

// The window that says an update is being installed stands while the files change, and the
// refusal message comes after it has gone.
TEST_F(UpdaterTest, TheInstallRunsWhileTheUpdatingWindowIsShown) {
    std::vector<std::string> seen;
    // Stands in for the window. It notes Morvane's content before and after the install it wraps,
    // and how many messages have been shown by the time it closes.
    hooks.whileInstalling = [&](const std::function<void()>& install) {
        seen.push_back("window up, Morvane: " + ReadFile(program("Morvane")));
        install();
        seen.push_back("window down, Morvane: " + ReadFile(program("Morvane")) +
                       ", messages: " + std::to_string(notifier.messages.size()));
    };
    offer(PackageBuilder().file("Morvane", "new program"));
    EXPECT_EQ(run(), UpdaterOutcome::Installed);
    EXPECT_EQ(seen, (std::vector<std::string>{"window up, Morvane: old program",
                                              "window down, Morvane: new program, messages: 0"}));

    seen.clear();
    offer(PackageBuilder().file("Morvane", "newer program").file("../escape", "x"));
    EXPECT_EQ(run(), UpdaterOutcome::PackageRefused);
    // A refused package leaves Morvane unchanged. No message has been shown while the window
    // stands; the refusal message is counted only after the hook returns.
    EXPECT_EQ(seen, (std::vector<std::string>{"window up, Morvane: new program",
                                              "window down, Morvane: new program, messages: 0"}));
    EXPECT_EQ(notifier.messages, std::vector<std::string>{kPackageRefusedMessage});
}

// A marker may name a package outside the download folder. It is installed, but the package and
// its note stay where they are, and only update.txt is removed.
TEST_F(UpdaterTest, OnlyAPackageInTheDownloadFolderIsDeleted) {
    TempFolder elsewhere;
    const std::string package = elsewhere.file("my-update.zip");
    ASSERT_TRUE(PackageBuilder().file("Morvane", "new program").write(package));
    sign(package);
    ASSERT_TRUE(WriteUpdateMarker(m_data.path(), package));
    EXPECT_EQ(run(), UpdaterOutcome::Installed);
    EXPECT_EQ(ReadFile(program("Morvane")), "new program");
    EXPECT_TRUE(fs::exists(package));
    EXPECT_TRUE(fs::exists(package + ".sig"));
    EXPECT_FALSE(fs::exists(data("update.txt")));
}

// The program checked the package after its download; Tallowin checks it again before it
// unpacks anything, so a package or note changed on disk meanwhile is never installed.
TEST_F(UpdaterTest, APackageThatFailsItsSignatureIsRemovedUnopened) {
    struct Case {
        const char* name;
        std::function<void(const std::string& package)> spoil;
    };
    // Dereferences the note it reads, so it needs a readable package.sig; offer() has just written
    // one.
    const auto note = [](const std::string& package) {
        return *ReadSignatureNote(package + ".sig");
    };
    const Case cases[] = {
        {"no note", [](const std::string& package) { fs::remove(package + ".sig"); }},
        {"a signature of other bytes",
         [&](const std::string& package) {
             const std::string other = m_keys.file("other.zip");
             ASSERT_TRUE(PackageBuilder().file("Morvane", "other program").write(other));
             auto spoiled = m_key.sign(other, "1.0.2.3", "Zanquil");
             ASSERT_TRUE(WriteSignatureNote(package + ".sig", spoiled));
         }},
        {"the package swapped on disk",
         [](const std::string& package) {
             ASSERT_TRUE(PackageBuilder().file("Morvane", "swapped program").write(package));
         }},
        {"the package changed in place",
         [](const std::string& package) {
             ASSERT_TRUE(velquist::testing::SpoilBytes(package, "new program", "bad program"));
         }},
        {"signed with another key",
         [&](const std::string& package) {
             ASSERT_TRUE(WriteSignatureNote(package + ".sig",
                                            m_otherKey.sign(package, "1.0.2.3", "Zanquil")));
         }},
        {"a note for another version",
         [&](const std::string& package) {
             auto changed = note(package);
             changed.version = "1.0.2.4";
             ASSERT_TRUE(WriteSignatureNote(package + ".sig", changed));
         }},
        {"a broken note",
         [](const std::string& package) { Write(package + ".sig", "{\"signature\":"); }},
        {"the trusted key file is missing",
         [&](const std::string&) { settings.updateKeyPath = m_keys.file("missing.pub"); }},
    };
    // The key path is reset on every round, because the last case points it at a missing file.
    for (const Case& c : cases) {
        settings.updateKeyPath = m_key.publicPath;
        started.clear();
        notifier.messages.clear();
        const std::string package = offer(PackageBuilder().file("Morvane", "new program"));
        c.spoil(package);
        bool windowShown = false;
        // Records whether the window stage was reached. A failed signature must be caught before
        // it.
        hooks.whileInstalling = [&](const std::function<void()>& install) {
            windowShown = true;
            install();
        };
        EXPECT_EQ(run(), UpdaterOutcome::SignatureRefused) << c.name;
        EXPECT_EQ(ReadFile(program("Morvane")), "old program") << c.name;
        EXPECT_FALSE(windowShown) << c.name;
        EXPECT_EQ(notifier.messages, std::vector<std::string>{kUpdateSignatureRefused}) << c.name;
        EXPECT_FALSE(fs::exists(package)) << c.name;
        EXPECT_FALSE(fs::exists(package + ".sig")) << c.name;
        EXPECT_FALSE(fs::exists(data("update.txt"))) << c.name;
        // The check runs before anything is unpacked, so download/temp may never have been made.
        // Absent and empty are both accepted.
        EXPECT_TRUE(!fs::exists(data("download/temp")) || fs::is_empty(data("download/temp")))
            << c.name;
        // The old program comes back; the refused package is never offered again.
        EXPECT_EQ(started, std::vector<std::string>{program("Morvane")}) << c.name;
    }
    // A refused signature ends with exit code 1.
    EXPECT_EQ(ExitCode(UpdaterOutcome::SignatureRefused), 1);
}

// What is unpacked is the file that was checked, even when another is renamed over its path
// between the check and the unpacking.
TEST_F(UpdaterTest, TheCheckedFileIsTheOneUnpacked) {
    const std::string package = offer(PackageBuilder().file("Morvane", "new program"));
    const std::string swapped = m_keys.file("swapped.zip");
    ASSERT_TRUE(PackageBuilder().file("Morvane", "swapped program").write(swapped));
    // Renames another package over the checked path after the check and before the unpacking. The
    // test expects the checked content, "new program", to be installed all the same.
    hooks.whileInstalling = [&](const std::function<void()>& install) {
        fs::rename(swapped, package);
        install();
    };
    EXPECT_EQ(run(), UpdaterOutcome::Installed);
    EXPECT_EQ(ReadFile(program("Morvane")), "new program");
}

}  // namespace
}  // namespace velquist::updater
