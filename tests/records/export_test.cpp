/*
 * Tests the keyword rank export. LoadExportTable reads natural or paid keywords with their
 * per-site ranks into an ExportTable, and WriteExportWorkbook writes that table as an xlsx,
 * optionally adding a second sheet of rank history read from the database. The ReportExport
 * fixture reads workbooks back through the test helpers and lists the test folder. With these the
 * tests check exact cell text, column letters and how many sites fit, and that a failed write
 * keeps the earlier file and leaves no partial file. A forked child with a file-size limit stands
 * in for a full disk; the last tests cover the history sheet and the default file name with its
 * follow-up question.
 */
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "core/database.h"
#include "core/schema.h"
#include "records/export_history.h"
#include "records/rank_history.h"
#include "records/report_export.h"
#include "records_test_support.h"
#include "workbook_test_support.h"

namespace velquist {
namespace {

using testing::FileText;
using testing::ReadXlsx;
using testing::RecordingNotifier;
using testing::WriteFile;

using Rows = std::vector<std::vector<std::string>>;

class ReportExport : public testing::RecordsTest {
  protected:
    std::string path(const std::string& name) const { return folder() + "/" + name; }

    // The exported sheet as openpyxl reads it, each row cut or padded to the heading row.
    Rows exported(const std::string& file) const {
        // Resizing to the heading row's width pads missing trailing cells with empty strings, so
        // whole rows compare directly; it relies on the sheet having a heading row.
        Rows rows = ReadXlsx(folder(), file).rows;
        for (auto& row : rows) row.resize(rows.front().size());
        return rows;
    }

    // Names come in directory order, which is unspecified; callers only search each name.
    std::vector<std::string> filesInFolder() const {
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(folder()))
            names.push_back(entry.path().filename().string());
        return names;
    }
};

// The number marks a site as selected; b.com is 0, and the headings below list only a.com and
// c.com, so unselected sites get no column.
const std::vector<PromotionSite> kSites = {{"www.a.com", 1}, {"www.b.com", 0}, {"www.c.com", 1}};

TEST_F(ReportExport, NaturalWorkbookHoldsExactlyTheListsTextsForEachChoice) {
    exec(R"(INSERT INTO seokeyword (keyword,keywordId,time) VALUES
              ('鲜花',1,'2024-05-01 10:00:00'), ('玫瑰',2,NULL), ('12345',3,NULL);
            INSERT INTO seorank (keywordId,url,rank,rankNum) VALUES
              (1,'www.a.com','第1名，第1页',1), (1,'www.b.com','左4',4), (1,'www.c.com','无',1001);)");
    const std::vector<std::string> headings = {"关键词", "查询时间", "www.a.com", "www.c.com"};
    // Rank text is copied as stored, so c.com with rank number 1001 shows its stored text and the
    // number itself never appears.
    const std::vector<std::string> queried = {"鲜花", "2024-05-01 10:00:00", "第1名，第1页", "无"};
    // A keyword of digits stays text: the sheet must show it as the list does.
    const Rows unqueried = {{"玫瑰", "", "", ""}, {"12345", "", "", ""}};
    // All gives every keyword, Finished only the one with a query time, Unqueried only those
    // without, each under the same heading row.
    const std::pair<ExportChoice, Rows> cases[] = {
        {ExportChoice::All, {headings, queried, unqueried[0], unqueried[1]}},
        {ExportChoice::Finished, {headings, queried}},
        {ExportChoice::Unqueried, {headings, unqueried[0], unqueried[1]}},
    };
    // The same target file is rewritten for each choice, so each read-back sees only this write.
    for (const auto& [choice, expected] : cases) {
        RecordingNotifier notifier;
        const auto table = LoadExportTable(dbPath(), RankKind::Natural, choice, kSites, notifier);
        ASSERT_TRUE(table);
        const std::string file = path("natural.xlsx");
        const ExportResult result = WriteExportWorkbook(*table, file);
        ASSERT_TRUE(result.written) << result.reason;
        EXPECT_EQ(exported(file), expected) << static_cast<int>(choice);
        EXPECT_TRUE(notifier.messages.empty());
    }
}

TEST_F(ReportExport, PaidWorkbookHasPlanAndUnitBeforeTheTime) {
    RecordingNotifier notifier;
    // The second entry has blank unit and plan, which the sheet shows under the default names.
    addPaidKeywords(dbPath(), {{"鲜花", "单元甲", "计划一"}, {"玫瑰", "", ""}}, notifier);
    // Only c.com gets a rank, so the a.com cell of that row stays empty.
    exec(R"(UPDATE keyword SET time='2024-05-01 10:00:00' WHERE keyword='鲜花';
            INSERT INTO semrank (keywordId,url,rank,rankNum)
              SELECT keywordId,'www.c.com','右2',2 FROM keyword WHERE keyword='鲜花';)");
    const auto table =
        LoadExportTable(dbPath(), RankKind::Paid, ExportChoice::All, kSites, notifier);
    ASSERT_TRUE(table);
    ASSERT_TRUE(WriteExportWorkbook(*table, path("paid.xlsx")).written);
    EXPECT_EQ(exported(path("paid.xlsx")),
              (Rows{{"关键词", "推广计划", "推广单元", "查询时间", "www.a.com", "www.c.com"},
                    {"鲜花", "计划一", "单元甲", "2024-05-01 10:00:00", "", "右2"},
                    {"玫瑰", "默认", "默认", "", "", ""}}));
}

TEST_F(ReportExport, SiteColumnsRunToAZAndNoFurther) {
    // Zero-based column index to letters: 25 is Z, 26 starts AA, 51 is AZ, and from 52 there are
    // no letters, which caps a sheet at 52 columns.
    EXPECT_EQ(ExportColumnLetters(0), "A");
    EXPECT_EQ(ExportColumnLetters(25), "Z");
    EXPECT_EQ(ExportColumnLetters(26), "AA");
    EXPECT_EQ(ExportColumnLetters(51), "AZ");
    EXPECT_EQ(ExportColumnLetters(52), std::nullopt);

    // The file that refused cases target, to show a refusal leaves it as it was.
    WriteFile(path("kept.xlsx"), "an earlier export");
    // Paid sheets have four leading columns and natural sheets two. Paid with 23 sites fills 27
    // columns, ending at AA, and 48 sites reach AZ while 49 would need a 53rd column. Natural with
    // 50 sites reaches AZ and 51 is refused.
    struct Case {
        RankKind kind;
        int sites;
        std::string lastHeading;  // empty: refused
    } cases[] = {
        {RankKind::Paid, 23, "AA1"},    {RankKind::Paid, 48, "AZ1"}, {RankKind::Paid, 49, ""},
        {RankKind::Natural, 50, "AZ1"}, {RankKind::Natural, 51, ""},
    };
    for (const auto& c : cases) {
        ExportTable table;
        table.kind = c.kind;
        for (int s = 0; s < c.sites; ++s)
            table.sites.push_back("www.site" + std::to_string(s) + ".com");
        // Row fields are keyword, plan, unit, time, then one rank per site.
        table.rows.push_back({"鲜花", "P", "U", "", std::vector<std::string>(c.sites, "左1")});
        const std::string file = c.lastHeading.empty() ? path("kept.xlsx") : path("wide.xlsx");
        const ExportResult result = WriteExportWorkbook(table, file);
        const std::string what = std::to_string(c.sites) + " sites";
        if (c.lastHeading.empty()) {
            EXPECT_FALSE(result.written) << what;
            EXPECT_EQ(result.message, kExportTooManySites) << what;
            EXPECT_EQ(FileText(file), "an earlier export") << what;
            continue;
        }
        ASSERT_TRUE(result.written) << what << ": " << result.reason;
        const auto back = ReadXlsx(folder(), file);
        // lastHeadingCell is the reference of the last heading cell, AZ1 when all 52 columns are
        // used.
        EXPECT_EQ(back.lastHeadingCell, c.lastHeading) << what;
        EXPECT_EQ(back.rows.at(0).back(), table.sites.back()) << what;
        EXPECT_EQ(back.rows.at(1).back(), "左1") << what;
    }
}

TEST_F(ReportExport, AFailedWriteLeavesNoFileAndASuccessfulOneReplacesTheOld) {
    ExportTable table;
    table.sites = {"www.a.com"};
    table.rows = {{"鲜花", "", "", "2024-05-01 10:00:00", {"第2名，第1页"}}};

    // A missing folder fails with the generic write-failure message.
    const ExportResult missingFolder = WriteExportWorkbook(table, path("no/such/folder/x.xlsx"));
    EXPECT_FALSE(missingFolder.written);
    EXPECT_EQ(missingFolder.message, kExportWriteFailed);

    // The earlier content is replaced by a full workbook, and the loop below shows no file with a
    // .part name is left beside it.
    WriteFile(path("report.xlsx"), "an earlier export");
    ASSERT_TRUE(WriteExportWorkbook(table, path("report.xlsx")).written);
    EXPECT_EQ(exported(path("report.xlsx")),
              (Rows{{"关键词", "查询时间", "www.a.com"},
                    {"鲜花", "2024-05-01 10:00:00", "第2名，第1页"}}));
    // Nothing half-written stays beside the target.
    for (const auto& name : filesInFolder())
        EXPECT_EQ(name.find(".part"), std::string::npos) << name;
}

// The unpacked size of one part of a zip file.
std::uint64_t PartSize(const std::string& file, const char* part) {
    // Returns 0 when the archive cannot be opened or lacks the part; zip_discard frees the archive
    // without writing anything back.
    int error = 0;
    std::unique_ptr<zip_t, decltype(&zip_discard)> archive(
        zip_open(file.c_str(), ZIP_RDONLY, &error), &zip_discard);
    zip_stat_t stat;
    if (!archive || zip_stat(archive.get(), part, 0, &stat) != 0) return 0;
    // zip_stat's size field is the unpacked size, as opposed to comp_size.
    return stat.size;
}

// Runs the export in a child whose files may grow to at most `maxBytes`, as on a full disk, with
// its standard error going to `errorFile`; true when the export reported success.
bool ExportWithFileSizeLimit(const ExportTable& table, const std::string& target, rlim_t maxBytes,
                             const std::string& errorFile) {
    // fork keeps the size limit and the redirected standard error in the child only, so the test
    // process can still write freely.
    const pid_t pid = fork();
    if (pid == 0) {
        // Truncated on each run, so the parent reads only this run's output.
        const int err = open(errorFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(err, STDERR_FILENO);
        signal(SIGXFSZ, SIG_IGN);  // a write past the limit then fails instead of killing
        // RLIMIT_FSIZE caps how large any file this process writes may grow, so both the workbook
        // and any side files hit the limit.
        const rlimit limit{maxBytes, maxBytes};
        setrlimit(RLIMIT_FSIZE, &limit);
        const ExportResult result = WriteExportWorkbook(table, target);
        // One line of reason, which the test counts to prove nothing else reached standard error.
        fprintf(stderr, "%s\n", result.reason.c_str());
        // _exit skips exit handlers and stdio flushing copied from the parent; standard error is
        // unbuffered, so the line is already written.
        _exit(result.written ? 0 : 1);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    // A child ended by a signal also counts as failure.
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// A full disk fails the export in our words alone, whether the workbook itself or only the rows
// the library keeps on the side run out of room; nothing of it stays behind.
TEST_F(ReportExport, AFullDiskFailsTheExportWithOnlyOurReason) {
    ExportTable table;
    table.sites = {"www.a.com", "www.c.com"};
    // 30000 rows make the sheet large enough that the limits below can fall between the packed
    // workbook and its unpacked rows.
    for (int i = 0; i < 30000; ++i)
        table.rows.push_back(
            {"关键词" + std::to_string(i), "", "", "2024-05-01 10:00:00", {"第2名，第1页", "无"}});
    // Sizes of the whole workbook and of its rows, unpacked, as an unlimited export makes them.
    ASSERT_TRUE(WriteExportWorkbook(table, path("sizes.xlsx")).written);
    const std::uint64_t packed = std::filesystem::file_size(path("sizes.xlsx"));
    const std::uint64_t rows = PartSize(path("sizes.xlsx"), "xl/worksheets/sheet1.xml");
    // Rows must unpack to over four times the packed file, so a limit of twice the packed size has
    // room for the workbook but not for the rows kept unpacked on the side.
    ASSERT_GT(rows, 4 * packed);
    std::filesystem::remove(path("sizes.xlsx"));

    const struct {
        const char* what;
        rlim_t limit;
    } cases[] = {
        {"no room for anything", 16 * 1024},
        {"room for the workbook, not for its rows", static_cast<rlim_t>(2 * packed)},
    };
    // A folder of its own, so is_empty sees only the export's files and not errors.txt.
    const std::string out = path("out");
    std::filesystem::create_directory(out);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_FALSE(
            ExportWithFileSizeLimit(table, out + "/full.xlsx", c.limit, path("errors.txt")));
        // Only the reason the child printed itself.
        const std::string printed = FileText(path("errors.txt"));
        EXPECT_EQ(printed.find("[ERROR]"), std::string::npos) << printed;
        // Exactly one newline: the single reason line the child printed.
        EXPECT_EQ(std::count(printed.begin(), printed.end(), '\n'), 1) << printed;
        EXPECT_TRUE(std::filesystem::is_empty(out));
    }
}

// Checks of one keyword at one time, as a run appends them: (site, rank text, rank number, state),
// by a check that read `pages` result pages (0: not known).
void AppendHistory(const std::string& db, const HistoryKey& key, const std::string& when,
                   const std::vector<std::tuple<std::string, std::string, int, RankState>>& sites,
                   int pages = 5) {
    // Writes all results for one key and time in one committed transaction, as a run does.
    std::vector<HistoryResult> results;
    for (const auto& [url, text, number, state] : sites)
        results.push_back({url, text, number, state});
    DbConnection connection(db);
    WriteTransaction transaction(connection);
    ASSERT_TRUE(transaction.begun());
    // ParseLocalTime's result is dereferenced, so `when` must be a time text it can parse.
    ASSERT_TRUE(RankHistoryAppender(connection).append(key, *ParseLocalTime(when), results, pages));
    ASSERT_TRUE(transaction.commit());
}

TEST_F(ReportExport, TheHistorySheetHoldsEveryCheckOfTheExportedKeywordsAndSites) {
    // The history tables must exist before anything is appended.
    ASSERT_TRUE(EnsureRankHistoryTables(dbPath()));
    exec(R"(INSERT INTO seokeyword (keyword,keywordId,time) VALUES
              ('鲜花',1,'2026-03-02 09:00:00'), ('玫瑰',2,'2026-03-02 09:00:05'), ('未查',3,NULL);
            INSERT INTO seorank (keywordId,url,rank,rankNum) VALUES
              (1,'www.a.com','查询失败',10), (2,'www.a.com','无',1050);)");
    RecordingNotifier notifier;
    // The same keyword under two plans and units, making two separate paid history keys.
    addPaidKeywords(dbPath(), {{"鲜花", "单元甲", "计划一"}, {"鲜花", "单元乙", "计划二"}},
                    notifier);
    const std::string t1 = "2026-03-01 08:00:00";
    const std::string t2 = "2026-03-02 09:00:00";
    const std::string t3 = "2026-03-03 09:00:00";
    const auto natural = [](const char* keyword) {
        return HistoryKey{RankKind::Natural, keyword, "", ""};
    };
    // b.com is not a selected site, so its check at t1 is absent from the expected sheet.
    AppendHistory(dbPath(), natural("鲜花"), t1,
                  {{"www.a.com", "第3名，第1页", 3, RankState::Ranked},
                   {"www.b.com", "第1名，第1页", 1, RankState::Ranked},
                   {"www.c.com", "无", 50, RankState::NotFound}});
    AppendHistory(dbPath(), natural("鲜花"), t2,
                  {{"www.a.com", "查询失败", 10, RankState::Failed},
                   {"www.c.com", "第12名，第2页", 12, RankState::Ranked}});
    // One page read: c.com, ranked on page 2 before, was not looked for there; a.com was.
    AppendHistory(dbPath(), natural("鲜花"), t3,
                  {{"www.a.com", "无", 10, RankState::NotFound},
                   {"www.c.com", "无", 10, RankState::NotFound}},
                  1);
    AppendHistory(dbPath(), natural("玫瑰"), t1, {{"www.a.com", "无", 50, RankState::NotFound}});
    // Keywords the export leaves out keep their history out of it too.
    AppendHistory(dbPath(), natural("未查"), t1,
                  {{"www.a.com", "第5名，第1页", 5, RankState::Ranked}});
    // This keyword is not in seokeyword, so its history stays out of the sheet.
    AppendHistory(dbPath(), natural("已删除"), t1,
                  {{"www.a.com", "第6名，第1页", 6, RankState::Ranked}});
    AppendHistory(dbPath(), {RankKind::Paid, "鲜花", "计划一", "单元甲"}, t1,
                  {{"www.a.com", "右1", 51, RankState::Ranked}});
    AppendHistory(dbPath(), {RankKind::Paid, "鲜花", "计划一", "单元甲"}, t2,
                  {{"www.a.com", "左2", 2, RankState::Ranked}});
    AppendHistory(dbPath(), {RankKind::Paid, "鲜花", "计划二", "单元乙"}, t2,
                  {{"www.c.com", "无", 100, RankState::NotFound}});

    // Expected rows follow the exported keywords' order, then check time, then site column order.
    struct Case {
        RankKind kind;
        ExportChoice choice;
        Rows history;
    } cases[] = {
        {RankKind::Natural,
         ExportChoice::Finished,
         {{"关键词", "网址", "查询时间", "排名"},
          {"鲜花", "www.a.com", t1, "第3名，第1页"},
          {"鲜花", "www.c.com", t1, "无"},
          {"鲜花", "www.a.com", t2, "查询失败"},
          {"鲜花", "www.c.com", t2, "第12名，第2页"},
          {"鲜花", "www.a.com", t3, "无"},
          {"鲜花", "www.c.com", t3, "不在前1页"},
          {"玫瑰", "www.a.com", t1, "无"}}},
        {RankKind::Paid,
         ExportChoice::All,
         {{"关键词", "推广计划", "推广单元", "网址", "查询时间", "排名"},
          {"鲜花", "计划一", "单元甲", "www.a.com", t1, "右1"},
          {"鲜花", "计划一", "单元甲", "www.a.com", t2, "左2"},
          {"鲜花", "计划二", "单元乙", "www.c.com", t2, "无"}}},
    };
    for (const auto& c : cases) {
        const std::string what = c.kind == RankKind::Paid ? "paid" : "natural";
        const auto table = LoadExportTable(dbPath(), c.kind, c.choice, kSites, notifier);
        ASSERT_TRUE(table) << what;
        const std::string file = path(what + ".xlsx");
        // {true, dbPath()} asks for the history sheet and gives the database to read it from.
        const ExportResult result = WriteExportWorkbook(*table, file, {true, dbPath()});
        ASSERT_TRUE(result.written) << what << ": " << result.reason;
        // Sheet index 0 is the list, 1 the history.
        const auto list = ReadXlsx(folder(), file, 0);
        EXPECT_EQ(list.sheets, (std::vector<std::string>{"Sheet1", "排名历史"})) << what;
        // One heading row plus one row per exported keyword.
        EXPECT_EQ(list.rows.size(), table->rows.size() + 1) << what;
        EXPECT_EQ(ReadXlsx(folder(), file, 1).rows, c.history) << what;
        // Loading the history directly gives the same rows without the heading.
        const auto loaded = LoadHistorySheet(dbPath(), ExportHistoryKeys(*table), table->sites);
        ASSERT_TRUE(loaded) << what;
        EXPECT_EQ(loaded->size() + 1, c.history.size()) << what;

        // Without it the workbook is the list alone.
        ASSERT_TRUE(WriteExportWorkbook(*table, file).written) << what;
        EXPECT_EQ(ReadXlsx(folder(), file).sheets, std::vector<std::string>{"Sheet1"}) << what;
    }

    // A history that cannot be read fails the whole export and keeps the earlier file.
    exec("DROP TABLE rankhistory");
    WriteFile(path("kept.xlsx"), "an earlier export");
    const auto table =
        LoadExportTable(dbPath(), RankKind::Natural, ExportChoice::All, kSites, notifier);
    ASSERT_TRUE(table);
    // The list itself loads, so the failure comes from the history alone: the reason names it
    // while the message stays the generic write failure.
    const ExportResult refused = WriteExportWorkbook(*table, path("kept.xlsx"), {true, dbPath()});
    EXPECT_FALSE(refused.written);
    EXPECT_EQ(refused.message, kExportWriteFailed);
    EXPECT_EQ(refused.reason, "the rank history could not be read");
    EXPECT_EQ(FileText(path("kept.xlsx")), "an earlier export");
    for (const auto& name : filesInFolder())
        EXPECT_EQ(name.find(".part"), std::string::npos) << name;
}

TEST(ExportNames, DefaultFileNameAndTheQuestionAfterwards) {
    std::tm local{};
    local.tm_year = 2015 - 1900;
    // tm_mon counts from 0, so 2 is the third month, written 03.
    local.tm_mon = 2;
    local.tm_mday = 1;
    local.tm_hour = 8;
    local.tm_min = 5;
    local.tm_sec = 9;
    // tm_isdst -1 lets mktime decide daylight saving, so the fields come back unchanged as local
    // time in any zone.
    local.tm_isdst = -1;
    const std::time_t when = std::mktime(&local);
    // The name is the local time with dashes and one underscore, then SEO for natural or SEM for
    // paid.
    EXPECT_EQ(DefaultExportFileName(RankKind::Natural, when), "2015-03-01_08-05-09SEO");
    EXPECT_EQ(DefaultExportFileName(RankKind::Paid, when), "2015-03-01_08-05-09SEM");
    // The question splits the path into file name and folder, separated by \r\n line breaks.
    EXPECT_EQ(ExportOpenQuestion("/home/user/2015-03-01_08-05-09SEO.xlsx"),
              "成功导出文件 [ 2015-03-01_08-05-09SEO.xlsx ] \r\n到 [ /home/user ] \r\n"
              "需要现在打开该文件吗 ？");
}

}  // namespace
}  // namespace velquist
