// The whole update with the real programs on loopback: 1.0.2.3 published (and signed) on the
// service, the program at 1.0.2.2 finds and downloads it and checks its signature against the
// service's public key (update_key), Tallowin checks it again, installs it and starts the new
// Morvane. The package's Morvane is a small script that notes its start and its version.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "../server/service_process.h"
#include "core/database.h"
#include "package_builder.h"
#include "program_runner.h"
#include "services/update_package.h"
#include "temp_folder.h"

namespace velquist::updater {
namespace {

using namespace std::chrono_literals;
using velquist::testing::PackageBuilder;
using velquist::testing::ProgramRun;
using velquist::testing::ReadWhole;
using velquist::testing::RunServiceCommand;
using velquist::testing::ServiceProcess;
using velquist::testing::TempFolder;
using velquist::testing::WaitForText;
namespace fs = std::filesystem;

constexpr const char* kNewMorvane =
    "#!/bin/sh\n"
    "echo \"Morvane 1.0.2.3 started: $*\" >> \"$(dirname \"$0\")/started.txt\"\n";

std::string Built(const std::string& path) { return std::string(VELQUIST_BINARY_DIR) + path; }

// A program folder of the test's own with copies of the built programs: each program finds its
// folder from its own file, so a link would lead back into the build.
void CopyPrograms(const std::string& folder, const std::vector<std::string>& programs) {
    for (const std::string& program : programs)
        fs::copy_file(Built(program), folder + program.substr(program.rfind('/')),
                      fs::copy_options::overwrite_existing);
}

bool Has(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// Headless: Tallowin's messages go to stderr, and the window system is offscreen.
const std::vector<std::pair<std::string, std::optional<std::string>>> kHeadless = {
    {"DISPLAY", std::nullopt},
    {"WAYLAND_DISPLAY", std::nullopt},
    {"QT_QPA_PLATFORM", "offscreen"},
};

// The service with 1.0.2.3 published: a new Morvane, a new skin image, a folder, an empty file,
// and a database file the user's must not be replaced by.
class UpdateEndToEnd : public ::testing::Test {
  protected:
    void SetUp() override {
        const std::string package = m_root.file("Velquist_1.0.2.3.zip");
        ASSERT_TRUE(PackageBuilder()
                        .file("Morvane", kNewMorvane, 0755)
                        .file("skin/new.png", "new image")
                        .folder("plugins/")
                        .file("plugins.cfg", "")
                        .file("database/main_360.db", "the packer's empty database")
                        .write(package));
        const auto published =
            RunServiceCommand(m_root.path(), {"--data", m_root.file("service"), "publish",
                                              "1.0.2.3", package, "--appname", "Zanquil"});
        ASSERT_EQ(published.exitCode, 0) << published.err;
        // What an intruder would rather have installed.
        ASSERT_TRUE(
            PackageBuilder()
                .file("Morvane", "#!/bin/sh\necho evil > \"$(dirname \"$0\")/evil.txt\"\n", 0755)
                .file("evil.txt", "installed")
                .write(m_root.file("evil.zip")));
        m_service = std::make_unique<ServiceProcess>(m_root.file("service"), m_root.path(), 90);
        ASSERT_TRUE(m_service->started()) << m_service->log();
    }

    std::string file(const std::string& name) const { return m_root.file(name); }
    // What the programs are told to trust: the public half of the key the service signed with.
    std::string trustedKey() const { return m_root.file("service/update-signing.pub"); }

    TempFolder m_root;
    std::unique_ptr<ServiceProcess> m_service;
};

TEST_F(UpdateEndToEnd, CommandLineDownloadThenTallowinInstallsAndStartsTheNewVersion) {
    // No documents folder: the data folder is the program folder, database and all.
    const std::string program = file("program");
    fs::create_directories(program);
    std::ofstream(program + "/Morvane") << "#!/bin/sh\necho old\n";
    ProgramRun sites{Built("/cli/velquist"),
                     {"--data-dir", program, "sites", "add", "www.example.com"},
                     program};
    ASSERT_EQ(sites.run("sites").exitCode, 0) << sites.err;

    ProgramRun update{
        Built("/cli/velquist"),
        {"--data-dir", program, "update"},
        program,
        {{"VELQUIST_DOWNLOAD_HOST", m_service->host()}, {"VELQUIST_UPDATE_KEY", trustedKey()}}};
    update.run("update");
    ASSERT_EQ(update.exitCode, 0) << update.err;
    EXPECT_TRUE(fs::exists(program + "/download/Velquist_1.0.2.3.zip.sig"));
    EXPECT_TRUE(Has(update.err, "已下载 100%")) << update.err;
    EXPECT_TRUE(Has(update.err, "start Tallowin")) << update.err;
    EXPECT_TRUE(Has(update.out, "downloaded")) << update.out;
    const std::string downloaded = program + "/download/Velquist_1.0.2.3.zip";
    EXPECT_EQ(ReadWhole(program + "/update.txt"), downloaded);
    const std::string database = program + "/database/main_360.db";
    EXPECT_EQ(RecordedAppVersion(database), "1.0.2.3");
    const std::string databaseBefore = ReadWhole(database);

    // Started from another folder, it installs into its own.
    CopyPrograms(program, {"/app/Tallowin"});
    fs::create_directories(file("elsewhere"));
    auto environment = kHeadless;
    environment.emplace_back("VELQUIST_UPDATE_KEY", trustedKey());
    ProgramRun tallowin{
        program + "/Tallowin", {"--data-dir", program}, file("elsewhere"), environment};
    tallowin.run("tallowin");
    EXPECT_EQ(tallowin.exitCode, 0) << tallowin.err;
    ASSERT_TRUE(WaitForText(program + "/started.txt", "Morvane 1.0.2.3 started", 20s))
        << tallowin.err;
    EXPECT_TRUE(Has(ReadWhole(program + "/started.txt"), "--data-dir " + program));
    EXPECT_EQ(ReadWhole(program + "/skin/new.png"), "new image");
    EXPECT_TRUE(fs::is_directory(program + "/plugins"));
    EXPECT_TRUE(fs::is_regular_file(program + "/plugins.cfg"));
    EXPECT_TRUE(ReadWhole(database) == databaseBefore) << "the user's database was replaced";
    ProgramRun list{Built("/cli/velquist"), {"--data-dir", program, "sites", "list"}, program};
    EXPECT_TRUE(Has(list.run("list").out, "www.example.com")) << list.out << list.err;
    EXPECT_FALSE(fs::exists(program + "/update.txt"));
    EXPECT_FALSE(fs::exists(downloaded));
    EXPECT_FALSE(fs::exists(downloaded + ".sig"));
    EXPECT_TRUE(fs::is_empty(program + "/download/temp"));
}

// A package whose bytes differ from what the service signed, or one signed with a key the
// program does not trust, is deleted after the download: no update.txt, no version noted.
TEST_F(UpdateEndToEnd, TheCommandLineRefusesAPackageThatFailsItsSignature) {
    const std::string published = file("service/packages/Velquist_1.0.2.3.zip");
    const std::string publishedBytes = ReadWhole(published);
    struct Case {
        const char* name;
        bool changeOnService;  // the package replaced on the service after publishing
        bool trustDemoKey;     // else nothing is set and only the vendor's key is trusted
    };
    const Case cases[] = {
        {"bytes changed on the service after publishing", true, true},
        {"signed with a key the program does not trust", false, false},
    };
    for (const Case& c : cases) {
        std::ofstream(published, std::ios::binary | std::ios::trunc)
            << (c.changeOnService ? ReadWhole(file("evil.zip")) : publishedBytes);
        const std::string program =
            file(std::string("refusing-") + (c.changeOnService ? "a" : "b"));
        fs::create_directories(program);
        ProgramRun::Environment environment = {{"VELQUIST_DOWNLOAD_HOST", m_service->host()},
                                               {"VELQUIST_UPDATE_KEY", std::nullopt}};
        if (c.trustDemoKey) environment.back().second = trustedKey();
        ProgramRun update{
            Built("/cli/velquist"), {"--data-dir", program, "update"}, program, environment};
        update.run("update");
        EXPECT_EQ(update.exitCode, 1) << c.name << update.out << update.err;
        EXPECT_TRUE(Has(update.err, "升级包签名校验失败，已放弃本次升级")) << c.name << update.err;
        EXPECT_FALSE(Has(update.out, "downloaded")) << c.name << update.out;
        EXPECT_FALSE(fs::exists(program + "/update.txt")) << c.name;
        EXPECT_TRUE(fs::is_empty(program + "/download")) << c.name;
        EXPECT_EQ(RecordedAppVersion(program + "/database/main_360.db"), "") << c.name;
    }
}

// Tallowin checks again before it unpacks: a package swapped on disk after the program's check
// is removed with its note and update.txt, the user is told, and the old Morvane comes back.
TEST_F(UpdateEndToEnd, TallowinRefusesAPackageSwappedOnDiskAfterTheDownload) {
    const std::string program = file("program");
    fs::create_directories(program);
    const char* oldMorvane =
        "#!/bin/sh\necho \"old Morvane started\" >> \"$(dirname \"$0\")/started.txt\"\n";
    std::ofstream(program + "/Morvane") << oldMorvane;
    fs::permissions(program + "/Morvane", fs::perms(0755));
    std::ofstream(program + "/velquist.ini") << "[hosts]\ndownload_host = " << m_service->host()
                                             << "\nupdate_key = " << trustedKey() << "\n";
    ProgramRun update{Built("/cli/velquist"), {"--data-dir", program, "update"}, program};
    update.run("update");
    ASSERT_EQ(update.exitCode, 0) << update.err;
    const std::string downloaded = program + "/download/Velquist_1.0.2.3.zip";
    ASSERT_TRUE(fs::exists(downloaded + ".sig"));

    fs::copy_file(file("evil.zip"), downloaded, fs::copy_options::overwrite_existing);
    CopyPrograms(program, {"/app/Tallowin"});
    ProgramRun tallowin{program + "/Tallowin", {"--data-dir", program}, program, kHeadless};
    tallowin.run("tallowin");
    EXPECT_EQ(tallowin.exitCode, 1) << tallowin.err;
    EXPECT_TRUE(Has(tallowin.err, "升级包签名校验失败，已放弃本次升级")) << tallowin.err;
    ASSERT_TRUE(WaitForText(program + "/started.txt", "old Morvane started", 20s)) << tallowin.err;
    EXPECT_EQ(ReadWhole(program + "/Morvane"), oldMorvane);
    EXPECT_FALSE(fs::exists(program + "/evil.txt"));
    EXPECT_FALSE(fs::exists(downloaded));
    EXPECT_FALSE(fs::exists(downloaded + ".sig"));
    EXPECT_FALSE(fs::exists(program + "/update.txt"));
}

TEST_F(UpdateEndToEnd, InAFolderThePackageManagerOwnsNothingIsDownloadedAndTheUserIsToldWhy) {
    struct Case {
        const char* name;
        bool marker;    // the package's own marker beside the programs
        bool readOnly;  // no write bit on the folder (root included)
    };
    const Case cases[] = {{"marked by the package", true, false},
                          {"read-only folder", false, true}};
    for (const Case& c : cases) {
        const std::string program = file(std::string("system-") + (c.marker ? "marked" : "ro"));
        const std::string data = program + "-data";
        fs::create_directories(program);
        // velquist runs "update" from its library of commands, which it loads from its folder.
        CopyPrograms(program, {"/cli/velquist", "/cli/velquist-commands.so"});
        if (c.marker) std::ofstream(program + "/" + kPackagedMarkerName) << "debian\n";
        if (c.readOnly) fs::permissions(program, fs::perms(0555));
        ProgramRun update{program + "/velquist",
                          {"--data-dir", data, "update"},
                          data,
                          {{"VELQUIST_DOWNLOAD_HOST", m_service->host()}}};
        fs::create_directories(data);
        update.run("update");
        fs::permissions(program, fs::perms(0755));
        EXPECT_EQ(update.exitCode, 0) << c.name << update.err;
        EXPECT_TRUE(Has(update.out, "available")) << c.name << update.out;
        EXPECT_TRUE(Has(update.err, "发现新版本 1.0.2.3")) << c.name << update.err;
        EXPECT_TRUE(Has(update.err, "软件包管理器")) << c.name << update.err;
        EXPECT_FALSE(fs::exists(data + "/download")) << c.name;
        EXPECT_FALSE(fs::exists(data + "/update.txt")) << c.name;
    }
}

TEST_F(UpdateEndToEnd, MorvaneDownloadsAtStartThenHandsOverAndTallowinStartsTheNewMorvane) {
    const std::string program = file("program");
    const std::string data = file("data");
    fs::create_directories(program);
    fs::create_directories(data);
    CopyPrograms(program, {"/app/Morvane", "/app/Tallowin"});
    std::ofstream(data + "/velquist.ini") << "[hosts]\ndownload_host = " << m_service->host()
                                          << "\nupdate_key = " << trustedKey() << "\n";
    std::ofstream(program + "/Tallowin.utmp") << "leftover of an earlier update";

    // Started from another folder: the update goes to Morvane's own folder all the same.
    ProgramRun morvane{program + "/Morvane", {"--data-dir", data}, data, kHeadless};
    morvane.run("morvane");
    // It ends by itself: with an update waiting the window never opens.
    ASSERT_EQ(morvane.exitCode, 0) << morvane.err;
    EXPECT_FALSE(fs::exists(program + "/Tallowin.utmp"));
    EXPECT_EQ(RecordedAppVersion(data + "/database/main_360.db"), "1.0.2.3");

    ASSERT_TRUE(WaitForText(program + "/started.txt", "Morvane 1.0.2.3 started", 30s))
        << ReadWhole(data + "/update.txt");
    EXPECT_TRUE(Has(ReadWhole(program + "/started.txt"), "--data-dir " + data));
    EXPECT_EQ(ReadWhole(program + "/Morvane"), kNewMorvane);
    EXPECT_EQ(ReadWhole(program + "/skin/new.png"), "new image");
    EXPECT_FALSE(fs::exists(data + "/update.txt"));
    EXPECT_FALSE(fs::exists(data + "/download/Velquist_1.0.2.3.zip"));
}

}  // namespace
}  // namespace velquist::updater
