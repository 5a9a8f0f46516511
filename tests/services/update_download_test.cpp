// The package downloader over raw sockets, against a loopback server that answers byte by byte
// as each case needs.

#include <gtest/gtest.h>
#include <zlib.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "closed_port.h"
#include "services/http_down_file.h"
#include "services/update_package.h"
#include "temp_folder.h"
#include "update_test_server.h"

namespace velquist {
namespace {

using namespace std::chrono_literals;
using testing::OkAnswer;
using testing::RawHttpServer;
using testing::RedirectAnswer;
using testing::RequestPath;
using testing::TempFolder;
using Result = CHttpDownFile::Result;
namespace fs = std::filesystem;

// Reads the whole file in binary mode; a path that cannot be opened reads as an empty string.
std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Builds a body whose bytes depend on their position. For example, i = 8 gives (8 * 131 + 8 / 7) &
// 0xFF = (1048 + 1) & 0xFF = 25.
std::string Bytes(std::size_t size) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 131 + i / 7) & 0xFF);
    return bytes;
}

// Lists the entry names directly inside the folder. The failure cases use it to prove that no
// partial or temporary file was left behind.
std::vector<std::string> FolderNames(const std::string& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder))
        names.push_back(entry.path().filename().string());
    return names;
}

// Cuts the idle limit from its 60 s default to 300 ms, so cases where the server goes silent end
// well inside their 3 s bounds.
CHttpDownFile::Limits Quick() {
    CHttpDownFile::Limits limits;
    limits.idleLimit = 300ms;
    return limits;
}

// Passes only if the whole body lands in a file named after the last path segment, the byte
// counters move during the transfer and end at the body size, and the request headers appear
// exactly in the order checked below.
TEST(HttpDownFile, DownloadsTheBodyInPiecesWithTheRequestLinesAndCounters) {
    // More than three 1 MiB pieces, sent in slices with pauses so the counters move visibly.
    const std::string package = Bytes(3 * 1048576 + 12345);
    // The answer is about 3.16 MB, so it goes out in five slices of at most 700000 bytes, spread
    // over roughly 150 ms. The loop stops as soon as a send fails because the client has gone.
    RawHttpServer server([&](RawHttpServer::Connection& connection) {
        const std::string answer = OkAnswer(package);
        for (std::size_t at = 0; at < answer.size(); at += 700000) {
            if (!connection.send(std::string_view(answer).substr(at, 700000))) return;
            std::this_thread::sleep_for(30ms);
        }
    });
    TempFolder folder;
    CHttpDownFile downloader;
    // Atomic, because the watcher thread reads it while the main thread sets it.
    std::atomic<bool> done{false};
    std::vector<std::uint64_t> seen;
    // Samples received() every 5 ms while Download runs. `seen` is written only by this thread and
    // is read only after the join.
    std::thread watcher([&] {
        while (!done) {
            seen.push_back(downloader.received());
            std::this_thread::sleep_for(5ms);
        }
    });
    const auto outcome =
        downloader.Download(server.url("/pkg/Velquist_1.0.2.3.zip"), folder.path());
    done = true;
    watcher.join();

    // Stops the test here, so a failed download does not go on to read a missing path.
    ASSERT_TRUE(outcome.ok()) << outcome.detail;
    EXPECT_EQ(outcome.path, folder.file("Velquist_1.0.2.3.zip"));
    EXPECT_EQ(ReadFile(outcome.path), package);
    // The body is sent unencoded, so the bytes received and the Content-Length total both equal
    // the package size.
    EXPECT_EQ(downloader.received(), package.size());
    EXPECT_EQ(downloader.total(), package.size());
    // At least one sample lies strictly between zero and the full size, which shows the counter
    // was updated during the transfer and not only at its end.
    EXPECT_TRUE(std::any_of(seen.begin(), seen.end(), [&](std::uint64_t n) {
        return n > 0 && n < package.size();
    })) << "no progress seen between the start and the end";
    ASSERT_EQ(server.requests().size(), 1u);
    const std::string request = server.requests()[0];
    // Everything before the User-Agent header must match exactly, including the header order and
    // the Host value of the loopback server.
    EXPECT_EQ(request.substr(0, request.find("User-Agent: ")),
              "GET /pkg/Velquist_1.0.2.3.zip HTTP/1.1\r\n"
              "Accept: */*\r\n"
              "Accept-Encoding: gzip, deflate\r\n"
              "Cache-Control: no-cache\r\n"
              "Host: " +
                  server.host() + "\r\n");
    // The user agent is checked by its prefix only.
    EXPECT_NE(request.find("User-Agent: Mozilla/4.0 (compatible; MSIE 8.0; Windows NT 6.1"),
              std::string::npos);
    // The request must end with the Connection header followed by the blank line that closes the
    // header block.
    EXPECT_TRUE(request.size() > 4 && request.ends_with("\r\nConnection: Keep-Alive\r\n\r\n"));
}

// With the default limit of five redirects, a chain of five redirects still succeeds and a chain
// of six fails.
TEST(HttpDownFile, FollowsRedirectsUpToFiveTimes) {
    struct Case {
        const char* name;
        int redirects;
        bool relative;
        Result expected;
    };
    const Case cases[] = {
        {"one absolute", 1, false, Result::Done},
        {"one relative", 1, true, Result::Done},
        {"five", 5, false, Result::Done},
        {"six", 6, true, Result::TooManyRedirects},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Counts redirects across all the connections of one server. It is captured by reference,
        // so every new connection continues the chain.
        int hop = 0;
        std::string self;
        RawHttpServer server([&](RawHttpServer::Connection& connection) {
            if (hop < c.redirects) {
                // For example, the first answer redirects to "/hop1/Velquist.zip" and the fifth to
                // "/hop5/Velquist.zip".
                const std::string next = "/hop" + std::to_string(++hop) + "/Velquist.zip";
                connection.send(RedirectAnswer(c.relative ? next : self + next));
            } else {
                connection.send(OkAnswer("final package"));
            }
        });
        self = "http://" + server.host();
        TempFolder folder;
        CHttpDownFile downloader(Quick());
        const auto outcome = downloader.Download(server.url("/start.zip"), folder.path());
        EXPECT_EQ(outcome.result, c.expected) << outcome.detail;
        // On success, the last request must be for the final hop's path, for example
        // "/hop5/Velquist.zip" in the "five" case.
        if (c.expected == Result::Done) {
            // Named after where the package was found, not where the search started.
            EXPECT_EQ(outcome.path, folder.file("Velquist.zip"));
            EXPECT_EQ(ReadFile(outcome.path), "final package");
            EXPECT_EQ(RequestPath(server.requests().back()),
                      "/hop" + std::to_string(c.redirects) + "/Velquist.zip");
        } else {
            // The starting request plus five followed redirects make six requests; the sixth
            // redirect answer is refused rather than fetched, and no file is written.
            EXPECT_EQ(server.requests().size(), 6u);
            EXPECT_TRUE(FolderNames(folder.path()).empty());
        }
    }
}

TEST(HttpDownFile, FaultyAnswersFailWithoutLeavingAFile) {
    // 70 KiB is 71680 bytes, which is more than the 65536-byte default header limit. A header that
    // never ends therefore runs into the size limit before the idle limit.
    const std::string padding(70 * 1024, 'x');
    struct Case {
        const char* name;
        std::function<void(RawHttpServer::Connection&)> answer;
        Result expected;
    };
    // Each case is an answer written byte for byte, paired with the Result it must produce.
    const Case cases[] = {
        {"no Content-Length",
         [](auto& c) { c.send("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nbody"); },
         Result::NoContentLength},
        {"Content-Length not a number",
         [](auto& c) { c.send("HTTP/1.1 200 OK\r\nContent-Length: 12x\r\n\r\nbody"); },
         Result::NoContentLength},
        {"two different lengths",
         [](auto& c) {
             // Two Content-Length headers that disagree count the same as a missing length.
             c.send("HTTP/1.1 200 OK\r\nContent-Length: 4\r\nContent-Length: 9\r\n\r\nbody");
         },
         Result::NoContentLength},
        {"not found",
         [](auto& c) { c.send("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n"); },
         Result::BadAnswer},
        {"not HTTP", [](auto& c) { c.send("SSH-2.0-OpenSSH\r\n\r\n"); }, Result::BadAnswer},
        {"302 without Location", [](auto& c) { c.send("HTTP/1.1 302 Found\r\n\r\n"); },
         Result::BadAnswer},
        {"redirect to https", [](auto& c) { c.send(RedirectAnswer("https://127.0.0.1/a.zip")); },
         Result::BadUrl},
        {"chunked body",
         [](auto& c) {
             // A chunked transfer is refused as Encoded even though it also carries a
             // Content-Length.
             c.send(
                 "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nContent-Length: 4\r\n\r\n"
                 "4\r\nbody\r\n0\r\n\r\n");
         },
         Result::Encoded},
        {"a coding it did not ask for",
         [](auto& c) {
             // A Content-Encoding that the request did not offer is refused as Encoded.
             c.send("HTTP/1.1 200 OK\r\nContent-Encoding: br\r\nContent-Length: 4\r\n\r\nbody");
         },
         Result::Encoded},
        {"short body, then closed",
         [](auto& c) { c.send("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nonly part of it"); },
         Result::ClosedEarly},
        {"short body, then silence",
         [](auto& c) {
             c.send("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nonly part of it");
             // Five seconds of silence is far longer than the 300 ms idle limit, so TimedOut has
             // to come from that limit and still fit inside the 3 s bound.
             c.holdOpen(5s);
         },
         Result::TimedOut},
        {"closed inside the header", [](auto& c) { c.send("HTTP/1.1 200 OK\r\nContent-Len"); },
         Result::ClosedEarly},
        {"closed before answering", [](auto&) {}, Result::ClosedEarly},
        {"silence before the header", [](auto& c) { c.holdOpen(5s); }, Result::TimedOut},
        {"a header without end",
         [&padding](auto& c) {
             c.send("HTTP/1.1 200 OK\r\nX-Padding: " + padding);
             c.holdOpen(5s);
         },
         Result::HeaderTooLarge},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new server and folder for each case, so no case sees another case's requests or files.
        RawHttpServer server(c.answer);
        TempFolder folder;
        CHttpDownFile downloader(Quick());
        const auto started = std::chrono::steady_clock::now();
        const auto outcome = downloader.Download(server.url("/Velquist.zip"), folder.path());
        EXPECT_EQ(outcome.result, c.expected) << outcome.detail;
        // Every failure must carry a detail text, not only a result code.
        EXPECT_FALSE(outcome.detail.empty());
        // The cases that stay silent for 5 s or 10 s could only pass this bound if the idle limit,
        // not the server, ended them.
        EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
        EXPECT_TRUE(FolderNames(folder.path()).empty());
    }
}

// `data` compressed by zlib in the given form: windowBits 15 + 16 gzip, 15 zlib, -15 bare.
std::string Compressed(const std::string& data, int windowBits) {
    // Zero-initialised, so zalloc and zfree are null and zlib uses its default allocator.
    z_stream z{};
    // windowBits selects the wrapper (31 for gzip, 15 for zlib, -15 for raw deflate); memLevel 8
    // is zlib's usual value.
    EXPECT_EQ(deflateInit2(&z, Z_BEST_SPEED, Z_DEFLATED, windowBits, 8, Z_DEFAULT_STRATEGY), Z_OK);
    // Leaves enough room for a single deflate call with Z_FINISH to write the whole stream.
    std::string out(deflateBound(&z, data.size()) + 64, '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z.avail_in = static_cast<uInt>(data.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    // Z_STREAM_END is returned only if all of the output fitted in the buffer.
    EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
    // Trims the buffer to the bytes actually written.
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

std::string EncodedAnswer(const std::string& coding, const std::string& body) {
    // Content-Length is the size of the encoded body, not of the decoded package.
    return "HTTP/1.1 200 OK\r\nContent-Encoding: " + coding +
           "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// The request offers gzip and deflate, so an answer in either must arrive as the package itself.
TEST(HttpDownFile, CompressedAnswersAreDecodedOnTheWayToDisk) {
    // 2 * 1048576 + 777 = 2097929 bytes of decoded data.
    const std::string package = Bytes(2 * 1048576 + 777);
    const std::string gzip = Compressed(package, 15 + 16);
    struct Case {
        const char* name;
        std::string coding;
        std::string body;
    };
    // The cases show that coding names are matched regardless of case, that x-gzip is accepted,
    // and that several gzip members in a row decode into one continuous output.
    const Case cases[] = {
        {"gzip", "gzip", gzip},
        {"x-gzip in capitals", "X-GZIP", gzip},
        {"two gzip members", "gzip",
         Compressed(package.substr(0, 1000), 15 + 16) + Compressed(package.substr(1000), 15 + 16)},
        {"deflate as zlib", "deflate", Compressed(package, 15)},
        {"deflate bare", "deflate", Compressed(package, -15)},
        {"identity", "identity", package},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RawHttpServer server([&](RawHttpServer::Connection& connection) {
            // In small slices, so the decoder meets a stream cut anywhere.
            const std::string answer = EncodedAnswer(c.coding, c.body);
            // Slices of 4099 bytes cut the header, the compressed stream and its trailer at
            // arbitrary points.
            for (std::size_t at = 0; at < answer.size(); at += 4099)
                if (!connection.send(std::string_view(answer).substr(at, 4099))) return;
        });
        TempFolder folder;
        CHttpDownFile downloader(Quick());
        const auto outcome = downloader.Download(server.url("/Velquist.zip"), folder.path());
        ASSERT_TRUE(outcome.ok()) << outcome.detail;
        // Compared with == inside EXPECT_TRUE, so a failure does not print two strings of several
        // megabytes.
        EXPECT_TRUE(ReadFile(outcome.path) == package);
        // received() counts the bytes as they came off the wire, which is the compressed size and
        // not the decoded size.
        EXPECT_EQ(downloader.received(), c.body.size());
    }
}

TEST(HttpDownFile, ADamagedCompressedAnswerLeavesNoFile) {
    std::string spoiled = Compressed(Bytes(100000), 15 + 16);
    // Changes some bits of the middle byte of an otherwise complete gzip stream.
    spoiled[spoiled.size() / 2] = static_cast<char>(spoiled[spoiled.size() / 2] ^ 0x55);
    const std::string whole = Compressed(Bytes(100000), 15 + 16);
    const std::pair<const char*, std::string> cases[] = {
        {"a flipped byte", spoiled},
        {"cut short", whole.substr(0, whole.size() - 20)},
        {"bytes after the data", Compressed("package", 15) + "trailing"},
        {"not compressed at all", std::string("plain bytes, no gzip header")},
    };
    for (const auto& [name, body] : cases) {
        SCOPED_TRACE(name);
        const std::string coding =
            std::string(name).starts_with("bytes after") ? "deflate" : "gzip";
        RawHttpServer server([&](auto& c) { c.send(EncodedAnswer(coding, body)); });
        TempFolder folder;
        CHttpDownFile downloader(Quick());
        const auto outcome = downloader.Download(server.url("/Velquist.zip"), folder.path());
        // Every broken stream ends as BadAnswer, and the partly decoded file is removed.
        EXPECT_EQ(outcome.result, Result::BadAnswer) << outcome.detail;
        EXPECT_FALSE(outcome.detail.empty());
        EXPECT_TRUE(FolderNames(folder.path()).empty());
    }
}

TEST(HttpDownFile, AnUnwritablePackageFileIsReported) {
    RawHttpServer server([](auto& c) { c.send(OkAnswer("package")); });
    TempFolder folder;
    // A folder with something in it stands where the package goes.
    fs::create_directories(folder.file("Velquist.zip/inside"));
    CHttpDownFile downloader(Quick());
    const auto outcome = downloader.Download(server.url("/Velquist.zip"), folder.path());
    EXPECT_EQ(outcome.result, Result::CreateFileFailed);
    // The refusal leaves the existing folder and its content untouched.
    EXPECT_TRUE(fs::is_directory(folder.file("Velquist.zip/inside")));
}

TEST(HttpDownFile, AnOldFileOfTheSameNameIsReplacedNotFollowed) {
    RawHttpServer server([](auto& c) { c.send(OkAnswer("new package")); });
    TempFolder folder;
    TempFolder elsewhere;
    std::ofstream(elsewhere.file("victim")) << "keep me";
    // A symlink placed at the package name, pointing at a file in another folder.
    fs::create_symlink(elsewhere.file("victim"), folder.file("Velquist.zip"));
    CHttpDownFile downloader(Quick());
    const auto outcome = downloader.Download(server.url("/Velquist.zip"), folder.path());
    ASSERT_TRUE(outcome.ok()) << outcome.detail;
    // The download replaces the link itself with a regular file rather than writing through it.
    EXPECT_FALSE(fs::is_symlink(folder.file("Velquist.zip")));
    EXPECT_EQ(ReadFile(folder.file("Velquist.zip")), "new package");
    // The file the link pointed at keeps its old content.
    EXPECT_EQ(ReadFile(elsewhere.file("victim")), "keep me");
}

TEST(HttpDownFile, UnreachableAndCancelledDownloadsEnd) {
    TempFolder folder;
    {
        // Scoped, so this downloader is gone before the cancelled download below starts.
        CHttpDownFile downloader(Quick());
        const std::string url =
            "http://127.0.0.1:" + std::to_string(testing::ClosedPort()) + "/Velquist.zip";
        EXPECT_EQ(downloader.Download(url, folder.path()).result, Result::ConnectFailed);
    }
    RawHttpServer server([](auto& c) {
        // Only 4 of the 1000 announced bytes arrive, and the connection then stays open and
        // silent.
        c.send("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\nsome");
        c.holdOpen(10s);
    });
    CHttpDownFile downloader;  // the 60 s idle limit: only the cancel can end this soon
    // Calls cancel() from another thread while Download is blocked waiting for more data.
    std::thread canceller([&] {
        std::this_thread::sleep_for(200ms);
        downloader.cancel();
    });
    const auto started = std::chrono::steady_clock::now();
    const auto outcome = downloader.Download(server.url("/Velquist.zip"), folder.path());
    canceller.join();
    EXPECT_EQ(outcome.result, Result::Cancelled);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
    // A cancelled download leaves no partial file behind.
    EXPECT_TRUE(FolderNames(folder.path()).empty());
}

TEST(HttpDownFile, TheIdleLimitIsSixtySecondsUnlessSetOtherwise) {
    // The defaults: a 60 s idle limit, 5 redirects and 64 KiB of header (65536 bytes).
    EXPECT_EQ(CHttpDownFile::Limits{}.idleLimit, 60s);
    EXPECT_EQ(CHttpDownFile::Limits{}.maxRedirects, 5);
    EXPECT_EQ(CHttpDownFile::Limits{}.maxHeaderBytes, 64u * 1024u);
}

TEST(PackageFileName, StaysInsideTheDownloadFolder) {
    // Per these cases, the name is the last path segment, with any query and anything after ".zip"
    // dropped, or the last segment inside the query. Empty names, ".", "..", "temp" and backslash
    // paths fall back to kFallbackPackageName, and percent escapes are kept as they are.
    const std::pair<const char*, const char*> cases[] = {
        {"http://h/dl/Velquist_1.0.2.3.zip", "Velquist_1.0.2.3.zip"},
        {"http://h/dl/Velquist.zip.bak", "Velquist.zip"},
        {"http://h/dl/Velquist.zip?session=1", "Velquist.zip"},
        {"http://h/get.php?file=a/b.zip", "b.zip"},
        {"http://h:81/plain", "plain"},
        {"http://h/", kFallbackPackageName},
        {"http://h", kFallbackPackageName},
        {"http://h/a/..", kFallbackPackageName},
        {"http://h/a/.", kFallbackPackageName},
        {"http://h/temp", kFallbackPackageName},
        {"http://h/x\\..\\..\\evil.zip", kFallbackPackageName},
        {"http://h/a/%2e%2e%2fevil.zip", "%2e%2e%2fevil.zip"},
    };
    for (const auto& [url, name] : cases) EXPECT_EQ(PackageFileName(url), name) << url;
    const std::string longName(300, 'n');
    // A 300-character name is cut to 200 characters.
    EXPECT_EQ(PackageFileName("http://h/" + longName).size(), 200u);
}

TEST(SplitDownloadUrl, TakesPlainHttpAddressesOnly) {
    struct Case {
        const char* url;
        bool usable;
        const char* host;
        const char* port;
        const char* target;
    };
    // Per these cases, the scheme is matched regardless of case and http is assumed when it is
    // missing. The fragment is dropped, a space becomes %20, an empty or missing port becomes 80
    // and IPv6 brackets are removed. Other schemes, ports above 65535, user info, an empty host
    // and CR or LF are refused.
    const Case cases[] = {
        {"http://127.0.0.1:8080/dl/a.zip", true, "127.0.0.1", "8080", "/dl/a.zip"},
        {"HTTP://Example.com/a.zip?x=1#part", true, "Example.com", "80", "/a.zip?x=1"},
        {"example.com/a b.zip", true, "example.com", "80", "/a%20b.zip"},
        {"http://example.com", true, "example.com", "80", "/"},
        {"http://example.com?x", true, "example.com", "80", "/?x"},
        {"http://[::1]:81/p", true, "::1", "81", "/p"},
        {"https://example.com/a.zip", false, "", "", ""},
        {"ftp://example.com/a.zip", false, "", "", ""},
        {"http://example.com:99999/a.zip", false, "", "", ""},
        {"http://example.com:/a.zip", true, "example.com", "80", "/a.zip"},
        {"http://user@example.com/a.zip", false, "", "", ""},
        {"http:///a.zip", false, "", "", ""},
        {"http://example.com/a\r\nX-Evil: 1", false, "", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        const auto parts = SplitDownloadUrl(c.url);
        // ASSERT, so the fields below are only read when a value is present.
        ASSERT_EQ(parts.has_value(), c.usable);
        if (!parts) continue;
        EXPECT_EQ(parts->host, c.host);
        EXPECT_EQ(parts->port, c.port);
        EXPECT_EQ(parts->target, c.target);
    }
}

}  // namespace
}  // namespace velquist

namespace velquist {
namespace {

// A folder with the marker file, or one without its write bit, counts as updated by the package
// manager; a writable folder without the marker does not.
TEST(PackagedProgramFolder, OnlyAFolderOfTheUsersOwnIsUpdatedThroughTallowin) {
    struct Case {
        const char* name;
        bool marker;
        std::filesystem::perms mode;
        bool packaged;
    };
    const Case cases[] = {
        {"an unpacked build", false, std::filesystem::perms(0755), false},
        {"the package's marker", true, std::filesystem::perms(0755), true},
        {"no write bit, root or not", false, std::filesystem::perms(0555), true},
    };
    for (const Case& c : cases) {
        testing::TempFolder folder;
        const std::string program = folder.file("program");
        std::filesystem::create_directories(program);
        if (c.marker) std::ofstream(program + "/" + kPackagedMarkerName) << "debian\n";
        // Applied after the marker is written, so the marker can still be created in the 0555
        // case.
        std::filesystem::permissions(program, c.mode);
        EXPECT_EQ(UpdatesThroughPackageManager(program), c.packaged) << c.name;
        // Restores the write bit so the temporary folder can be removed afterwards.
        std::filesystem::permissions(program, std::filesystem::perms(0755));
    }
    // A folder that does not exist counts as not packaged.
    EXPECT_FALSE(UpdatesThroughPackageManager("/nonexistent/velquist")) << "a folder not there";
    // The notice text must contain the version it is given.
    EXPECT_NE(PackageManagerUpdateText("1.0.2.3").find("1.0.2.3"), std::string::npos);
}

}  // namespace
}  // namespace velquist
