/*
 * Checks RankSettings, the store behind the settings file. The page count is read with a caller's
 * default, and damaged values are repaired on read. The client id, export history choice, worker
 * cap and export folder are written and read back. Writes keep every other key and fail without
 * leaving a damaged or stray file, even when the disk is full or the writer is killed. The helpers
 * read a file's bytes, count text without regard to case and list a folder, so the tests can
 * compare whole files and find leftover temporary files.
 */
#include "core/settings.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include "core/text.h"
#include "temp_folder.h"

namespace velquist {
namespace {

using namespace std::string_literals;
using testing::TempFolder;

// Binary mode keeps every byte as stored, so CR and odd bytes can be compared exactly.
std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

void WriteFile(const std::string& path, const std::string& content) {
    std::ofstream out(path, std::ios::binary);
    out << content;
}

// Only text is lowered, so part must be given in lower case. The search restarts one past each
// hit, so overlapping hits count: "aaa" holds "aa" twice.
std::size_t CountNoCase(const std::string& text, const std::string& part) {
    std::string folded = text;
    for (char& c : folded) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::size_t count = 0;
    for (auto at = folded.find(part); at != std::string::npos; at = folded.find(part, at + 1))
        ++count;
    return count;
}

// Used to show that a write leaves no temporary file beside the settings file.
std::vector<std::string> FolderEntries(const std::string& folder) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder))
        names.push_back(entry.path().filename().string());
    return names;
}

// readPageCount takes 5 as its default. 1 to 10 are accepted. Zero, eleven or a non-number give
// the default and write it back. A missing file, section or key gives the default without a write.
// Names match in any case, and the first key wins. A file over kMaxFileBytes gives the default.
TEST(RankSettings, PageCountRules) {
    // Comment lines past the size limit, with a valid count at the start.
    std::string huge = "[RankSettings]\nPageNum=3\n";
    while (huge.size() <= RankSettings::kMaxFileBytes) huge += "; padding padding padding\n";
    struct Case {
        const char* name;
        std::string content;  // file content, or "<none>" for no file
        int expected;
        bool rewritten;  // the current count is written back
    };
    const Case cases[] = {
        {"missing file", "<none>", 5, false},
        {"ten", "[RankSettings]\nPageNum=10\n", 10, false},
        {"one", "[RankSettings]\nPageNum=1\n", 1, false},
        {"zero", "[RankSettings]\nPageNum=0\n", 5, true},
        {"eleven", "[RankSettings]\nPageNum=11\n", 5, true},
        {"not a number", "[RankSettings]\nPageNum=abc\n", 5, true},
        {"missing section", "PageNum=7\n", 5, false},
        {"other section", "[Other]\nPageNum=7\n", 5, false},
        {"binary bytes", "\x01\xff\xfe\x00garbage\n[RankSettings]\nPageNum=3\n\x80\x81"s, 3, false},
        {"crlf lines", "[RankSettings]\r\nPageNum=8\r\n", 8, false},
        {"repeated key, first wins", "[RankSettings]\nPageNum=2\nPageNum=9\n", 2, false},
        {"key in lower case", "[RankSettings]\npagenum=8\n", 8, false},
        {"section in other case", "[RANKSETTINGS]\nPAGENUM=4\n", 4, false},
        {"repeated key in other case, first wins", "[RankSettings]\npagenum=2\nPageNum=9\n", 2,
         false},
        {"over the size limit reads as damaged", huge, 5, false},
    };
    for (const auto& c : cases) {
        TempFolder dir;
        const auto path = dir.file("RankSettings.ini");
        if (c.content != "<none>") WriteFile(path, c.content);
        RankSettings settings(path);
        EXPECT_EQ(settings.readPageCount(5), c.expected) << c.name;
        if (c.rewritten) {
            // Repaired: a second read finds the written count, and the file parses cleanly.
            EXPECT_NE(ReadFile(path).find("PageNum=5"), std::string::npos) << c.name;
            // A different default of 7 still gives 5, so this read found the stored count, not its
            // argument.
            EXPECT_EQ(settings.readPageCount(7), 5) << c.name;
        }
    }
}

// Junk before the section and a line without '=' damage the file. The bad PageNum gives the
// default, which is written back. The rewrite drops the junk bytes and keeps the Time value it
// could read.
TEST(RankSettings, DamagedFileIsRepairedOnWriteAndKeepsWhatCouldBeRead) {
    TempFolder dir;
    const auto path = dir.file("RankSettings.ini");
    WriteFile(path,
              "\xde\xad\xbe\xef\n[RankSettings]\nTime=time_1700000000\n"
              "PageNum=zz\nno equals sign here\n"s);
    RankSettings settings(path);
    EXPECT_EQ(settings.readPageCount(5), 5);
    const std::string repaired = ReadFile(path);
    EXPECT_EQ(repaired.find("\xde\xad"), std::string::npos);
    EXPECT_NE(repaired.find("PageNum=5"), std::string::npos);
    EXPECT_EQ(settings.readClientId(), "time_1700000000");
}

// With no file the id reads empty. writeClientId reports whether it stored the id. The id written
// then survives a page-count write, and only the settings file ends up in the folder.
TEST(RankSettings, ClientIdIsWrittenOnceAndReadBackWhole) {
    TempFolder dir;
    RankSettings settings(dir.file("RankSettings.ini"));
    EXPECT_EQ(settings.readClientId(), "");
    const auto written = settings.writeClientId();
    EXPECT_TRUE(written.stored);
    ASSERT_EQ(written.id.size(), 15u);  // "time_" and ten digits
    EXPECT_EQ(written.id.rfind("time_", 0), 0u);
    EXPECT_EQ(settings.readClientId(), written.id);
    EXPECT_TRUE(settings.writePageCount(10));
    EXPECT_EQ(settings.readClientId(), written.id);  // writing one key keeps the other
    EXPECT_EQ(settings.readPageCount(5), 10);
    EXPECT_EQ(FolderEntries(dir.path()), std::vector<std::string>{"RankSettings.ini"});
}

// A file already in lower case is updated in place: no second section or key in another spelling
// is added.
TEST(RankSettings, WriteKeepsTheSpellingFoundAndOneKey) {
    TempFolder dir;
    const auto path = dir.file("RankSettings.ini");
    WriteFile(path, "[ranksettings]\npagenum=8\ntime=time_1700000000\n");
    RankSettings settings(path);
    ASSERT_TRUE(settings.writePageCount(3));
    const std::string written = ReadFile(path);
    EXPECT_EQ(CountNoCase(written, "[ranksettings]"), 1u) << written;
    EXPECT_EQ(CountNoCase(written, "pagenum"), 1u) << written;
    EXPECT_EQ(CountNoCase(written, "time="), 1u) << written;
    EXPECT_EQ(settings.readPageCount(5), 3);
    EXPECT_EQ(settings.readClientId(), "time_1700000000");
}

// The window's own choices live in a section of their own, beside the two keys.
TEST(RankSettings, ExportHistoryChoiceKeepsItsOwnSection) {
    // The absent key reads false. Writing true adds a [Velquist] section after the existing lines
    // and leaves them unchanged, as the exact file text shows.
    TempFolder dir;
    const auto path = dir.file("RankSettings.ini");
    WriteFile(path, "[RankSettings]\nPageNum=7\nTime=time_1700000000\n");
    RankSettings settings(path);
    EXPECT_FALSE(settings.readExportHistory());
    ASSERT_TRUE(settings.writeExportHistory(true));
    EXPECT_TRUE(settings.readExportHistory());
    EXPECT_EQ(ReadFile(path),
              "[RankSettings]\nPageNum=7\nTime=time_1700000000\n[Velquist]\nExportHistory=1\n");
    ASSERT_TRUE(settings.writeExportHistory(false));
    EXPECT_FALSE(settings.readExportHistory());
    EXPECT_EQ(settings.readPageCount(5), 7);
    EXPECT_EQ(settings.readClientId(), "time_1700000000");
}

// A damaged cap must never limit a run by accident (nor leave it without workers): it reads as
// no cap.
TEST(RankSettings, WorkerCapReadsOnlyAWholeNumberInRangeAndWritesOnlyOne) {
    TempFolder dir;
    const auto path = dir.file("RankSettings.ini");
    RankSettings settings(path);
    // With no file the cap reads 0.
    EXPECT_EQ(settings.readWorkerCap(), 0);  // no file
    struct Case {
        const char* stored;
        int expected;
    };
    // Over the range, trailing text, a sign, empty text or a value past the integer type all read
    // as 0, like "0" itself.
    for (const Case& c : {Case{"12", 12}, Case{"500", 500}, Case{"501", 0}, Case{"12abc", 0},
                          Case{"-3", 0}, Case{"", 0}, Case{"99999999999", 0}, Case{"0", 0}}) {
        WriteFile(path, "[RankSettings]\nPageNum=7\n[Velquist]\nMaxWorkers="s + c.stored + "\n");
        EXPECT_EQ(settings.readWorkerCap(), c.expected) << c.stored;
    }
    ASSERT_TRUE(settings.writeWorkerCap(40));
    EXPECT_EQ(settings.readWorkerCap(), 40);
    // Out-of-range values are refused and leave the stored 40 in place.
    EXPECT_FALSE(settings.writeWorkerCap(-1));
    EXPECT_FALSE(settings.writeWorkerCap(RankSettings::kMaxWorkerCap + 1));
    EXPECT_EQ(settings.readWorkerCap(), 40);
    ASSERT_TRUE(settings.writeWorkerCap(0));
    // Writing 0 is allowed and replaces the existing MaxWorkers line in place.
    EXPECT_EQ(ReadFile(path), "[RankSettings]\nPageNum=7\n[Velquist]\nMaxWorkers=0\n");
}

TEST(RankSettings, ExportFolderIsKeptBesideTheHistoryChoiceAsOneLine) {
    TempFolder dir;
    const auto path = dir.file("RankSettings.ini");
    WriteFile(path, "[RankSettings]\nPageNum=7\nTime=time_1700000000\n");
    RankSettings settings(path);
    EXPECT_EQ(settings.readExportFolder(), "");
    ASSERT_TRUE(settings.writeExportHistory(true));
    // Spaces, '=', ';' and non-ASCII text are stored as they are on a single line.
    ASSERT_TRUE(settings.writeExportFolder("/home/me/文档/报表 2026=季度;一"));
    EXPECT_EQ(settings.readExportFolder(), "/home/me/文档/报表 2026=季度;一");
    EXPECT_EQ(ReadFile(path),
              "[RankSettings]\nPageNum=7\nTime=time_1700000000\n[Velquist]\nExportHistory=1\n"
              "ExportFolder=/home/me/文档/报表 2026=季度;一\n");
    // Names the file would not read back as written are left out; the stored one stays.
    const std::string refused[] = {"/a\nPageNum=1", "/a\r", " /lead", "/trail ",
                                   std::string("/a\0b", 4)};
    // A newline, CR, leading or trailing space or NUL is refused. The first of these would
    // otherwise add a PageNum line, which the page count check below rules out.
    for (const std::string& bad : refused) EXPECT_FALSE(settings.writeExportFolder(bad)) << bad;
    EXPECT_EQ(settings.readExportFolder(), "/home/me/文档/报表 2026=季度;一");
    EXPECT_EQ(settings.readPageCount(5), 7);
}

// Runs `write` in a child process whose files may grow to at most `maxBytes`, as on a full disk;
// true when the child's write reported success.
bool WriteWithFileSizeLimit(const RankSettings& settings, rlim_t maxBytes) {
    // The limit is set only in the child, so the test process keeps its own.
    const pid_t pid = fork();
    if (pid == 0) {
        signal(SIGXFSZ, SIG_IGN);  // a write past the limit then fails instead of killing
        const rlimit limit{maxBytes, maxBytes};
        // RLIMIT_FSIZE caps the size of any file the child writes. Eight bytes is too little for
        // the new contents.
        setrlimit(RLIMIT_FSIZE, &limit);
        // _exit ends the forked copy of the test runner without its exit handlers. The exit code
        // carries the write's result.
        _exit(settings.writePageCount(9) ? 0 : 1);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    // A child ended by a signal counts as a failed write.
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Three failed writes: the disk full, a folder where the file should be, a missing parent folder.
// Each returns false and leaves what was there before.
TEST(RankSettings, FailedWriteLeavesThePreviousFile) {
    const std::string old = "[RankSettings]\nPageNum=4\nTime=time_1700000000\n";
    TempFolder dir;
    const auto path = dir.file("RankSettings.ini");

    WriteFile(path, old);
    EXPECT_FALSE(WriteWithFileSizeLimit(RankSettings(path), 8)) << "disk full";
    EXPECT_EQ(ReadFile(path), old);
    // Only the settings file remains, so no temporary file from the failed write is left behind.
    EXPECT_EQ(FolderEntries(dir.path()), std::vector<std::string>{"RankSettings.ini"});

    const auto blocked = dir.file("blocked");
    std::filesystem::create_directories(blocked + "/RankSettings.ini");
    EXPECT_FALSE(RankSettings(blocked + "/RankSettings.ini").writePageCount(3)) << "a folder";
    EXPECT_TRUE(std::filesystem::is_directory(blocked + "/RankSettings.ini"));
    EXPECT_EQ(FolderEntries(blocked), std::vector<std::string>{"RankSettings.ini"});

    EXPECT_FALSE(RankSettings(dir.file("missing/RankSettings.ini")).writePageCount(3));
    // A write never creates a missing parent folder.
    EXPECT_FALSE(std::filesystem::exists(dir.file("missing")));
}

// Each round a child rewrites the page count without end and is killed after a random delay. The
// id and a count of 1 to 10 must then read back, so a kill never leaves a half-written file. The
// fixed seed repeats the same delays on every run.
TEST(RankSettings, KillMidWriteNeverLosesTheClientId) {
    TempFolder dir;
    const auto path = dir.file("RankSettings.ini");
    WriteFile(path, "[RankSettings]\nPageNum=5\nTime=time_1700000000\n");
    const RankSettings settings(path);
    std::mt19937 random(20240611);
    for (int round = 0; round < 40; ++round) {
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0)
            for (int i = 0;; ++i) settings.writePageCount(i % 10 + 1);
        // random() % 3000 is 0 to 2999, so the delay runs from 200 to 3199 microseconds.
        usleep(200 + random() % 3000);
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        ASSERT_EQ(settings.readClientId(), "time_1700000000") << "round " << round;
        // The default of 0 lies outside 1 to 10, so a count that could not be read fails the next
        // check.
        const int pages = settings.readPageCount(0);
        ASSERT_TRUE(pages >= 1 && pages <= 10) << "round " << round;
    }
}

}  // namespace
}  // namespace velquist
