/*
 * Checks that EnsureRankHistoryTables repacks a database that kept its result pages as one
 * serpentry row per entry, so each serpcheck row carries an entryCount and an entries list
 * instead. After the repack, every reader must answer as it does on a database built packed.
 * Answers runs LoadKeptCheck, LoadCompetitors, LoadPassedEvents and WriteSerpWorkbook over one
 * path and flattens their output into strings, so two databases compare with one equality. The
 * second test damages the latest check's packed list case by case and expects each reader to fail
 * with a message rather than show a partial page.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include "core/database.h"
#include "core/schema.h"
#include "kept_pages_fixture.h"
#include "records/kept_pages.h"
#include "records/serp_analysis.h"
#include "records/serp_export.h"
#include "records/site_records.h"
#include "records_test_support.h"

namespace velquist {
namespace {

using testing::FailedCheckSql;
using testing::FixtureKeyword;
using testing::HistoryRowSql;
using testing::KeptCheckSql;
using testing::NaturalPages;
using testing::PaidSlots;
using testing::RecordsTest;

// Times are whole seconds: kStart + kDay is 1780086400, the time the second row-per-entry check
// carries.
constexpr std::int64_t kDay = 24 * 3600;
constexpr std::int64_t kStart = 1'780'000'000;
// Spans from a day before kStart to ten days after, so it covers every check here, the last being
// at kStart + 3 * kDay.
const SerpPeriod kAllTime{kStart - kDay, kStart + 10 * kDay};
// The natural keyword with empty plan and unit, as Answers looks it up through
// HistoryKey{RankKind::Natural, ...}.
const FixtureKeyword kFlowers{0, "鲜花", "", ""};
// The same keyword text as a paid keyword, with a plan and a unit.
const FixtureKeyword kPaidFlowers{1, "鲜花", "计划", "单元"};

// Runs SQL on a database other than the fixture's own, here the fresh one. A failure reports the
// statement, and as a fatal assertion inside a helper it ends only this function, not the calling
// test.
void ExecOn(const std::string& path, const std::string& sql) {
    DbConnection db(path);
    ASSERT_EQ(db.execute(sql.c_str()), kSqliteOk) << db.errorMessage() << " in: " << sql;
}

// The kept pages as they were stored a row per entry, with address ids out of order and past
// two bytes.
const char* const kRowPerEntryLayout = R"(
    CREATE TABLE historykeyword (id INTEGER PRIMARY KEY, kind INTEGER NOT NULL,
        keyword TEXT NOT NULL, plan TEXT NOT NULL, unit TEXT NOT NULL,
        UNIQUE (kind, keyword, plan, unit));
    CREATE TABLE historysite (id INTEGER PRIMARY KEY, url TEXT NOT NULL UNIQUE);
    CREATE TABLE historyrank (id INTEGER PRIMARY KEY, rank TEXT NOT NULL UNIQUE);
    CREATE TABLE rankhistory (historyKeywordId INTEGER NOT NULL, time INTEGER NOT NULL,
        siteId INTEGER NOT NULL, rankId INTEGER NOT NULL, rankNum INTEGER NOT NULL,
        state INTEGER NOT NULL, pagesRead INTEGER, computed INTEGER NOT NULL DEFAULT 0,
        PRIMARY KEY (historyKeywordId, time, siteId)) WITHOUT ROWID;
    CREATE TABLE serpdomain (id INTEGER PRIMARY KEY, domain TEXT NOT NULL UNIQUE);
    CREATE TABLE serpaddress (id INTEGER PRIMARY KEY, address TEXT NOT NULL UNIQUE,
        domainId INTEGER NOT NULL);
    CREATE TABLE serpcheck (id INTEGER PRIMARY KEY, historyKeywordId INTEGER NOT NULL,
        time INTEGER NOT NULL, pagesRead INTEGER NOT NULL, UNIQUE (historyKeywordId, time));
    CREATE TABLE serpentry (checkId INTEGER NOT NULL, page INTEGER NOT NULL,
        position INTEGER NOT NULL, addressId INTEGER NOT NULL,
        PRIMARY KEY (checkId, page, position)) WITHOUT ROWID;
    CREATE INDEX serpcheck_time ON serpcheck (time);
    INSERT INTO serpdomain VALUES (3, 'mine.com'), (9, 'a.com'), (4, 'b.com'), (12, 'c.com'),
        (5, 'x.com'), (6, 'y.com');
    INSERT INTO serpaddress VALUES (40, 'www.mine.com/a', 3), (7, 'a.com/1', 9),
        (20000, 'b.com', 4), (1000, 'c.com', 12), (2, 'm.a.com', 9), (300, 'x.com', 5),
        (301, 'y.com', 6), (5000000, 'www.mine.com', 3);
)";

// The world both databases hold: two natural checks where b.com passes the site, a failed one,
// one that read an empty page, and a paid check with both columns.
std::string HistoryRows() {
    // Both databases get these rows, so they differ only in how the kept pages are stored. No
    // check in kRowPerEntryChecks or PackedChecks is at kStart + 2 * kDay, the failed one.
    return HistoryRowSql(kFlowers, kStart, 1, 2, "www.mine.com") +
           HistoryRowSql(kFlowers, kStart + kDay, 1, 2, "www.mine.com") +
           FailedCheckSql(kFlowers, kStart + 2 * kDay, "www.mine.com") +
           HistoryRowSql(kFlowers, kStart + 3 * kDay, 1, 1, "www.mine.com") +
           HistoryRowSql(kPaidFlowers, kStart + kDay, 1, 1, "www.mine.com");
}

const char* const kRowPerEntryChecks = R"(
    INSERT INTO serpcheck VALUES (11, 1, 1780000000, 2), (12, 1, 1780086400, 2),
        (14, 1, 1780259200, 1), (15, 2, 1780086400, 1);
    INSERT INTO serpentry VALUES
        (11, 1, 1, 40), (11, 1, 2, 7), (11, 1, 3, 20000), (11, 2, 4, 1000), (11, 2, 5, 2),
        (12, 1, 1, 7), (12, 1, 2, 20000), (12, 1, 3, 40), (12, 2, 4, 1000),
        (15, 1, 1, 300), (15, 1, 2, 5000000), (15, 2, 1, 301);
)";

// The same four checks built packed for the fresh database. Each page list names the addresses the
// matching serpentry rows point to, in page and position order. The check at kStart + 3 * kDay
// gets an empty list with one page read, like check 14.
std::string PackedChecks() {
    return KeptCheckSql(
               kFlowers, kStart, 2,
               NaturalPages({{"www.mine.com/a", "a.com/1", "b.com"}, {"c.com", "m.a.com"}}),
               "www.mine.com") +
           KeptCheckSql(kFlowers, kStart + kDay, 2,
                        NaturalPages({{"a.com/1", "b.com", "www.mine.com/a"}, {"c.com"}}),
                        "www.mine.com") +
           KeptCheckSql(kFlowers, kStart + 3 * kDay, 1, {}, "www.mine.com") +
           KeptCheckSql(kPaidFlowers, kStart + kDay, 1,
                        PaidSlots({"x.com", "www.mine.com"}, {"y.com"}), "www.mine.com");
}

// Turns a kept check into a header "time read pagesRead" and one "page position address domain"
// line per row. An absent check becomes the single line "none", so a missing previous check
// matches only another missing one.
std::vector<std::string> Shown(const std::optional<KeptCheck>& check) {
    if (!check) return {"none"};
    std::vector<std::string> shown{std::to_string(check->time) + " read " +
                                   std::to_string(check->pagesRead)};
    for (const KeptRow& row : check->rows)
        shown.push_back(std::to_string(row.page) + " " + std::to_string(row.position) + " " +
                        row.address + " " + row.domain);
    return shown;
}

// Everything the readers answer of a database: kept pages, competitors with their steps,
// passes, and what the export counts.
std::vector<std::string> Answers(const std::string& path) {
    std::vector<std::string> answers;
    // Appends one reader's lines, so the answers keep the order of the calls below.
    const auto add = [&](std::vector<std::string> more) {
        answers.insert(answers.end(), more.begin(), more.end());
    };
    // Three lookups: the latest natural check, the natural check as of kStart + kDay, and the
    // latest paid check. Each adds both the check and the one before it.
    for (const auto& [key, at] :
         {std::pair{HistoryKey{RankKind::Natural, "鲜花", "", ""}, std::optional<std::int64_t>()},
          std::pair{HistoryKey{RankKind::Natural, "鲜花", "", ""},
                    std::optional<std::int64_t>(kStart + kDay)},
          std::pair{HistoryKey{RankKind::Paid, "鲜花", "计划", "单元"},
                    std::optional<std::int64_t>()}}) {
        std::string problem;
        const auto lookup = LoadKeptCheck(path, key, at, &problem);
        // A failed lookup replaces everything gathered so far with one line holding the reader's
        // problem, so a mismatch shows the message.
        if (!lookup) return {"serp failed: " + problem};
        add(Shown(lookup->check));
        add(Shown(lookup->previous));
    }
    for (const RankKind kind : {RankKind::Natural, RankKind::Paid}) {
        const auto report = LoadCompetitors(path, kind, kAllTime, std::nullopt, kDay);
        if (!report) return {"competitors failed"};
        answers.push_back("checks " + std::to_string(report->checks));
        for (const CompetitorRow& row : report->rows) {
            // One line per competitor: domain, keyword and check counts, average position, best
            // position as KeptPositionText renders it for the kind, and visibility. std::to_string
            // prints doubles with six decimals, so both databases must agree to that precision.
            std::string line =
                row.domain + " " + std::to_string(row.keywords) + " " + std::to_string(row.checks) +
                " " + std::to_string(row.averagePosition) + " " + KeptPositionText(kind, row.best) +
                " " + std::to_string(row.visibility);
            // Then each step's visibility in order, and each of row.sites with a mine: prefix.
            for (const double step : row.stepVisibility) line += " " + std::to_string(step);
            for (const std::string& site : row.sites) line += " mine:" + site;
            answers.push_back(line);
        }
        const auto events = LoadPassedEvents(path, kind);
        if (!events) return {"passes failed"};
        for (const PassedEvent& event : *events)
            answers.push_back(event.site + " passed by " + event.domain + " " +
                              KeptPositionText(kind, event.siteBefore) + "→" +
                              KeptPositionText(kind, event.siteAfter) + " " +
                              KeptPositionText(kind, event.otherAfter));
        // The workbook is written beside the database. The line keeps the entry count and either
        // "written" or the reason it was not.
        const auto exported =
            WriteSerpWorkbook(path, {kind, kAllTime, {}},
                              (std::filesystem::path(path).parent_path() / "serp.xlsx").string());
        answers.push_back("exported " + std::to_string(exported.entries) + " " +
                          (exported.result.written ? "written" : exported.result.reason));
    }
    return answers;
}

using KeptPagesUpgradeTest = RecordsTest;

// A database that kept its pages a row per entry is packed where it lies, in one transaction,
// and every reader then answers as on a database that kept them packed from the start.
TEST_F(KeptPagesUpgradeTest, RowsPerEntryArePackedInPlaceAndReadAsBefore) {
    // The old layout, the shared history rows and the row-per-entry checks, all in the fixture's
    // database.
    exec(kRowPerEntryLayout + HistoryRows() + kRowPerEntryChecks);
    // Both databases get the same saved site list, so readers that use it see the same sites.
    ASSERT_TRUE(SaveSites(dbPath(), {{"www.mine.com", 1}}));
    // The fresh database is packed from the start: schema from the built-in script, the site, the
    // rank history tables, then the same history rows with the packed checks.
    const std::string fresh = folder() + "/fresh/main_360.db";
    std::filesystem::create_directories(folder() + "/fresh");
    {
        SilentNotifier silent;
        ASSERT_TRUE(SyncSchema(fresh, BuiltinSchemaScript(), kSchemaFromText, silent));
        ASSERT_TRUE(SaveSites(fresh, {{"www.mine.com", 1}}));
        ASSERT_TRUE(EnsureRankHistoryTables(fresh));
        ExecOn(fresh, HistoryRows() + PackedChecks());
    }

    // The upgrade writes: while another connection holds the write lock it cannot, and the
    // rows stay as they were.
    {
        DbConnection holder(dbPath());
        ASSERT_EQ(holder.execute("BEGIN IMMEDIATE"), kSqliteOk);
        // holder's BEGIN IMMEDIATE takes the write lock. With a zero busy timeout, impatient gets
        // a busy failure at once instead of waiting, so EnsureRankHistoryTables must return false.
        DbConnection impatient(dbPath());
        sqlite3_busy_timeout(impatient.handle(), 0);
        EXPECT_FALSE(EnsureRankHistoryTables(impatient));
        ASSERT_EQ(holder.execute("ROLLBACK"), kSqliteOk);
    }
    // All 12 entry rows (5 + 4 + 3) remain, so the refused repack changed nothing.
    EXPECT_EQ(column("SELECT COUNT(*) FROM serpentry"), std::vector<std::string>{"12"});

    ASSERT_TRUE(EnsureRankHistoryTables(dbPath()));
    // Once its rows are packed, the serpentry table is gone.
    EXPECT_EQ(column("SELECT COUNT(*) FROM sqlite_master WHERE name='serpentry'"),
              std::vector<std::string>{"0"});
    // In id order 11, 12, 14, 15: the number of serpentry rows each check had.
    EXPECT_EQ(column("SELECT entryCount FROM serpcheck ORDER BY id"),
              (std::vector<std::string>{"5", "4", "0", "3"}));

    // Every reader's answer on the repacked database must equal its answer on the fresh one.
    const auto upgraded = Answers(dbPath());
    EXPECT_EQ(upgraded, Answers(fresh));
    // Not two empty answers: the latest natural page, the one before, and b.com's pass.
    const auto latest = LoadKeptCheck(dbPath(), {RankKind::Natural, "鲜花", "", ""}, kStart + kDay);
    ASSERT_TRUE(latest);
    // The check at kStart + kDay is check 12 with its two pages. Address 40 shows under mine.com
    // through its domainId 3.
    EXPECT_EQ(Shown(latest->check),
              (std::vector<std::string>{"1780086400 read 2", "1 1 a.com/1 a.com", "1 2 b.com b.com",
                                        "1 3 www.mine.com/a mine.com", "2 4 c.com c.com"}));
    // Its previous check is 11: the header plus five rows.
    EXPECT_EQ(Shown(latest->previous).size(), 6u);
    // A worked pass: in check 11 the site is at 1 and b.com at 3; in check 12 b.com is at 2 and
    // the site at 3. So the event reads 1→3, with b.com now at 2.
    EXPECT_NE(std::find(upgraded.begin(), upgraded.end(), "www.mine.com passed by b.com 1→3 2"),
              upgraded.end());

    // Up to date now: a second start only reads.
    ASSERT_TRUE(EnsureRankHistoryTables(dbPath()));
    // The second call changes no answer.
    EXPECT_EQ(Answers(dbPath()), upgraded);
}

// A damaged list is a reader's error, said as such, never a crash, a read past its end or a
// page shown half.
TEST_F(KeptPagesUpgradeTest, ADamagedListIsAnErrorOfEveryReader) {
    // Starts from the packed layout: the site saved, the tables made, then two natural checks of
    // one page with two entries each.
    ASSERT_TRUE(SaveSites(dbPath(), {{"www.mine.com", 1}}));
    ASSERT_TRUE(EnsureRankHistoryTables(dbPath()));
    exec(KeptCheckSql(kFlowers, kStart, 1, NaturalPages({{"www.mine.com", "a.com"}})) +
         KeptCheckSql(kFlowers, kStart + kDay, 1, NaturalPages({{"a.com", "www.mine.com"}})));
    // The case name for the trace, the SET clause applied to the later check, and a piece of text
    // its problem message must contain.
    const struct {
        const char* name;
        const char* update;
        const char* problem;
    } cases[] = {
        {"cut short", "entries = substr(entries, 1, 4)", "ends inside"},
        {"fewer entries than counted", "entryCount = 3", "where 3 are counted"},
        {"more entries than counted", "entryCount = 1", "where 1 are counted"},
        {"empty", "entries = x''", "where 2 are counted"},
        {"not a list", "entries = x'ffffffffffffffffffffff'", "too long"},
        {"out of order", "entries = x'010202010000'", "out of order"},
        {"an address not stored", "entries = x'7f02027e0002'", "not stored"},
    };
    // Only the later check is damaged, the one LoadKeptCheck reads when no time is given. Its
    // count is 2 before each case, which is why the empty list reports 2 counted.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        exec("UPDATE serpcheck SET " + std::string(c.update) +
             " WHERE time = " + std::to_string(kStart + kDay));
        std::string problem;
        // The lookup returns nothing and fills problem.
        EXPECT_FALSE(
            LoadKeptCheck(dbPath(), {RankKind::Natural, "鲜花", "", ""}, std::nullopt, &problem));
        EXPECT_NE(problem.find(c.problem), std::string::npos) << problem;
        // The export fails too and leaves no workbook file behind.
        const auto exported = WriteSerpWorkbook(dbPath(), {RankKind::Natural, kAllTime, {}},
                                                folder() + "/damaged.xlsx");
        EXPECT_FALSE(exported.result.written);
        EXPECT_FALSE(std::filesystem::exists(folder() + "/damaged.xlsx"));
        if (std::string(c.problem) != "not stored") {
            // The analyses read ids only: an address id they do not know is passed over, as a
            // row naming a missing address always was.
            EXPECT_FALSE(LoadCompetitors(dbPath(), RankKind::Natural, kAllTime));
            EXPECT_FALSE(LoadPassedEvents(dbPath(), RankKind::Natural));
        }
        // The earlier check's list is whole, and the next case starts from it again.
        exec("UPDATE serpcheck SET entryCount = (SELECT entryCount FROM serpcheck WHERE time = " +
             std::to_string(kStart) + "), entries = (SELECT entries FROM serpcheck WHERE time = " +
             std::to_string(kStart) + ") WHERE time = " + std::to_string(kStart + kDay));
        // The lookup succeeds again, so a failure in the next case comes from that case alone.
        ASSERT_TRUE(LoadKeptCheck(dbPath(), {RankKind::Natural, "鲜花", "", ""}, std::nullopt));
    }
}

}  // namespace
}  // namespace velquist
