/*
 * Tests the program's import and export commands, and the keyword list output that exports must
 * match, by running the built program through CliRunner. Fixture helpers write input files into
 * the runner's folder and run SQL straight on its database, to set up ranks and history no command
 * makes quickly. They also split TSV output into cells and read exported workbooks back. PeakKb
 * forks a lone run of the binary and reports its peak resident size, so large imports, lists and
 * exports are checked against fixed memory allowances. Exports are compared cell for cell with
 * what `keywords list` prints under the same choice.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <json/json.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <optional>
#include <regex>
#include <sstream>

#include "../records/workbook_test_support.h"
#include "cli_test_support.h"
#include "core/text.h"

namespace velquist {
namespace {

using testing::CliResult;
using testing::CliRunner;
using testing::Has;
using testing::MakeXls;
using testing::MakeXlsx;
using testing::ReadXlsx;
using testing::WriteFile;

using Rows = std::vector<std::vector<std::string>>;
namespace fs = std::filesystem;

class CliImportExport : public ::testing::Test {
  protected:
    std::string path(const std::string& name) const { return cli.folder() + "/" + name; }
    // Returns the full path so that a test case can write a file and name it in one expression.
    std::string file(const std::string& name, const std::string& bytes) const {
        WriteFile(path(name), bytes);
        return path(name);
    }

    // Runs SQL on the data folder's database, which an earlier command has created.
    void exec(const std::string& sql) const { ASSERT_EQ(testing::RunSql(cli.dataDir, sql), ""); }

    // The cells of a TSV table, heading row first.
    static Rows Tsv(const std::string& text) {
        Rows rows;
        std::istringstream lines(text);
        for (std::string line; std::getline(lines, line);) {
            auto& row = rows.emplace_back();
            std::size_t start = 0;
            for (;;) {
                // Each tab ends a cell. When no tab is left, find returns npos and substr takes
                // the rest of the line, so a line with k tabs gives k + 1 cells. For example
                // "a\t\tb" gives "a", "" and "b", and an empty line gives one empty cell.
                const auto tab = line.find('\t', start);
                row.push_back(line.substr(start, tab - start));
                if (tab == std::string::npos) break;
                start = tab + 1;
            }
        }
        return rows;
    }

    // With `paid`, the paid list is read instead; the result keeps the heading row first.
    Rows list(bool paid) const {
        std::vector<std::string> args = {"--format", "tsv", "keywords", "list"};
        if (paid) args.push_back("--paid");
        const CliResult r = cli.run(args);
        EXPECT_EQ(r.exitCode, 0) << r.err;
        return Tsv(r.out);
    }

    // The exported sheet, each row padded to the heading row.
    Rows exported(const std::string& workbook) const {
        Rows rows = ReadXlsx(cli.folder(), workbook).rows;
        // The heading row sets the width: shorter rows gain empty cells and longer ones are cut.
        // This needs at least one row for front().
        for (auto& row : rows) row.resize(rows.front().size());
        return rows;
    }

    CliRunner cli;
};

TEST_F(CliImportExport, EveryFileKindImportsIntoBothLists) {
    // The heading sits in C1 rather than A1, and a numeric cell, 12345, is imported as the keyword
    // text "12345".
    MakeXlsx(cli.folder(), path("natural.xlsx"),
             "ws['C1'] = '关键词'\nws['C2'] = '表格词'\nws['C3'] = 12345");
    // The .xls carries plan and unit columns next to the keywords.
    MakeXls(cli.folder(), path("paid.xls"), R"(
ws.write(0, 0, '关键词')
ws.write(0, 1, '推广计划')
ws.write(0, 2, '推广单元')
ws.write(1, 0, '旧表格词')
ws.write(1, 1, '计划一')
ws.write(1, 2, '单元甲')
)");
    // Each step's expected output is matched as a substring of stdout, not as the whole of it.
    struct Step {
        std::vector<std::string> args;
        std::string out;
    } steps[] = {
        {{"import", file("natural.txt", "\xEF\xBB\xBF文本词\r\n鲜花\r\n")},
         "velquist: 2 keywords read, 2 added, 0 already"},
        {{"import", path("natural.xlsx")}, "velquist: 2 keywords read, 2 added"},
        {{"import", "--paid", file("paid.csv", "a,b\n鲜花\n")},
         "添加完毕\nvelquist: 2 keywords read"},
        {{"import", "--paid", path("paid.xls")}, "添加完毕\n"},
        {{"import", file("again.txt", "鲜花\n新词\n")},
         "您添加的内容包含已有的或重复的项，其余项已添加完毕\nvelquist: 2 keywords read, 1 added, "
         "1 already"},
    };
    for (const auto& step : steps) {
        const CliResult r = cli.run(step.args);
        EXPECT_EQ(r.exitCode, 0) << step.args.back() << "\n" << r.err;
        EXPECT_TRUE(Has(r.out, step.out)) << step.args.back() << "\n" << r.out;
    }
    // Natural keywords carry no plan or unit, and none has been checked, so every query time is
    // empty.
    EXPECT_EQ(list(false), (Rows{{"编号", "关键词", "查询时间"},
                                 {"1", "文本词", ""},
                                 {"2", "鲜花", ""},
                                 {"3", "表格词", ""},
                                 {"4", "12345", ""},
                                 {"6", "新词", ""}}));
    // Paid keywords imported without plan and unit columns get 默认 for both.
    EXPECT_EQ(list(true), (Rows{{"编号", "关键词", "推广计划", "推广单元", "查询时间"},
                                {"1", "a,b", "默认", "默认", ""},
                                {"2", "鲜花", "默认", "默认", ""},
                                {"3", "旧表格词", "计划一", "单元甲", ""}}));
}

TEST_F(CliImportExport, RefusedFilesExitOneWithTheSystemsMessageAndAddNothing) {
    // The heading is in AA1, past the A1 to Z1 range the reason names.
    MakeXlsx(cli.folder(), path("aa.xlsx"), "ws['AA1'] = '关键词'\nws['AA2'] = 'x'");
    // Each case gives the first line of stderr and a reason found in the rest. The NUL case builds
    // its string with an explicit length of 6, because construction from a bare literal would stop
    // at the NUL.
    struct Case {
        std::string file;
        std::string message;
        std::string reason;
    } cases[] = {
        {file("upper.TXT", "x"), "文件扩展名不正确", "does not end in"},
        {file("blank.txt", "\r\n \r\n"), "该文档无内容", "no keyword"},
        {file("nul.txt", std::string("a\r\nb\0c", 6)), "无法导入的文档", "NUL"},
        {file("text.xls", "关键词\r\nx\r\n"), "无法导入的文档", "neither an xlsx nor an xls"},
        {path("aa.xlsx"), "导入的Excel不符合规则，请查看“导入说明”！", "A1 to Z1"},
        {path("missing.csv"), "无法导入的文档", "cannot be opened"},
    };
    for (const auto& c : cases) {
        // Each file is refused both as a natural and as a paid import, with `--paid` placed right
        // after "import".
        for (const bool paid : {false, true}) {
            std::vector<std::string> args = {"import", c.file};
            if (paid) args.insert(args.begin() + 1, "--paid");
            const CliResult r = cli.run(args);
            EXPECT_EQ(r.exitCode, 1) << c.file;
            EXPECT_TRUE(
                r.err.starts_with(c.message + "\nvelquist: " + c.file + " was not imported: "))
                << r.err;
            EXPECT_TRUE(Has(r.err, c.reason)) << r.err;
            EXPECT_EQ(r.out, "");
        }
    }
    // One row means only the heading: no refused import added anything.
    EXPECT_EQ(list(false).size(), 1u);
    EXPECT_EQ(list(true).size(), 1u);

    // Usage errors exit 2, apart from refused files, which exit 1.
    const std::vector<std::vector<std::string>> usage = {
        {"import"}, {"import", "a.txt", "b.txt"}, {"import", "--bogus", "a.txt"}};
    for (const auto& args : usage) EXPECT_EQ(cli.run(args).exitCode, 2) << args.back();
    const CliResult help = cli.run({"import", "--help"});
    EXPECT_EQ(help.exitCode, 0);
    EXPECT_TRUE(Has(help.out, "usage: velquist import [--paid] FILE")) << help.out;
}

// A workbook that crashed the old .xls library, and a reader program that crashes: either way the
// import exits 1 with the system's message and adds nothing.
TEST_F(CliImportExport, AWorkbookThatCrashesItsReaderExitsOneWithTheMessage) {
    // The .xls is built with damaged text flags, and the expected reason is that its shared texts
    // are damaged.
    testing::MakeXlsWithBadTextFlags(cli.folder(), path("bad_flags.xls"));
    MakeXlsx(cli.folder(), path("good.xlsx"), "ws['A1'] = '关键词'\nws['A2'] = 'x'");
    // The script sends itself SIGSEGV; owner_all gives it the execute permission it needs to run
    // as the reader.
    const std::string crashing = file("crashing-reader", "#!/bin/sh\nkill -SEGV $$\n");
    fs::permissions(crashing, fs::perms::owner_all);
    struct Case {
        std::string file;
        std::optional<std::string> reader;
        std::string reason;
    } cases[] = {
        {path("bad_flags.xls"), std::nullopt, "the workbook's shared texts are damaged"},
        {path("good.xlsx"), crashing, "the workbook reader was killed by signal 11"},
    };
    for (const auto& c : cases) {
        // The first case names no reader program; the second names the crashing script through
        // this variable.
        cli.environment = {{"VELQUIST_SHEET_READER", c.reader}};
        const CliResult r = cli.run({"import", c.file});
        EXPECT_EQ(r.exitCode, 1) << c.file << "\n" << r.err;
        // The whole of stderr is checked; signal 11 is SIGSEGV.
        EXPECT_EQ(r.err,
                  "无法导入的文档\nvelquist: " + c.file + " was not imported: " + c.reason + "\n");
    }
    cli.environment = {};
    // Neither case added a keyword.
    EXPECT_EQ(list(false).size(), 1u);
}

// Runs the program alone and returns its peak resident size in kB.
long PeakKb(const CliRunner& cli, std::vector<std::string> args, int& exitCode) {
    // The binary path, then the runner's data folder, then the command, the same layout CliRunner
    // is given for its own runs.
    std::vector<std::string> full = {std::string(VELQUIST_BINARY_DIR) + "/cli/velquist",
                                     "--data-dir", cli.dataDir};
    full.insert(full.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // data() gives writable pointers into the strings of `full`, which outlive execv; the array
    // ends in nullptr as execv requires.
    for (auto& a : full) argv.push_back(a.data());
    argv.push_back(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        // stdout and stderr go to /dev/null, because the long lists print hundreds of thousands of
        // lines that no test here reads.
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        dup2(null, 2);
        execv(argv[0], argv.data());
        // Reached only when execv fails; _exit leaves at once, without running this test process's
        // exit handlers in the child, and 127 reports the failure.
        _exit(127);
    }
    int status = 0;
    rusage usage{};
    // wait4 returns the child's resource usage along with its status; ru_maxrss is in kilobytes on
    // Linux.
    wait4(pid, &status, 0, &usage);
    // A child killed by a signal reports -1, which fails the exit code check.
    exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return usage.ru_maxrss;
}

TEST_F(CliImportExport, FiftyMegabyteTextImportsInBoundedMemoryAndLargerIsRefused) {
    std::string text;
    // 51 MiB (53,477,376 bytes) holds the whole text, so the appends in the loop do not
    // reallocate.
    text.reserve(51u << 20);
    int lines = 0;
    // The loop stops once the text passes 50 MiB (52,428,800 bytes). The number counts up from
    // 1000000, so every line is a distinct keyword.
    while (text.size() < (50u << 20)) {
        text += "北京鲜花速递同城配送关键词" + std::to_string(1000000 + lines++) + " 上门\r\n";
    }
    file("fifty.txt", text);
    // Frees the 50 MB buffer before PeakKb forks, so the copy of this process that becomes the
    // measured child does not start out holding it.
    text = {};
    int exitCode = -1;
    const long peakKb = PeakKb(cli, {"import", path("fifty.txt")}, exitCode);
    EXPECT_EQ(exitCode, 0);
    // The file, its keywords and SQLite's cache; far from what the keywords' count would suggest
    // if every line were kept as a separate allocation of the whole file. AddressSanitizer's
    // redzones and its quarantine of freed blocks add about as much again.
#if defined(__SANITIZE_ADDRESS__)
    constexpr long kAllowanceKb = 800 * 1024;
#else
    constexpr long kAllowanceKb = 400 * 1024;
#endif
    EXPECT_LT(peakKb, kAllowanceKb) << lines << " lines";
    const CliResult r = cli.run({"--format", "tsv", "keywords", "list"});
    // One line per imported keyword plus the heading.
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), lines + 1);

    const std::string huge = file("huge.txt", "x\n");
    // truncate stretches the two-byte file to 65 MiB without writing data, one MiB past the 64 MB
    // limit.
    ASSERT_EQ(truncate(huge.c_str(), 65 << 20), 0);
    const CliResult refused = cli.run({"import", huge});
    EXPECT_EQ(refused.exitCode, 1);
    EXPECT_TRUE(Has(refused.err, "无法导入的文档\nvelquist: " + huge +
                                     " was not imported: it is larger than 64 MB"))
        << refused.err;
}

// A list far longer than any buffer: every format and the export keep to the memory of a few rows,
// where holding the list took about 1.5 kB per keyword (300 MB here), and print it whole.
TEST_F(CliImportExport, ALongListIsPrintedAndExportedWholeInBoundedMemory) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "AddressSanitizer keeps freed rows in quarantine, up to 256 MB";
#endif
    constexpr int kKeywords = 200000;
    // Any command creates the database that exec needs; listing sites changes nothing.
    cli.run({"sites", "list"});
    // Five selected sites and 200,000 keywords, with a rank for every keyword and site pair, that
    // is 1,000,000 rank rows. Keyword n ranks n % 60 + 1; for 200000 that is 20 + 1, so 21st.
    exec(R"(INSERT INTO website (url,selected) VALUES
              ('www.a.com',1),('www.b.com',1),('www.c.com',1),('www.d.com',1),('www.e.com',1);
            WITH RECURSIVE k(n) AS (SELECT 1 UNION ALL SELECT n+1 FROM k WHERE n<)" +
         std::to_string(kKeywords) + R"()
            INSERT INTO seokeyword (keyword,time,keywordId)
              SELECT '北京鲜花速递关键词'||n||'号', '2024-05-01 10:00:00', n FROM k;
            INSERT INTO seorank (rank,rankNum,url,keywordId)
              SELECT '第'||(keywordId%60+1)||'名', keywordId%60+1, url, keywordId
              FROM seokeyword, website;)");

    // Each command runs alone in PeakKb, so its peak covers that command and nothing else.
    const std::vector<std::string> commands[] = {
        {"keywords", "list"},
        {"--format", "tsv", "keywords", "list"},
        {"--format", "json", "keywords", "list"},
        {"export", path("long.xlsx")},
    };
#if defined(__SANITIZE_THREAD__)
    constexpr long kAllowanceKb = 200 * 1024;
#else
    constexpr long kAllowanceKb = 80 * 1024;
#endif
    for (const auto& args : commands) {
        int exitCode = -1;
        EXPECT_LT(PeakKb(cli, args, exitCode), kAllowanceKb) << args.back();
        EXPECT_EQ(exitCode, 0) << args.back();
    }

    // Whole and in order: the last keyword on the last line, after every other one.
    const CliResult tsv = cli.run({"--format", "tsv", "keywords", "list"});
    // 200,000 keyword lines plus the heading.
    EXPECT_EQ(std::count(tsv.out.begin(), tsv.out.end(), '\n'), kKeywords + 1);
    const Rows rows = Tsv(tsv.out);
    // Keyword n is row n, because the heading is row 0 and the ids follow the order of insertion;
    // the first, middle and last keywords are checked.
    for (const int n : {1, kKeywords / 2, kKeywords}) {
        const std::vector<std::string> expected = {std::to_string(n),
                                                   "北京鲜花速递关键词" + std::to_string(n) + "号",
                                                   "2024-05-01 10:00:00"};
        ASSERT_GT(rows.size(), static_cast<std::size_t>(n));
        EXPECT_EQ(std::vector<std::string>(rows[n].begin(), rows[n].begin() + 3), expected);
        // Cell 7 is the fifth site's rank after the id, keyword, time and four earlier sites. For
        // keyword 1 it reads 第2名, and for 100000 (100000 % 60 = 40) it reads 第41名.
        EXPECT_EQ(rows[n][7], "第" + std::to_string(n % 60 + 1) + "名");
    }
    const CliResult text = cli.run({"keywords", "list"});
    EXPECT_EQ(std::count(text.out.begin(), text.out.end(), '\n'), kKeywords + 1);
    // The text table ends with the last keyword and its five 第21名 ranks, padded to the column
    // widths.
    EXPECT_TRUE(
        text.out.ends_with("200000  北京鲜花速递关键词200000号  2024-05-01 10:00:00  "
                           "第21名     第21名     第21名     第21名     第21名\n"))
        << text.out.substr(text.out.size() - 200);
    // Counts the `<row ` tags in the sheet XML with Python's zipfile: 200,001 rows, and the last
    // keyword appears exactly once.
    const std::string counted = testing::RunPython(cli.folder(), R"(import sys, zipfile
sheet = zipfile.ZipFile(sys.argv[1]).read('xl/worksheets/sheet1.xml').decode()
sys.stdout.write('%d %d' % (sheet.count('<row '), sheet.count('北京鲜花速递关键词200000号')))
)",
                                                   {path("long.xlsx")});
    EXPECT_EQ(counted, std::to_string(kKeywords + 1) + " 1");
}

TEST_F(CliImportExport, JsonUsesStableEnglishKeysAndEndsWithANewline) {
    cli.run({"sites", "add", "www.a.com"});
    cli.run({"sites", "add", "www.b.com"});
    cli.run({"sites", "disable", "www.b.com"});
    cli.run({"keywords", "add", "鲜花", "玫瑰"});
    cli.run({"keywords", "add", "--paid", "--plan", "计划一", "--unit", "单元甲", "付费词"});
    // 鲜花 gets a query time and a rank for each site; the one paid keyword gets a time and a paid
    // rank.
    exec(R"(UPDATE seokeyword SET time='2024-05-01 10:00:00' WHERE keyword='鲜花';
            INSERT INTO seorank (keywordId,url,rank,rankNum) VALUES
              (1,'www.a.com','第1名，第1页',1), (1,'www.b.com','无',1001);
            INSERT INTO semrank (keywordId,url,rank,rankNum) VALUES (1,'www.a.com','左4',4);
            UPDATE keyword SET time='2024-05-01 10:00:01';)");

    CliResult r = cli.run({"--format", "json", "keywords", "list"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_TRUE(r.out.ends_with("]\n"));
    Json::Value rows;
    ASSERT_TRUE(Json::Reader().parse(r.out, rows)) << r.out;
    ASSERT_EQ(rows.size(), 2u);
    // jsoncpp returns member names sorted, so this checks which keys exist, not the order they
    // were printed in.
    EXPECT_EQ(rows[0].getMemberNames(),
              (std::vector<std::string>{"id", "keyword", "ranks", "time"}));
    EXPECT_TRUE(rows[0]["id"].isInt());
    EXPECT_EQ(rows[0]["id"].asInt(), 1);
    EXPECT_EQ(rows[0]["keyword"].asString(), "鲜花");
    EXPECT_EQ(rows[0]["time"].asString(), "2024-05-01 10:00:00");
    EXPECT_EQ(rows[0]["ranks"].getMemberNames(), std::vector<std::string>{"www.a.com"});
    EXPECT_EQ(rows[0]["ranks"]["www.a.com"].asString(), "第1名，第1页");
    // An unchecked keyword still has a key for each shown site, holding an empty string.
    EXPECT_EQ(rows[1]["ranks"]["www.a.com"].asString(), "");

    r = cli.run({"--format", "json", "keywords", "list", "--paid"});
    ASSERT_TRUE(Json::Reader().parse(r.out, rows)) << r.out;
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].getMemberNames(),
              (std::vector<std::string>{"id", "keyword", "plan", "ranks", "time", "unit"}));
    EXPECT_EQ(rows[0]["plan"].asString(), "计划一");
    EXPECT_EQ(rows[0]["unit"].asString(), "单元甲");
    EXPECT_EQ(rows[0]["ranks"]["www.a.com"].asString(), "左4");

    // Deleting the only unit leaves 计划一 as a plan without units, and a paid keyword added under
    // 计划二 without --unit gets the unit 默认.
    cli.run({"tree", "delete-unit", "--plan", "计划一", "单元甲"});
    cli.run({"keywords", "add", "--paid", "--plan", "计划二", "词"});
    r = cli.run({"--format", "json", "tree"});
    ASSERT_TRUE(Json::Reader().parse(r.out, rows)) << r.out;
    EXPECT_TRUE(r.out.ends_with("]\n"));
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].getMemberNames(),
              (std::vector<std::string>{"plan", "planId", "unit", "unitId"}));
    EXPECT_EQ(rows[0]["plan"].asString(), "计划一");
    EXPECT_TRUE(rows[0]["unitId"].isNull());  // a plan without units
    EXPECT_EQ(rows[1]["planId"].asInt(), 2);
    EXPECT_EQ(rows[1]["unit"].asString(), "默认");

    // The tables for people and for TSV keep their headings.
    r = cli.run({"keywords", "list"});
    // The text table pads its columns with spaces, the TSV table with single tabs, and both keep
    // the Chinese headings.
    EXPECT_TRUE(r.out.starts_with("编号  关键词  查询时间             www.a.com\n")) << r.out;
    EXPECT_EQ(list(false).front(),
              (std::vector<std::string>{"编号", "关键词", "查询时间", "www.a.com"}));
}

TEST_F(CliImportExport, ExportHoldsExactlyWhatTheListShows) {
    cli.run({"sites", "add", "www.c.com"});
    cli.run({"sites", "add", "www.a.com"});
    cli.run({"sites", "add", "www.b.com"});
    cli.run({"sites", "disable", "www.b.com"});
    cli.run({"import", file("words.txt", "鲜花\n玫瑰\n007\n")});
    cli.run({"import", "--paid", file("paid.txt", "付费词\n")});
    // 鲜花 and 007 are checked and 玫瑰 is not. The paid keyword is checked, so a paid --unqueried
    // export has nothing to write.
    exec(R"(UPDATE seokeyword SET time='2024-05-01 10:00:00' WHERE keyword IN ('鲜花','007');
            INSERT INTO seorank (keywordId,url,rank,rankNum) VALUES
              (1,'www.a.com','第14名，第2页',14), (1,'www.c.com','无',1001),
              (3,'www.a.com','查询失败',0), (3,'www.b.com','第1名，第1页',1);
            UPDATE keyword SET time='2024-05-01 10:00:01';
            INSERT INTO semrank (keywordId,url,rank,rankNum) VALUES (1,'www.c.com','右2',2);)");

    // The list without its id column, the rows the choice takes.
    auto shown = [&](bool paid, const std::string& choice) {
        // The heading row (i == 0) is always kept, and an empty time cell marks a keyword as
        // unchecked.
        Rows rows = list(paid);
        const std::size_t timeColumn = paid ? 4 : 2;
        Rows kept;
        for (std::size_t i = 0; i < rows.size(); ++i) {
            const bool queried = !rows[i][timeColumn].empty();
            if (i > 0 &&
                ((choice == "--finished" && !queried) || (choice == "--unqueried" && queried)))
                continue;
            // The export has no id column, so the first cell of each list row is dropped before
            // comparing.
            kept.emplace_back(rows[i].begin() + 1, rows[i].end());
        }
        return kept;
    };
    for (const bool paid : {false, true}) {
        for (const std::string choice : {"--all", "--finished", "--unqueried"}) {
            const std::string workbook = path("export.xlsx");
            std::vector<std::string> args = {"export", choice, workbook};
            if (paid) args.insert(args.begin() + 1, "--paid");
            const Rows expected = shown(paid, choice);
            const CliResult r = cli.run(args);
            // Only the heading is left: the export must refuse with exit 1 and a reason matching
            // the choice and the list.
            if (expected.size() == 1) {  // nothing to export
                EXPECT_EQ(r.exitCode, 1) << choice;
                const std::string keywords = paid ? "paid keywords" : "keywords";
                const std::string why =
                    choice == "--finished"    ? "none of the " + keywords + " has been checked"
                    : choice == "--unqueried" ? "every one of the " + keywords + " has been checked"
                                              : "no " + keywords + " are stored";
                EXPECT_EQ(r.err, "velquist: nothing to export: " + why + "\n") << choice;
                continue;
            }
            ASSERT_EQ(r.exitCode, 0) << choice << "\n" << r.err;
            // On success, stdout names the file and the folder it went to.
            EXPECT_EQ(r.out, "成功导出文件 [ export.xlsx ] 到 [ " + cli.folder() + " ]\n");
            EXPECT_EQ(exported(workbook), expected) << (paid ? "paid " : "natural ") << choice;
        }
    }
    EXPECT_EQ(shown(false, "--all").front(),
              (std::vector<std::string>{"关键词", "查询时间", "www.a.com", "www.c.com"}));

    // A folder gets a file named by the time of the export.
    const CliResult r = cli.run({"export", "--paid", cli.folder()});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    const std::regex named(
        R"(成功导出文件 \[ (\d{4}-\d\d-\d\d_\d\d-\d\d-\d\dSEM\.xlsx) \] 到 .*\n)");
    std::smatch match;
    ASSERT_TRUE(std::regex_match(r.out, match, named)) << r.out;
    EXPECT_TRUE(fs::exists(path(match[1])));
}

TEST_F(CliImportExport, ExportWithHistoryAddsTheHistorySheetOfTheExportedSites) {
    cli.run({"sites", "add", "www.c.com"});
    cli.run({"sites", "add", "www.a.com"});
    cli.run({"keywords", "add", "鲜花", "玫瑰"});
    // mktime reads these fields as local time; tm_mon counts from 0, so 2 is the third month, and
    // tm_isdst = -1 lets mktime decide whether daylight time applies. The history table stores the
    // resulting seconds since the epoch.
    std::tm local{};
    local.tm_year = 2026 - 1900;
    local.tm_mon = 2;
    local.tm_mday = 1;
    local.tm_hour = 8;
    local.tm_isdst = -1;
    const std::string time = std::to_string(std::mktime(&local));
    // Two checks of 鲜花, one of them also of a site removed since; 玫瑰 has none.
    exec(R"(INSERT INTO historykeyword (id,kind,keyword,plan,unit) VALUES (1,0,'鲜花','','');
            INSERT INTO historysite (id,url) VALUES (1,'www.a.com'),(2,'www.c.com'),(3,'www.gone.com');
            INSERT INTO historyrank (id,rank) VALUES (1,'第3名，第1页'),(2,'无'),(3,'查询失败');
            INSERT INTO rankhistory (historyKeywordId,time,siteId,rankId,rankNum,state) VALUES
              (1,)" +
         time + R"(,1,1,3,0), (1,)" + time + R"(,2,2,50,1), (1,)" + time + R"(,3,1,3,0), (1,)" +
         time + R"(+60,1,3,10,2);)");

    const std::string workbook = path("history.xlsx");
    CliResult r = cli.run({"export", "--history", workbook});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    // ReadXlsx with index 1 reads the workbook's second sheet.
    const auto sheet = ReadXlsx(cli.folder(), workbook, 1);
    EXPECT_EQ(sheet.sheets, (std::vector<std::string>{"Sheet1", "排名历史"}));
    EXPECT_EQ(sheet.rows, (Rows{{"关键词", "网址", "查询时间", "排名"},
                                {"鲜花", "www.a.com", "2026-03-01 08:00:00", "第3名，第1页"},
                                {"鲜花", "www.c.com", "2026-03-01 08:00:00", "无"},
                                {"鲜花", "www.a.com", "2026-03-01 08:01:00", "查询失败"}}));
    // The keyword sheet holds its heading and two keywords, whether or not they have history.
    EXPECT_EQ(exported(workbook).size(), 3u);

    // Exporting again without --history gives a workbook with only the keyword sheet.
    r = cli.run({"export", workbook});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(ReadXlsx(cli.folder(), workbook).sheets, std::vector<std::string>{"Sheet1"});
}

// The history sheet's rows are counted before anything else: a history longer than a sheet is
// refused before the workbook is even begun, and a choice of keywords is counted on its own.
TEST_F(CliImportExport, AHistoryLongerThanASheetIsRefusedFromACountFirst) {
    // 524,288 checks of each of two sites make 1,048,576 rows, one more than the 1,048,575 a sheet
    // holds below its heading (1,048,576 rows in all).
    cli.run({"sites", "add", "www.a.com"});
    cli.run({"sites", "add", "www.b.com"});
    cli.run({"keywords", "add", "长历史", "短历史"});
    cli.run({"keywords", "add", "--paid", "--plan", "计划", "--unit", "单元", "付费词"});
    // 长历史: 524,288 checks of both sites, one row more than a sheet holds below its heading.
    // 短历史 has been checked (and so is the one --finished exports): two rows. 付费词: one.
    exec(R"(UPDATE seokeyword SET time='2024-05-01 10:00:00' WHERE keyword='短历史';
            INSERT INTO seorank (keywordId,url,rank,rankNum)
              SELECT keywordId,'www.a.com','无',1001 FROM seokeyword WHERE keyword='短历史';
            INSERT INTO historykeyword (id,kind,keyword,plan,unit)
              VALUES (1,0,'长历史','',''), (2,0,'短历史','','');
            INSERT INTO historysite (id,url) VALUES (1,'www.a.com'),(2,'www.b.com');
            INSERT INTO historyrank (id,rank) VALUES (1,'无');
            WITH RECURSIVE t(n) AS (SELECT 1 UNION ALL SELECT n+1 FROM t WHERE n<524288)
            INSERT INTO rankhistory (historyKeywordId,time,siteId,rankId,rankNum,state)
              SELECT 1, 1700000000+n, s.id, 1, 1001, 1 FROM t, historysite s;
            INSERT INTO rankhistory (historyKeywordId,time,siteId,rankId,rankNum,state)
              VALUES (2,1700000000,1,1,1001,1), (2,1700000000,2,1,1001,1);
            INSERT INTO historykeyword (id,kind,keyword,plan,unit) VALUES (3,1,'付费词','计划','单元');
            INSERT INTO rankhistory (historyKeywordId,time,siteId,rankId,rankNum,state)
              VALUES (3,1700000000,2,1,1001,1);)");
    // The file already exists with known contents, so the test can show that a refused export
    // leaves it untouched.
    const std::string kept = file("kept.xlsx", "the workbook of an earlier export");
    const std::string tooLong = "velquist: " + kept +
                                " was not written: the rank history has more than the 1048575 "
                                "rows a worksheet holds";
    struct Case {
        std::vector<std::string> args;
        std::string target;
        std::string refusal;  // empty: written
        Rows history = {};    // the sheet written
    };
    // The expected times are formatted like the export's, from the same stored seconds.
    const std::string checked = FormatLocalTime(1700000000);
    // --all and --unqueried both include 长历史 and are refused; --finished takes only 短历史 (two
    // rows), and --paid only 付费词 (one row).
    const Case cases[] = {
        {{"export", "--history"}, kept, tooLong},
        {{"export", "--unqueried", "--history"}, kept, tooLong},
        // Refused before the file is begun: a folder nobody may write to is never reached.
        {{"export", "--history"},
         "/proc/velquist.xlsx",
         "velquist: /proc/velquist.xlsx was not written: the rank history has more than"},
        {{"export", "--finished", "--history"},
         path("finished.xlsx"),
         "",
         {{"关键词", "网址", "查询时间", "排名"},
          {"短历史", "www.a.com", checked, "无"},
          {"短历史", "www.b.com", checked, "无"}}},
        {{"export", "--paid", "--history"},
         path("paid.xlsx"),
         "",
         {{"关键词", "推广计划", "推广单元", "网址", "查询时间", "排名"},
          {"付费词", "计划", "单元", "www.b.com", checked, "无"}}},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = c.args;
        args.push_back(c.target);
        const CliResult r = cli.run(args);
        const std::string what = c.args.back() + " " + c.args[1] + " " + c.target;
        if (!c.refusal.empty()) {
            EXPECT_EQ(r.exitCode, 1) << what;
            EXPECT_TRUE(Has(r.err, c.refusal)) << what << "\n" << r.err;
            continue;
        }
        ASSERT_EQ(r.exitCode, 0) << what << "\n" << r.err;
        EXPECT_EQ(ReadXlsx(cli.folder(), c.target, 1).rows, c.history) << what;
    }
    // Neither refused export overwrote the earlier workbook.
    EXPECT_EQ(testing::ReadWhole(kept), "the workbook of an earlier export");
    std::vector<std::string> files;
    for (const auto& entry : fs::directory_iterator(cli.folder()))
        if (Has(entry.path().filename(), ".xlsx")) files.push_back(entry.path().filename());
    std::sort(files.begin(), files.end());
    // Only the two successful exports and the kept file exist; the refused ones, the /proc target
    // among them, left no file.
    EXPECT_EQ(files, (std::vector<std::string>{"finished.xlsx", "kept.xlsx", "paid.xlsx"}));
}

TEST_F(CliImportExport, ExportRefusalsWriteNothing) {
    cli.run({"keywords", "add", "鲜花"});
    // Usage errors exit 2; an empty paid list is a refusal and exits 1.
    const std::pair<std::vector<std::string>, int> usage[] = {
        {{"export"}, 2},
        {{"export", "--all", "--finished", path("x.xlsx")}, 2},
        {{"export", path("x.xls")}, 2},
        {{"export", path("x.xlsx"), path("y.xlsx")}, 2},
        {{"export", "--paid", path("x.xlsx")}, 1},  // the paid list is empty
    };
    for (const auto& [args, exitCode] : usage) EXPECT_EQ(cli.run(args).exitCode, exitCode);

    // 51 selected sites, urlid 0 to 50, exceed what the export takes, so it is refused.
    std::string sites;
    for (int s = 0; s < 51; ++s)
        sites += "INSERT INTO website (urlid,url,selected) VALUES (" + std::to_string(s) +
                 ",'www.site" + std::to_string(100 + s) + ".com',1);";
    exec(sites);
    CliResult r = cli.run({"export", path("x.xlsx")});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_TRUE(r.err.starts_with("网址太多，暂不支持\n")) << r.err;
    // With 50 sites left, the heading has 2 + 50 = 52 cells, A to Z and then AA to AZ, so the last
    // is AZ1.
    exec("DELETE FROM website WHERE urlid = 50");
    r = cli.run({"export", path("x.xlsx")});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(ReadXlsx(cli.folder(), path("x.xlsx")).lastHeadingCell, "AZ1");

    // A folder that does not exist makes saving fail: exit 1 with the save failure message.
    r = cli.run({"export", path("no/such/folder/x.xlsx")});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_TRUE(r.err.starts_with("导出失败，无法保存该文件！\nvelquist: ")) << r.err;
    // The .xls target, refused as a usage error earlier, was never written.
    EXPECT_FALSE(fs::exists(path("x.xls")));
}

}  // namespace
}  // namespace velquist
