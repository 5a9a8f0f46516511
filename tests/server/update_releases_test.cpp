// Publishing update packages on the service, and the update check and download paths that
// serve them.

#include "server/update_releases.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <json/json.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "core/database.h"
#include "server/vendor_service.h"
#include "service_process.h"
#include "services/http_down_file.h"
#include "services/update_check.h"
#include "services/update_signature.h"
#include "temp_folder.h"

namespace velquist::service {
namespace {

using velquist::testing::ReadFileText;
using velquist::testing::RunServiceCommand;
using velquist::testing::TempFolder;
namespace fs = std::filesystem;

// Only the start of a zip archive matters to the service; the updater reads the rest.
std::string FakeZip(const std::string& content) { return std::string("PK\x03\x04", 4) + content; }

// Fixture with a service data folder and a scratch folder for package files. publish writes
// through ReleaseStore directly, and serve starts the real service on the same data folder, so a
// test chooses whether releases exist before or after the service starts.
class UpdateReleasesTest : public ::testing::Test {
  protected:
    // Writes bytes as a binary file in the scratch folder and returns its path. A second call with
    // the same name overwrites the earlier file.
    std::string package(const std::string& name, const std::string& bytes) {
        const std::string path = m_scratch.file(name);
        std::ofstream(path, std::ios::binary) << bytes;
        return path;
    }

    // On each call this opens the release store and loads or creates the signing key in the data
    // folder, then publishes. If any step fails, the expectation reports error and a default
    // Release is returned, so the test carries on.
    Release publish(const std::string& version, const std::string& bytes,
                    const std::string& appName = kDefaultReleaseAppName) {
        std::string error;
        auto releases = ReleaseStore::Open(m_data.path(), error);
        const auto key = LoadOrCreateSigningKey(m_data.path(), error);
        Release release;
        EXPECT_TRUE(
            releases && key &&
            releases->publish(version, package("p.zip", bytes), appName, *key, release, error))
            << error;
        return release;
    }

    // The key the service's public key file names, as a program told update_key would load it.
    UpdateKey trustedKey() const {
        std::string error;
        auto key = TrustedUpdateKey(m_data.file(kSigningPublicKeyName), error);
        EXPECT_TRUE(key) << error;
        // If loading failed, the expectation above has already recorded it, and a newly generated
        // key is returned so the function always yields a value.
        return key ? std::move(*key) : *UpdateKey::Generate();
    }

    void serve() {
        ServiceOptions options;
        options.dataFolder = m_data.path();
        options.lifetimeSeconds = 60;
        // ASSERT inside a void helper only leaves this helper, so the calling test continues even
        // when the service did not start.
        ASSERT_TRUE(m_service.start(options)) << m_service.lastError();
    }

    // A nonempty host is sent as the Host header, which the service uses when it builds download
    // addresses.
    httplib::Result get(const std::string& target, const std::string& host = "") {
        httplib::Client client("127.0.0.1", m_service.port());
        client.set_read_timeout(10, 0);
        httplib::Headers headers;
        if (!host.empty()) headers.emplace("Host", host);
        return client.Get(target.c_str(), headers);
    }

    std::string check(const std::string& query) {
        const auto reply = get("/control/dl.php?" + query);
        // A request with no answer yields a fixed text that no expected answer equals, so the
        // comparison fails with a readable value.
        return reply ? reply->body : "(no answer)";
    }

    TempFolder m_data;
    TempFolder m_scratch;
    VendorService m_service;
};

TEST_F(UpdateReleasesTest, TheCheckOffersTheHighestVersionToOlderProgramsOnly) {
    serve();
    // With no release published, the check answers with the plain body 404 instead of a JSON
    // offer.
    EXPECT_EQ(check("appid=13&appversion=1.0.2.2&ischeck=1"), "404");  // nothing published

    publish("1.0.2.3", FakeZip("three"), "Zanquil关键词排名查询软件");
    publish("1.0.10.0", FakeZip("ten"), "Zanquil关键词排名查询软件");
    publish("1.0.9.0", FakeZip("nine"));  // published last, but not the newest

    const std::string offer = check("appid=13&appversion=1.0.2.2&ischeck=1");
    Json::Value json;
    ASSERT_TRUE(Json::Reader().parse(offer, json)) << offer;
    EXPECT_EQ(json["status"].asString(), "0");
    EXPECT_EQ(json["appname"].asString(), "Zanquil关键词排名查询软件");
    EXPECT_EQ(json["newversion"].asString(), "1.0.10.0");
    EXPECT_EQ(json["updateurl"].asString(),
              "http://" + m_service.host() + "/download/Velquist_1.0.10.0.zip");
    // What the program itself makes of it.
    const UpdateCheckResult read = ParseUpdateAnswer(offer, "");
    EXPECT_EQ(read.outcome, UpdateCheckResult::Outcome::Available);
    // The signature vouches for the bytes served, the version and the name offered.
    const auto served = get("/download/Velquist_1.0.10.0.zip");
    ASSERT_TRUE(served);
    // The served bytes are written to a file because VerifyUpdatePackage takes a path, not a
    // buffer.
    const std::string downloaded = package("downloaded.zip", served->body);
    EXPECT_TRUE(
        VerifyUpdatePackage(trustedKey(), downloaded,
                            {read.offer.signature, read.offer.newVersion, read.offer.appName}))
        << offer;

    const std::pair<const char*, const char*> upToDate[] = {
        {"appid=13&appversion=1.0.10.0&ischeck=1", "same version"},
        {"appid=13&appversion=1.0.11&ischeck=0", "newer"},
        {"appid=12&appversion=1.0.2.2&ischeck=1", "another application"},
        {"appid=13&appversion=latest&ischeck=1", "not a version"},
        {"appid=13&ischeck=1", "no version"},
    };
    for (const auto& [query, why] : upToDate) EXPECT_EQ(check(query), "404") << why;
}

TEST_F(UpdateReleasesTest, TheDownloadPathServesThePublishedBytes) {
    // The four zip start bytes plus 300000 'z' and "end" make 300007 bytes. The trailing marker
    // means a truncated body fails the exact comparison.
    const std::string bytes = FakeZip(std::string(300000, 'z') + "end");
    // Published before serve, so the release is already in the store when the service starts.
    const Release release = publish("1.0.2.3", bytes);
    serve();
    const auto reply = get("/download/" + release.file);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200);
    EXPECT_EQ(reply->body, bytes);
    // Content-Length must equal the file size exactly: 300007 here.
    EXPECT_EQ(reply->get_header_value("Content-Length"), std::to_string(bytes.size()));

    // The program's own downloader takes it as it is.
    TempFolder folder;
    // The client program's own downloader is given the address and a target folder, and reports
    // the saved file in outcome.path.
    CHttpDownFile downloader;
    const auto outcome = downloader.Download(
        "http://" + m_service.host() + "/download/" + release.file, folder.path());
    ASSERT_TRUE(outcome.ok()) << outcome.detail;
    EXPECT_EQ(ReadFileText(outcome.path), bytes);

    // An unknown version, parent-directory steps (encoded and plain) and the bare database name
    // must all get 404. No body may equal service.db, so this route hands out only the published
    // package files.
    for (const char* target : {"/download/Velquist_9.9.9.9.zip", "/download/..%2Fservice.db",
                               "/download/../service.db", "/download/service.db"}) {
        const auto missing = get(target);
        ASSERT_TRUE(missing) << target;
        EXPECT_EQ(missing->status, 404) << target;
        EXPECT_NE(missing->body, ReadFileText(m_data.file("service.db"))) << target;
    }
}

TEST_F(UpdateReleasesTest, DownloadAddressesNameTheHostTheCallerUsed) {
    publish("1.0.2.3", FakeZip("x"));
    serve();
    // A Host header with a port is written, port and all, into the download address.
    const auto named = get("/control/dl.php?appid=13&appversion=1.0.2.2&ischeck=1",
                           "updates.example.com:8080");
    ASSERT_TRUE(named);
    EXPECT_NE(named->body.find("http://updates.example.com:8080/download/"), std::string::npos);
    // A header that is no host name gives the service's own address.
    const auto odd = get("/control/dl.php?appid=13&appversion=1.0.2.2&ischeck=1",
                         "evil\"}, \"x\":\"");
    ASSERT_TRUE(odd);
    EXPECT_NE(odd->body.find("http://" + m_service.host() + "/download/"), std::string::npos);
}

TEST_F(UpdateReleasesTest, PublishingAgainReplacesTheVersionAndItsSignature) {
    // Publishing the same version twice keeps a single release. The package file, its size and its
    // signature all follow the second bytes.
    const Release first = publish("1.0.2.3", FakeZip("first"));
    const Release again = publish("1.0.2.3", FakeZip("second"));
    std::string error;
    const auto releases = ReleaseStore::Open(m_data.path(), error);
    ASSERT_TRUE(releases);
    ASSERT_EQ(releases->list().size(), 1u);
    const std::string path = releases->packagePath(again);
    EXPECT_EQ(ReadFileText(path), FakeZip("second"));
    EXPECT_EQ(again.size, static_cast<std::int64_t>(FakeZip("second").size()));
    // latest is read from a store opened after both publishes, so it shows the replacement.
    EXPECT_EQ(releases->latest()->signature, again.signature);
    EXPECT_TRUE(VerifyUpdatePackage(trustedKey(), path, {again.signature, "1.0.2.3", "Velquist"}));
    // The first signature covers the old bytes, so it no longer verifies against the replaced
    // file.
    EXPECT_FALSE(VerifyUpdatePackage(trustedKey(), path, {first.signature, "1.0.2.3", "Velquist"}));
}

// The signature is made once, at publishing: bytes changed on the service afterwards (a disk
// fault, an intruder) no longer match it, and programs refuse them.
TEST_F(UpdateReleasesTest, BytesChangedAfterPublishingNoLongerMatchTheOfferedSignature) {
    publish("1.0.2.3", FakeZip("the published bytes"));
    std::string error;
    const auto releases = ReleaseStore::Open(m_data.path(), error);
    ASSERT_TRUE(releases);
    // Rewrites the stored package with one letter's case changed and leaves the signature in the
    // store untouched.
    std::ofstream(releases->packagePath(*releases->latest()), std::ios::binary)
        << FakeZip("the published byteS");
    serve();
    // The offer is still made, with the signature from publishing. Only the program's verification
    // of the downloaded bytes catches the change.
    const UpdateCheckResult read =
        ParseUpdateAnswer(check("appid=13&appversion=1.0.2.2&ischeck=1"), "");
    ASSERT_EQ(read.outcome, UpdateCheckResult::Outcome::Available);
    const auto served = get("/download/Velquist_1.0.2.3.zip");
    ASSERT_TRUE(served);
    EXPECT_FALSE(
        VerifyUpdatePackage(trustedKey(), package("downloaded.zip", served->body),
                            {read.offer.signature, read.offer.newVersion, read.offer.appName}));
}

TEST_F(UpdateReleasesTest, TheSigningKeyIsMadeOnceOwnerOnlyWithItsPublicHalfBeside) {
    const std::string keyPath = m_data.file(kSigningKeyName);
    const std::string publicPath = m_data.file(kSigningPublicKeyName);
    // Made whole with its modes, whatever the operator's umask.
    const mode_t umaskBefore = ::umask(0);
    std::string error;
    const auto made = LoadOrCreateSigningKey(m_data.path(), error);
    ::umask(umaskBefore);
    ASSERT_TRUE(made) << error;
    EXPECT_EQ(fs::status(keyPath).permissions(), fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(fs::status(publicPath).permissions(), fs::perms(0644));
    EXPECT_NE(ReadFileText(keyPath).find("PRIVATE KEY"), std::string::npos);
    EXPECT_EQ(ReadFileText(publicPath), made->publicPem());
    EXPECT_EQ(ReadFileText(publicPath).find("PRIVATE"), std::string::npos);

    // Used again, never replaced; the public half comes back when it went missing.
    const std::string keyText = ReadFileText(keyPath);
    fs::remove(publicPath);
    const auto again = LoadOrCreateSigningKey(m_data.path(), error);
    ASSERT_TRUE(again) << error;
    EXPECT_EQ(ReadFileText(keyPath), keyText);
    EXPECT_EQ(ReadFileText(publicPath), made->publicPem());
    // A signature made with the reloaded key verifies under the key read from the public file, so
    // the two halves still pair.
    EXPECT_TRUE(trustedKey().verify("message", again->sign("message")));

    // A key file that cannot sign is an error, not a reason to make another.
    const std::pair<const char*, std::string> unusable[] = {{"a public key", made->publicPem()},
                                                            {"not a key", "garbage"}};
    // Each unusable text is written over the key file. Loading must then fail, name the key path
    // in its error, and leave the file exactly as written rather than make a new key.
    for (const auto& [why, text] : unusable) {
        std::ofstream(keyPath, std::ios::binary) << text;
        error.clear();
        EXPECT_FALSE(LoadOrCreateSigningKey(m_data.path(), error)) << why;
        EXPECT_NE(error.find(keyPath), std::string::npos) << why << ": " << error;
        EXPECT_EQ(ReadFileText(keyPath), text) << why;
    }
}

// A service.db from before packages were signed: its releases are offered without a signature
// (which programs refuse) until they are published again.
TEST_F(UpdateReleasesTest, ReleasesPublishedBeforeSigningAreOfferedUnsigned) {
    {
        // Builds the older table layout by hand, without a signature column, plus one row. The
        // connection closes at the end of the block, before the store opens the file.
        DbConnection db(m_data.file("service.db"));
        ASSERT_EQ(db.execute("CREATE TABLE update_release(version TEXT PRIMARY KEY NOT NULL,"
                             " appname TEXT NOT NULL, file TEXT NOT NULL, size INTEGER NOT NULL,"
                             " published TEXT NOT NULL);"
                             "INSERT INTO update_release VALUES('1.0.2.3','Zanquil',"
                             "'Velquist_1.0.2.3.zip',5,'2024-01-01 00:00:00');"),
                  kSqliteOk);
    }
    std::string error;
    const auto releases = ReleaseStore::Open(m_data.path(), error);
    ASSERT_TRUE(releases) << error;
    ASSERT_TRUE(releases->latest());
    // Opening the store accepts the old layout, and the missing signature reads as an empty
    // string.
    EXPECT_EQ(releases->latest()->signature, "");
    Json::Value json;
    ASSERT_TRUE(Json::Reader().parse(
        UpdateCheckAnswer(releases->latest(), "13", "1.0.2.2", "http://h"), json));
    EXPECT_EQ(json["newversion"].asString(), "1.0.2.3");
    EXPECT_FALSE(json.isMember("signature"));

    // Publishing that version again writes a signature, and the store opened earlier sees it too
    // on its next latest call.
    const Release signedAgain = publish("1.0.2.3", FakeZip("x"), "Zanquil");
    EXPECT_EQ(releases->latest()->signature, signedAgain.signature);
    EXPECT_FALSE(signedAgain.signature.empty());
}

TEST(PublishCommand, PublishesOrRefusesWithTheReason) {
    TempFolder folder;
    const std::string data = folder.file("service");
    const std::string zip = folder.file("update.zip");
    std::ofstream(zip, std::ios::binary) << FakeZip("package");
    const std::string text = folder.file("notes.txt");
    std::ofstream(text) << "not a zip";

    struct Case {
        std::vector<std::string> args;
        int exitCode;
        const char* says;
    };
    // The cases run in order against one data folder, and only the first succeeds. Its 11 bytes
    // are FakeZip("package"): four start bytes plus seven.
    const Case cases[] = {
        {{"publish", "1.0.2.3", zip, "--appname", "Zanquil"},
         0,
         "published Zanquil 1.0.2.3 (11 bytes) at /download/Velquist_1.0.2.3.zip, signed with"},
        {{"publish", "1.0.2.4", zip, "--appname", "two\nlines"},
         1,
         "the application name must be UTF-8 text without control characters"},
        {{"publish", "1.0.2.x", zip}, 1, "a version is one to eight dot-separated numbers"},
        {{"publish", "../1", zip}, 1, "a version is one to eight dot-separated numbers"},
        {{"publish", "1.0.2.4", text}, 1, "is not a readable zip archive"},
        {{"publish", "1.0.2.4", folder.file("missing.zip")}, 1, "is not a readable zip archive"},
        {{"publish", "1.0.2.4"}, 2, "velquist-service: publish: PACKAGE is missing\n"},
    };
    // Every run shares the data folder through --data. Refusals exit with 1 and a missing argument
    // exits with 2. The expected text may appear on either output stream.
    for (const Case& c : cases) {
        std::vector<std::string> args = {"--data", data};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const auto result = RunServiceCommand(folder.path(), args);
        EXPECT_EQ(result.exitCode, c.exitCode) << c.args[1];
        EXPECT_NE((result.out + result.err).find(c.says), std::string::npos)
            << c.args[1] << ": " << result.out << result.err;
    }
    // Refused publishes leave no package behind, and the key files made by the command get the
    // same modes as through LoadOrCreateSigningKey.
    EXPECT_TRUE(fs::exists(data + "/packages/Velquist_1.0.2.3.zip"));
    EXPECT_FALSE(fs::exists(data + "/packages/Velquist_1.0.2.4.zip"));
    EXPECT_EQ(fs::status(data + "/update-signing.key").permissions(), fs::perms(0600));
    EXPECT_EQ(fs::status(data + "/update-signing.pub").permissions(), fs::perms(0644));
}

}  // namespace
}  // namespace velquist::service
