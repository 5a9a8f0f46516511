// The update check, the version note in `app`, the hand-off markers and the download flow
// that ties them together.

#include "services/update_check.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "closed_port.h"
#include "core/database.h"
#include "core/schema.h"
#include "recording_notifier.h"
#include "scripted_server.h"
#include "services/update_package.h"
#include "temp_folder.h"
#include "update_test_keys.h"
#include "update_test_server.h"

namespace velquist {
namespace {

using testing::OkAnswer;
using testing::RawHttpServer;
using testing::ScriptedServer;
using testing::TempFolder;
using Outcome = UpdateCheckResult::Outcome;
namespace fs = std::filesystem;

// A missing file makes the stream fail, so the iterator range is empty and the result is an empty
// string.
std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// A data folder with the program's database.
class DataFolder {
  public:
    // paths is built from m_folder.path(). Members are initialised in declaration order, so
    // m_folder must stay declared above paths for the folder to exist first.
    DataFolder() : paths(PathsForDataFolder(m_folder.path())) {
        testing::RecordingNotifier notifier;
        EXPECT_TRUE(PrepareDatabase(paths.dataFolder, paths.databaseFolder, paths.databasePath,
                                    notifier));
    }
    std::string file(const std::string& name) const { return m_folder.file(name); }

  private:
    TempFolder m_folder;

  public:
    AppPaths paths;
};

TEST(UpdateCheck, AsksTheDownloadServiceWithTheVersionAndReadsItsAnswer) {
    std::string answer = "404";
    ScriptedServer server([&answer](const httplib::Request&) { return answer; });
    HostConfig hosts;
    hosts.downloadHost = server.host();

    EXPECT_EQ(CheckForUpdate(hosts, "1.0.2.2").outcome, Outcome::UpToDate);
    ASSERT_EQ(server.seen().size(), 1u);
    EXPECT_EQ(server.seen()[0].method, "GET");
    EXPECT_EQ(server.seen()[0].target, "/control/dl.php?appid=13&appversion=1.0.2.2&ischeck=1");

    answer = R"({"status":"0","appname":"Zanquil","newversion":"1.0.2.3",)"
             R"("updateurl":"/download/Velquist_1.0.2.3.zip","signature":"c2ln"})";
    const UpdateCheckResult offered = CheckForUpdate(hosts, "1.0.2.2");
    ASSERT_EQ(offered.outcome, Outcome::Available);
    EXPECT_EQ(offered.offer.signature, "c2ln");
    EXPECT_EQ(offered.offer.appName, "Zanquil");
    EXPECT_EQ(offered.offer.newVersion, "1.0.2.3");
    EXPECT_EQ(offered.offer.updateUrl,
              "http://" + server.host() + "/download/Velquist_1.0.2.3.zip");

    hosts.downloadHost = "127.0.0.1:" + std::to_string(testing::ClosedPort());
    EXPECT_EQ(CheckForUpdate(hosts, "1.0.2.2").outcome, Outcome::Unreachable);
}

TEST(UpdateCheck, AnswerForms) {
    struct Case {
        const char* answer;
        Outcome outcome;
        const char* url;
    };
    const Case cases[] = {
        {"404", Outcome::UpToDate, ""},
        {R"({"status":"1","updateurl":"http://h/a.zip"})", Outcome::UpToDate, ""},
        {R"({"status":"0","appname":"A","newversion":"2","updateurl":"http://h/a.zip"})",
         Outcome::Available, "http://h/a.zip"},
        {R"({"status":"0","updateurl":"/a.zip"})", Outcome::Available, "http://base/a.zip"},
        {R"({"status":"0","appname":"A"})", Outcome::Unreadable, ""},
        {R"({"status":0,"updateurl":"http://h/a.zip"})", Outcome::UpToDate, ""},
        {"<html>server error</html>", Outcome::Unreadable, ""},
        {R"(["status"])", Outcome::Unreadable, ""},
        {R"({"status":"0",)", Outcome::Unreadable, ""},
        {"", Outcome::Unreadable, ""},
    };
    for (const Case& c : cases) {
        const UpdateCheckResult result = ParseUpdateAnswer(c.answer, "http://base");
        EXPECT_EQ(result.outcome, c.outcome) << c.answer;
        EXPECT_EQ(result.offer.updateUrl, c.url) << c.answer;
    }
}

// The flag is 1 while the marker file is absent and 0 once it exists, even empty; UpdateCheckUrl
// puts the flag into the query as ischeck.
TEST(UpdateCheck, TheCheckFlagIsZeroOnlyWhenTheMarkerExists) {
    TempFolder folder;
    EXPECT_EQ(UpdateCheckFlag(folder.file("Velquist.txt")), 1);
    std::ofstream(folder.file("Velquist.txt")) << "";
    EXPECT_EQ(UpdateCheckFlag(folder.file("Velquist.txt")), 0);
    HostConfig hosts;
    hosts.downloadHost = "dl.example.com:8080";
    EXPECT_EQ(UpdateCheckUrl(hosts, "1.0.2.2", 0),
              "http://dl.example.com:8080/control/dl.php?appid=13&appversion=1.0.2.2&ischeck=0");
}

TEST(Versions, CompareByNumberPartByPart) {
    struct Case {
        const char* a;
        const char* b;
        std::optional<int> order;
    };
    const Case cases[] = {
        {"1.0.2.2", "1.0.2.3", -1}, {"1.0.10.0", "1.0.9.9", 1}, {"1.0", "1.0.0.0", 0},
        {"2", "1.9.9.9", 1},        {"1.0.2.2", "1.0.2.2", 0},  {"1.0.x", "1.0", std::nullopt},
        {"", "1", std::nullopt},    {"1..2", "1", std::nullopt}, {"-1", "1", std::nullopt},
        {"1.0 ", "1.0", std::nullopt}, {"1234567890", "1", std::nullopt},
    };
    for (const Case& c : cases) {
        const auto order = CompareVersions(c.a, c.b);
        ASSERT_EQ(order.has_value(), c.order.has_value()) << c.a << " " << c.b;
        if (order) {
            // Any negative or positive result is folded to -1 or 1, since only the sign is
            // checked.
            EXPECT_EQ(*order < 0 ? -1 : *order > 0 ? 1 : 0, *c.order) << c.a << " " << c.b;
        }
    }
}

// Before any record the version reads as empty. The second call updates the one row instead of
// adding one, keeps appid "13" and stores the non-ASCII name as given; a database path inside
// missing folders returns false.
TEST(AppVersion, IsInsertedOnceThenUpdated) {
    DataFolder data;
    EXPECT_EQ(RecordedAppVersion(data.paths.databasePath), "");
    ASSERT_TRUE(RecordAppVersion(data.paths.databasePath, "Zanquil", "1.0.2.3"));
    ASSERT_TRUE(RecordAppVersion(data.paths.databasePath, "Zanquil 新版", "1.0.2.4"));
    DbConnection db(data.paths.databasePath);
    EXPECT_EQ(ReadSingleInt(db, "SELECT COUNT(*) FROM app"), 1);
    DbStatement row(db, "SELECT appid, appname, version FROM app");
    ASSERT_EQ(row.step(), kSqliteRow);
    EXPECT_EQ(row.columnText(0), "13");
    EXPECT_EQ(row.columnText(1), "Zanquil 新版");
    EXPECT_EQ(row.columnText(2), "1.0.2.4");
    EXPECT_FALSE(RecordAppVersion(data.file("missing/folder/db"), "Zanquil", "1.0.2.3"));
}

// The marker is written through update.txt.tmp, which must be gone afterwards. Reading a folder
// without update.txt gives nullopt rather than an empty path.
TEST(HandOffMarkers, UpdateMarkerKeepsThePathAndReadsBackWithinItsLimit) {
    TempFolder folder;
    EXPECT_EQ(ReadUpdateMarker(folder.path()), std::nullopt);
    ASSERT_TRUE(WriteUpdateMarker(folder.path(), "/data/下载/Velquist_1.0.2.3.zip"));
    EXPECT_EQ(ReadFile(folder.file("update.txt")), "/data/下载/Velquist_1.0.2.3.zip");
    EXPECT_FALSE(fs::exists(folder.file("update.txt.tmp")));
    EXPECT_EQ(ReadUpdateMarker(folder.path()), "/data/下载/Velquist_1.0.2.3.zip");

    // Reading stops at CR/LF and at a NUL, gives an empty path for an empty file and cuts 5000
    // bytes to kUpdateMarkerMaxBytes. The explicit length 13 (8 path bytes, the NUL and four more)
    // is needed because the const char* constructor would stop at the NUL.
    const std::pair<std::string, std::string> written[] = {
        {"/p/a.zip\r\n", "/p/a.zip"},
        {std::string("/p/a.zip\0junk", 13), "/p/a.zip"},
        {"", ""},
        {std::string(5000, 'p'), std::string(kUpdateMarkerMaxBytes, 'p')},
    };
    for (const auto& [text, path] : written) {
        std::ofstream(folder.file("update.txt"), std::ios::binary) << text;
        EXPECT_EQ(ReadUpdateMarker(folder.path()), path);
    }
}

// del.txt and update.txt each add one updater start, and the window opens only when no update
// marker exists; with both files present there are 2 starts and no window.
TEST(HandOffMarkers, PlanTheUpdaterStartsAndTheWindow) {
    struct Case {
        bool cleanup;
        bool update;
        int starts;
        bool window;
    };
    const Case cases[] = {
        {false, false, 0, true}, {true, false, 1, true}, {false, true, 1, false},
        {true, true, 2, false}};
    for (const Case& c : cases) {
        TempFolder folder;
        if (c.cleanup) std::ofstream(folder.file("del.txt")) << "";
        if (c.update) std::ofstream(folder.file("update.txt")) << "/p/a.zip";
        const UpdaterHandOff plan = PlanUpdaterHandOff(folder.path());
        EXPECT_EQ(plan.updaterStarts, c.starts) << c.cleanup << c.update;
        EXPECT_EQ(plan.openWindow, c.window) << c.cleanup << c.update;
    }
    TempFolder program;
    std::ofstream(program.file("Tallowin.utmp")) << "old updater";
    RemoveUpdaterLeftover(program.path());
    // The second call must not fail when the leftover is already gone.
    RemoveUpdaterLeftover(program.path());  // gone already: nothing to do
    EXPECT_FALSE(fs::exists(program.file("Tallowin.utmp")));
}

// Percentages truncate, so 1 of 3 gives 33, and a zero total gives 0%. 1572864 bytes is 1.5 ×
// 1048576. One byte under 1 MiB/s is still shown in KB, where 1048575 / 1024 rounds to "1024.00";
// from 1 MiB/s the speed is shown in MB.
TEST(ProgressTexts, PercentSizesAndSpeed) {
    EXPECT_EQ(DownloadPercentText(0, 0), "已下载 0%");
    EXPECT_EQ(DownloadPercentText(1, 3), "已下载 33%");
    EXPECT_EQ(DownloadPercentText(3, 3), "已下载 100%");
    EXPECT_EQ(MegabytesText(0), "0.00MB");
    EXPECT_EQ(DownloadProgressText(1572864, 3145728, 512 * 1024),
              "1.50MB/3.00MB - 下载速度 512.00KB/S");
    EXPECT_EQ(SpeedText(1024 * 1024 - 1), "1024.00KB/S");
    EXPECT_EQ(SpeedText(2.5 * 1024 * 1024), "2.50MB/S");
}

// The package a test serves, and the offer of it the download service would make.
struct SignedPackage {
    explicit SignedPackage(const std::string& bytes) : bytes(bytes), key(m_folder.path()) {
        std::ofstream(m_folder.file("package.zip"), std::ios::binary) << bytes;
        note = key.sign(m_folder.file("package.zip"), "1.0.2.3", "Zanquil");
    }
    // The offer carries the note's name, version and signature, and a URL on the given server.
    UpdateOffer offer(const RawHttpServer& server) const {
        return {note.appName, note.version, server.url("/download/Velquist_1.0.2.3.zip"),
                note.signature};
    }

  private:
    TempFolder m_folder;

  public:
    std::string bytes;
    testing::TestSigningKey key;
    UpdateSignatureNote note;
};

// A good download lands under download/ with a normalised path. The marker holds that path, the
// version is recorded, and a .sig note beside the package repeats the signature, version and name.
TEST(DownloadUpdate, ASignedPackageIsNotedWithItsSignatureTheVersionAndTheMarker) {
    const SignedPackage signedPackage("PK package bytes");
    RawHttpServer server([&](auto& c) { c.send(OkAnswer(signedPackage.bytes)); });
    DataFolder data;
    CHttpDownFile downloader;
    const UpdateDownloadResult result = DownloadUpdate(signedPackage.offer(server), data.paths,
                                                       signedPackage.key.publicPath, downloader);
    ASSERT_TRUE(result.ok()) << result.download.detail;
    EXPECT_FALSE(result.signatureRefused);
    EXPECT_TRUE(result.versionRecorded);
    const std::string package = data.file("download/Velquist_1.0.2.3.zip");
    EXPECT_EQ(result.download.path, fs::path(package).lexically_normal().string());
    EXPECT_EQ(ReadFile(package), "PK package bytes");
    EXPECT_EQ(ReadUpdateMarker(data.paths.dataFolder), result.download.path);
    EXPECT_EQ(RecordedAppVersion(data.paths.databasePath), "1.0.2.3");
    // What the updater checks again before it unpacks anything.
    const auto note = ReadSignatureNote(result.download.path + ".sig");
    ASSERT_TRUE(note);
    EXPECT_EQ(note->signature, signedPackage.note.signature);
    EXPECT_EQ(note->version, "1.0.2.3");
    EXPECT_EQ(note->appName, "Zanquil");
}

// Whatever the path between the program and the download host hands over, only the package the
// trusted key signed for this version and name is kept.
TEST(DownloadUpdate, APackageThatFailsItsSignatureIsDeletedAndNothingIsNoted) {
    const SignedPackage signedPackage("PK package bytes");
    TempFolder keys;
    const testing::TestSigningKey otherKey(keys.path());
    // The file holds the same bytes as the package, so in that case only the signing key differs.
    std::ofstream(keys.file("signed-by-other.zip"), std::ios::binary) << signedPackage.bytes;
    struct Case {
        const char* name;
        std::string served;     // the bytes that arrive
        std::string signature;  // the offer's
        std::string keyPath;    // what the program trusts
    };
    const std::string& trusted = signedPackage.key.publicPath;
    // Each case changes one thing: the offer's signature, the bytes served, the signing key or the
    // trusted key path. The transfer itself succeeds every time, but the signature is refused, the
    // download folder is emptied, and no marker or version is written.
    const Case cases[] = {
        {"no signature in the offer", signedPackage.bytes, "", trusted},
        {"a signature of other bytes", signedPackage.bytes,
         SignedPackage("PK other bytes").note.signature, trusted},
        {"the bytes changed on the way", "PK package bytez", signedPackage.note.signature, trusted},
        {"signed with another key", signedPackage.bytes,
         otherKey.sign(keys.file("signed-by-other.zip"), "1.0.2.3", "Zanquil").signature, trusted},
        {"the vendor's key trusted, a test key signed", signedPackage.bytes,
         signedPackage.note.signature, ""},
        {"the trusted key file is missing", signedPackage.bytes, signedPackage.note.signature,
         keys.file("missing.pub")},
    };
    for (const Case& c : cases) {
        // A fresh server and data folder per case keep files and database rows from one case out
        // of the next.
        RawHttpServer server([&](auto& connection) { connection.send(OkAnswer(c.served)); });
        DataFolder data;
        CHttpDownFile downloader;
        UpdateOffer offer = signedPackage.offer(server);
        offer.signature = c.signature;
        const UpdateDownloadResult result =
            DownloadUpdate(offer, data.paths, c.keyPath, downloader);
        EXPECT_FALSE(result.ok()) << c.name;
        EXPECT_TRUE(result.signatureRefused) << c.name;
        EXPECT_TRUE(result.download.ok()) << c.name;
        EXPECT_FALSE(fs::exists(data.file("update.txt"))) << c.name;
        EXPECT_TRUE(fs::is_empty(data.file("download"))) << c.name;
        EXPECT_EQ(RecordedAppVersion(data.paths.databasePath), "") << c.name;
    }
}

TEST(DownloadUpdate, AFailedDownloadLeavesNoMarkerAndNoNewVersion) {
    // The reply has no Content-Length, so the downloader gives NoContentLength, and no marker,
    // package or version is left behind.
    RawHttpServer server([](auto& c) { c.send("HTTP/1.1 200 OK\r\n\r\nno length"); });
    DataFolder data;
    CHttpDownFile downloader;
    const UpdateOffer offer{"Zanquil", "1.0.2.3", server.url("/download/Velquist_1.0.2.3.zip"), ""};
    const UpdateDownloadResult result = DownloadUpdate(offer, data.paths, "", downloader);
    EXPECT_FALSE(result.ok());
    EXPECT_EQ(result.download.result, CHttpDownFile::Result::NoContentLength);
    EXPECT_FALSE(fs::exists(data.file("update.txt")));
    EXPECT_TRUE(fs::is_empty(data.file("download")));
    EXPECT_EQ(RecordedAppVersion(data.paths.databasePath), "");
}

}  // namespace
}  // namespace velquist
