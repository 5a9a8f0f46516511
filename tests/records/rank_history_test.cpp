/*
 * Tests the rank-history store by writing checks through a helper that opens its own write
 * transaction, then reading them back through LoadRankSeries, LoadRankChanges, LoadLatestChecks,
 * RankHistoryReader and PruneRankHistory. Each stored row is compared with the text the live list
 * would show. Keywords, site addresses and rank texts are each stored once in dictionary tables
 * that rankhistory refers to by id, and the counting, pruning and id-reuse tests depend on that.
 * SetUp must create the tables before any check runs. Further tests cover the in-place upgrade of
 * an older schema without depths, page parsing from rank texts, how standings are ordered, and
 * strict local-time parsing.
 */
#include "records/rank_history.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "core/database.h"
#include "core/schema.h"
#include "records_test_support.h"

namespace velquist {
namespace {

using testing::RecordsTest;

// One site's outcome in a test check: a rank number, "无" or a failed check.
struct Outcome {
    std::string url;
    int rank = 0;  // > 0: ranked at this position
    // Decides how TextOf renders the outcome; rank only carries meaning when the state is Ranked
    // and stays 0 otherwise.
    RankState state = RankState::Ranked;
};

// Absent and Failed leave rank at 0; check() stores 50 as their rank number instead.
Outcome Ranked(const std::string& url, int rank) { return {url, rank, RankState::Ranked}; }
Outcome Absent(const std::string& url) { return {url, 0, RankState::NotFound}; }
Outcome Failed(const std::string& url) { return {url, 0, RankState::Failed}; }

// Builds the text the live list shows; the page is the rank rounded up to tens, so rank 14 gives
// (14+9)/10 = 2, rank 10 gives 1 and rank 20 gives 2.
std::string TextOf(const Outcome& o) {
    switch (o.state) {
        case RankState::Ranked:
            return "第" + std::to_string(o.rank) + "名，第" + std::to_string((o.rank + 9) / 10) +
                   "页";
        case RankState::NotFound:
            return "无";
        case RankState::Failed:
            // Breaking out of the switch lets the single return below serve Failed and any value
            // not listed, so every path returns.
            break;
    }
    return "查询失败";
}

// Natural keys leave plan and unit empty, so a paid key with empty plan and unit still differs
// from one by its kind.
HistoryKey Natural(const std::string& keyword) { return {RankKind::Natural, keyword, "", ""}; }
HistoryKey Paid(const std::string& keyword, const std::string& plan, const std::string& unit) {
    return {RankKind::Paid, keyword, plan, unit};
}

// Checks spaced a day apart get distinct times, which matters because time is part of each stored
// row's identity.
constexpr std::int64_t kDay = 24 * 3600;
constexpr std::int64_t kStart = 1'767'225'600;  // 2026-01-01 00:00:00 UTC

class RankHistoryTest : public RecordsTest {
  protected:
    void SetUp() override {
        RecordsTest::SetUp();
        // Every check and reader in these tests needs the tables, so a failure here stops the test
        // before it touches them.
        ASSERT_TRUE(EnsureRankHistoryTables(dbPath()));
    }

    // Appends one check in a transaction of its own, as a store does, by a check that read
    // `pages` result pages (0: not known, as stored before depths were kept).
    void check(const HistoryKey& key, std::int64_t time, const std::vector<Outcome>& outcomes,
               bool paidSlots = false, int pages = 5) {
        // For paid checks a ranked slot above 50 is a right slot numbered rank - 50, otherwise a
        // left slot: rank 52 gives "右2" and rank 3 gives "左3"; unranked outcomes fall back to
        // TextOf.
        std::vector<std::string> texts;
        for (const auto& o : outcomes)
            texts.push_back(paidSlots && o.state == RankState::Ranked
                                ? (o.rank > 50 ? "右" + std::to_string(o.rank - 50)
                                               : "左" + std::to_string(o.rank))
                                : TextOf(o));
        // The stored rank number is the rank for ranked outcomes and 50 for absent or failed ones.
        std::vector<HistoryResult> results;
        for (std::size_t i = 0; i < outcomes.size(); ++i)
            results.push_back({outcomes[i].url, texts[i],
                               outcomes[i].state == RankState::Ranked ? outcomes[i].rank : 50,
                               outcomes[i].state});
        // A fresh connection per check means the rows are committed and visible to any reader once
        // this returns.
        DbConnection db(dbPath());
        WriteTransaction transaction(db);
        ASSERT_TRUE(transaction.begun());
        // The page count is stored with each row; it is what later decides whether a miss counts
        // as a loss.
        ASSERT_TRUE(RankHistoryAppender(db).append(key, time, results, pages));
        ASSERT_TRUE(transaction.commit());
    }

    // "keyword site old→new change" lines, in the order given.
    static std::vector<std::string> Lines(const std::vector<RankChange>& changes) {
        // Used where the expected order of changes matters, since the result vector is compared
        // element by element.
        std::vector<std::string> lines;
        for (const auto& c : changes)
            lines.push_back(c.key.keyword + " " + c.url + " " + c.before.rankText + "→" +
                            c.after.rankText);
        return lines;
    }
};

TEST_F(RankHistoryTest, ChecksAreKeptByNameWithEachTextOnceAndComeBackAsSeriesPerSite) {
    check(Natural("鲜花"), kStart, {Ranked("b.com", 14), Absent("a.com")});
    check(Natural("鲜花"), kStart + kDay, {Ranked("b.com", 3), Failed("a.com")});
    check(Paid("鲜花", "P", "U"), kStart, {Ranked("b.com", 3)}, true);
    check(Paid("鲜花", "P", "U2"), kStart, {Ranked("b.com", 52)}, true);
    // A second check within the same second replaces the first instead of failing the store.
    check(Natural("鲜花"), kStart + kDay, {Ranked("b.com", 2), Failed("a.com")});

    // The key count is 3 because the two paid keys differ only in unit; the row count is 6 because
    // the repeated check at the same second replaced two rows instead of adding them.
    EXPECT_EQ(count("historykeyword"), 3);
    EXPECT_EQ(count("historysite"), 2);
    EXPECT_EQ(count("rankhistory"), 6);
    // "第3名，第1页" of both checks and of nothing else is one dictionary row.
    EXPECT_EQ(column("SELECT rank FROM historyrank ORDER BY id"),
              (std::vector<std::string>{"第14名，第2页", "无", "第3名，第1页", "查询失败", "左3",
                                        "右2", "第2名，第1页"}));

    // The expectations below require sites to come sorted by address, with a.com before b.com, and
    // each site's points to come oldest first.
    const auto series = LoadRankSeries(dbPath(), Natural("鲜花"));
    ASSERT_TRUE(series);
    ASSERT_EQ(series->size(), 2u);
    EXPECT_EQ((*series)[0].url, "a.com");
    ASSERT_EQ((*series)[0].points.size(), 2u);
    EXPECT_EQ((*series)[0].points[0].rankText, "无");
    EXPECT_EQ((*series)[0].points[0].state, RankState::NotFound);
    EXPECT_EQ((*series)[0].points[1].rankText, "查询失败");
    EXPECT_EQ((*series)[0].points[1].state, RankState::Failed);
    EXPECT_EQ((*series)[1].url, "b.com");
    ASSERT_EQ((*series)[1].points.size(), 2u);
    EXPECT_EQ((*series)[1].points[0].time, kStart);
    EXPECT_EQ((*series)[1].points[0].rankNum, 14);
    EXPECT_EQ((*series)[1].points[1].time, kStart + kDay);
    EXPECT_EQ((*series)[1].points[1].rankText, "第2名，第1页");

    // With a lower time bound of kStart + 1 the first day's points drop out, but a.com keeps its
    // second-day point, so both sites remain.
    const auto recent = LoadRankSeries(dbPath(), Natural("鲜花"), kStart + 1);
    ASSERT_TRUE(recent);
    ASSERT_EQ(recent->size(), 2u);
    EXPECT_EQ((*recent)[1].points.size(), 1u);

    const auto paid = LoadRankSeries(dbPath(), Paid("鲜花", "P", "U2"));
    ASSERT_TRUE(paid);
    ASSERT_EQ(paid->size(), 1u);
    EXPECT_EQ((*paid)[0].points.at(0).rankText, "右2");
    // The rank number keeps the raw slot value 52 while the text shows the right-slot form.
    EXPECT_EQ((*paid)[0].points.at(0).rankNum, 52);

    // An unknown key yields an empty series rather than a failure; the streamed unit names the
    // failing case.
    for (const auto& unknown : {Natural("玫瑰"), Paid("鲜花", "P", "other"), Paid("鲜花", "", "")})
        EXPECT_TRUE(LoadRankSeries(dbPath(), unknown)->empty()) << unknown.unit;

    RankHistoryReader reader(dbPath());
    const auto natural = reader.keywords(RankKind::Natural);
    ASSERT_TRUE(natural);
    EXPECT_EQ(*natural, std::vector<HistoryKey>{Natural("鲜花")});
    EXPECT_EQ(reader.keywords(RankKind::Paid)->size(), 2u);
    // The value_or defaults are chosen so that a failed read also fails the expectation.
    EXPECT_TRUE(reader.knowsSite("a.com").value_or(false));
    EXPECT_FALSE(reader.knowsSite("c.com").value_or(true));
}

// The expected list puts found sites first and lost ones last, with gains in between ordered from
// largest to smallest: found at 5 before found at 20, and a loss from 30 ahead of a loss from 2.
TEST_F(RankHistoryTest, ChangesPutFoundSitesFirstAndLostSitesLastAndPassOverFailedChecks) {
    struct Case {
        std::string keyword;
        std::vector<Outcome> checks;  // one site "s.com", oldest first
    };
    // Cases left out of the expectation are those with no change, a failed latest check, nothing
    // valid before the latest, or only one check; "failed between" compares 12 with 7 and passes
    // over the failure.
    const Case cases[] = {
        {"up 7", {Ranked("s.com", 10), Ranked("s.com", 3)}},
        {"up 2 to 1", {Ranked("s.com", 3), Ranked("s.com", 1)}},
        {"up 2 to 3", {Ranked("s.com", 5), Ranked("s.com", 3)}},
        {"found at 5", {Absent("s.com"), Ranked("s.com", 5)}},
        {"found at 20", {Absent("s.com"), Ranked("s.com", 20)}},
        {"down 5", {Ranked("s.com", 4), Ranked("s.com", 9)}},
        {"lost from 2", {Ranked("s.com", 2), Absent("s.com")}},
        {"lost from 30", {Ranked("s.com", 30), Absent("s.com")}},
        {"same", {Ranked("s.com", 6), Ranked("s.com", 6)}},
        {"still absent", {Absent("s.com"), Absent("s.com")}},
        {"latest failed", {Ranked("s.com", 8), Failed("s.com")}},
        {"failed between", {Ranked("s.com", 12), Failed("s.com"), Ranked("s.com", 7)}},
        {"only failed before", {Failed("s.com"), Ranked("s.com", 7)}},
        {"checked once", {Ranked("s.com", 4)}},
    };
    // Each case gets its own keyword, with its checks one day apart starting at kStart.
    for (const auto& c : cases)
        for (std::size_t i = 0; i < c.checks.size(); ++i)
            check(Natural(c.keyword), kStart + static_cast<std::int64_t>(i) * kDay, {c.checks[i]});
    // A site new in the latest check has nothing to compare with; its neighbour moved.
    check(Natural("new site"), kStart, {Ranked("s.com", 1)});
    // t.com appears only in the latest check, so only s.com's fall from 1 to 4 is listed.
    check(Natural("new site"), kStart + kDay, {Ranked("s.com", 4), Ranked("t.com", 1)});
    // The other kind stays apart.
    check(Paid("up 7", "P", "U"), kStart, {Absent("s.com")}, true);
    // These paid checks share the keyword "up 7" but must not show up among the natural changes.
    check(Paid("up 7", "P", "U"), kStart + kDay, {Ranked("s.com", 1)}, true);

    const auto changes = LoadRankChanges(dbPath(), RankKind::Natural);
    ASSERT_TRUE(changes);
    EXPECT_EQ(Lines(*changes), (std::vector<std::string>{
                                   "found at 5 s.com 无→第5名，第1页",
                                   "found at 20 s.com 无→第20名，第2页",
                                   "up 7 s.com 第10名，第1页→第3名，第1页",
                                   "failed between s.com 第12名，第2页→第7名，第1页",
                                   "up 2 to 1 s.com 第3名，第1页→第1名，第1页",
                                   "up 2 to 3 s.com 第5名，第1页→第3名，第1页",
                                   "new site s.com 第1名，第1页→第4名，第1页",
                                   "down 5 s.com 第4名，第1页→第9名，第1页",
                                   "lost from 30 s.com 第30名，第3页→无",
                                   "lost from 2 s.com 第2名，第1页→无",
                               }));
    ASSERT_FALSE(changes->empty());
    // before.time and after.time are the times of the two compared checks; the first change is
    // "found at 5", checked at kStart and kStart + kDay.
    EXPECT_EQ(changes->front().before.time, kStart);
    EXPECT_EQ(changes->front().after.time, kStart + kDay);
}

// A check that read fewer pages than the page a site ranked on before says nothing of that
// rank: "不在前N页", no change, and the next check is compared with the rank before it.
TEST_F(RankHistoryTest, ASiteNotFoundWithinFewerPagesThanItsRankBeforeIsNotLost) {
    struct Check {
        Outcome outcome;  // of the one site "s.com"
        int pages;        // read by the check; 0: not known (stored before depths were kept)
    };
    struct Case {
        std::string keyword;
        std::vector<Check> checks;  // oldest first, a day apart
        std::string shown;          // the latest check as the history shows it
        std::string change;         // in `history changes`; "" when the site is left out
    };
    // A miss stays "not reached" when the pages read stop short of the earlier rank's page: rank
    // 17 is on page 2, so one page read says nothing about it, while rank 3 is on page 1 and a
    // one-page miss loses it.
    const Case cases[] = {
        {"page 2, one page read",
         {{Ranked("s.com", 17), 2}, {Absent("s.com"), 1}},
         "不在前1页",
         ""},
        {"page 2, two pages read",
         {{Ranked("s.com", 17), 2}, {Absent("s.com"), 2}},
         "无",
         "第17名，第2页→无 掉出"},
        {"page 1, one page read",
         {{Ranked("s.com", 3), 5}, {Absent("s.com"), 1}},
         "无",
         "第3名，第1页→无 掉出"},
        {"page 3, pages not known",
         {{Ranked("s.com", 25), 3}, {Absent("s.com"), 0}},
         "不在所查页内",
         ""},
        // Every check that finished read the first page.
        {"page 1, pages not known",
         {{Ranked("s.com", 5), 0}, {Absent("s.com"), 0}},
         "无",
         "第5名，第1页→无 掉出"},
        {"found again where it was",
         {{Ranked("s.com", 17), 2}, {Absent("s.com"), 1}, {Ranked("s.com", 17), 2}},
         "第17名，第2页",
         ""},
        {"found again higher",
         {{Ranked("s.com", 17), 2}, {Absent("s.com"), 1}, {Ranked("s.com", 5), 2}},
         "第5名，第1页",
         "第17名，第2页→第5名，第1页 ↑12"},
        {"not reached twice",
         {{Ranked("s.com", 17), 2}, {Absent("s.com"), 1}, {Absent("s.com"), 1}},
         "不在前1页",
         ""},
        {"not reached, then lost",
         {{Ranked("s.com", 17), 2}, {Absent("s.com"), 1}, {Absent("s.com"), 2}},
         "无",
         "第17名，第2页→无 掉出"},
        // Once lost, a shallow check finds it as lost as before.
        {"lost, then a shallow check",
         {{Ranked("s.com", 17), 2}, {Absent("s.com"), 2}, {Absent("s.com"), 1}},
         "无",
         ""},
        {"failed between",
         {{Ranked("s.com", 17), 2}, {Failed("s.com"), 1}, {Absent("s.com"), 1}},
         "不在前1页",
         ""},
        {"never found", {{Absent("s.com"), 1}, {Absent("s.com"), 1}}, "无", ""},
    };
    // Every case gets its own keyword with checks one day apart, and each check passes its own
    // page count.
    for (const auto& c : cases)
        for (std::size_t i = 0; i < c.checks.size(); ++i)
            check(Natural(c.keyword), kStart + static_cast<std::int64_t>(i) * kDay,
                  {c.checks[i].outcome}, false, c.checks[i].pages);
    // Paid slots are all on the one page a paid check reads.
    check(Paid("slot", "P", "U"), kStart, {Ranked("s.com", 4)}, true, 1);
    // A paid miss after rank 4 on a one-page check is a loss, shown as "掉出".
    check(Paid("slot", "P", "U"), kStart + kDay, {Absent("s.com")}, true, 1);

    const auto changes = LoadRankChanges(dbPath(), RankKind::Natural);
    ASSERT_TRUE(changes);
    std::map<std::string, std::string> changed;
    // Each natural case has one site, so each keyword has at most one change and the map cannot
    // overwrite one.
    for (const auto& change : *changes)
        changed[change.key.keyword] =
            change.before.rankText + "→" + change.after.rankText + " " + RankChangeText(change);
    for (const auto& c : cases) {
        const auto series = LoadRankSeries(dbPath(), Natural(c.keyword));
        ASSERT_TRUE(series);
        ASSERT_EQ(series->size(), 1u) << c.keyword;
        const HistoryPoint& latest = series->at(0).points.back();
        // The shown text may differ from the stored one: a not-reached miss is stored as "无" but
        // shown as "不在前N页" or "不在所查页内".
        EXPECT_EQ(ShownRankText(latest), c.shown) << c.keyword;
        // The page count round-trips exactly, including 0 for unknown.
        EXPECT_EQ(latest.pagesRead, c.checks.back().pages) << c.keyword;
        // The stored text is the one the live list keeps.
        EXPECT_EQ(latest.rankText, TextOf(c.checks.back().outcome)) << c.keyword;
        const auto found = changed.find(c.keyword);
        // A keyword missing from the map means no change was listed, which the expectation writes
        // as "".
        EXPECT_EQ(found == changed.end() ? "" : found->second, c.change) << c.keyword;
    }
    const auto paid = LoadRankChanges(dbPath(), RankKind::Paid);
    ASSERT_TRUE(paid);
    ASSERT_EQ(paid->size(), 1u);
    EXPECT_EQ(RankChangeText(paid->at(0)), "掉出");
}

using RankHistoryUpgradeTest = RecordsTest;

// A history written before checks kept their depth is brought up to date where it lies: every
// row kept with an unknown depth, and a site missed after a rank past the first page, which the
// old check may never have reached, is not reached rather than lost. A database up to date is
// only read, so a start never waits for a run's write lock.
TEST_F(RankHistoryUpgradeTest, AnOlderHistoryGainsTheDepthInPlaceWithoutAnyLoss) {
    // Builds the older schema with no pagesRead column; its rows store ranked, not found and
    // failed as 0, 1 and 2. Keyword 1 is natural and keyword 2 is paid. a.com's natural rows run:
    // 17th on page 2, absent, failed, absent, 3rd on page 1, absent.
    exec(R"(
        CREATE TABLE historykeyword (id INTEGER PRIMARY KEY, kind INTEGER NOT NULL,
            keyword TEXT NOT NULL, plan TEXT NOT NULL, unit TEXT NOT NULL,
            UNIQUE (kind, keyword, plan, unit));
        CREATE TABLE historysite (id INTEGER PRIMARY KEY, url TEXT NOT NULL UNIQUE);
        CREATE TABLE historyrank (id INTEGER PRIMARY KEY, rank TEXT NOT NULL UNIQUE);
        CREATE TABLE rankhistory (historyKeywordId INTEGER NOT NULL, time INTEGER NOT NULL,
            siteId INTEGER NOT NULL, rankId INTEGER NOT NULL, rankNum INTEGER NOT NULL,
            state INTEGER NOT NULL, PRIMARY KEY (historyKeywordId, time, siteId)) WITHOUT ROWID;
        INSERT INTO historykeyword VALUES (1, 0, 'k', '', ''), (2, 1, 'k', 'P', 'U');
        INSERT INTO historysite VALUES (1, 'a.com'), (2, 'b.com');
        INSERT INTO historyrank VALUES (1, '第17名，第2页'), (2, '无'), (3, '第3名，第1页'),
            (4, '查询失败'), (5, '左4');
        INSERT INTO rankhistory VALUES
            (1, 1, 1, 1, 17, 0), (1, 2, 1, 2, 50, 1), (1, 3, 1, 4, 10, 2), (1, 4, 1, 2, 50, 1),
            (1, 5, 1, 3, 3, 0), (1, 6, 1, 2, 50, 1),
            (1, 1, 2, 2, 50, 1), (1, 2, 2, 2, 50, 1),
            (2, 1, 1, 5, 4, 0), (2, 2, 1, 2, 100, 1);
    )");
    // Ordering by keyword, site and time puts a.com's absent checks at times 2 and 4 at indexes 1
    // and 3; column 5 is the state.
    const auto stored = [this] {
        return rows(
            "SELECT historyKeywordId, time, siteId, rankId, rankNum, state FROM rankhistory "
            "ORDER BY historyKeywordId, siteId, time");
    };
    auto before = stored();
    ASSERT_EQ(before.size(), 10u);

    // The upgrade writes: while another connection holds the write lock it cannot, and changes
    // nothing.
    DbConnection holder(dbPath());
    // BEGIN IMMEDIATE takes the write lock on the holder connection, so no other connection can
    // write until the rollback.
    ASSERT_EQ(holder.execute("BEGIN IMMEDIATE"), kSqliteOk);
    {
        DbConnection impatient(dbPath());
        // A zero busy timeout makes the upgrade fail at once instead of waiting for the holder's
        // lock.
        sqlite3_busy_timeout(impatient.handle(), 0);
        EXPECT_FALSE(EnsureRankHistoryTables(impatient));
    }
    ASSERT_EQ(holder.execute("ROLLBACK"), kSqliteOk);
    EXPECT_EQ(stored(), before);
    // The pagesRead column is still missing, so the failed upgrade left the schema untouched as
    // well as the rows.
    EXPECT_EQ(column("SELECT COUNT(*) FROM pragma_table_info('rankhistory') WHERE "
                     "name='pagesRead'"),
              std::vector<std::string>{"0"});

    ASSERT_TRUE(EnsureRankHistoryTables(dbPath()));
    // Only a's checks after its rank on page 2 change; b was never ranked, the paid slot is on
    // the one page a paid check reads, and a's miss after its rank on page 1 is a loss.
    before[1][5] = before[3][5] = std::to_string(kHistoryStateNotReached);
    EXPECT_EQ(stored(), before);
    // Upgraded rows get no depth, which the reader shows as "不在所查页内" for not-reached points.
    EXPECT_EQ(column("SELECT COUNT(*) FROM rankhistory WHERE pagesRead IS NOT NULL"),
              std::vector<std::string>{"0"});
    const auto series = LoadRankSeries(dbPath(), Natural("k"));
    ASSERT_TRUE(series);
    std::vector<std::string> shown;
    for (const auto& point : series->at(0).points) shown.push_back(ShownRankText(point));
    // The time-4 miss follows the failed check at time 3, passes over it to the page-2 rank at
    // time 1, and so is not reached too.
    EXPECT_EQ(shown, (std::vector<std::string>{"第17名，第2页", "不在所查页内", "查询失败",
                                               "不在所查页内", "第3名，第1页", "无"}));
    const auto changes = LoadRankChanges(dbPath(), RankKind::Natural);
    ASSERT_TRUE(changes);
    // Only the latest point is compared, with the valid one before it: the rank of 3 on page 1
    // followed by a miss gives the single loss.
    ASSERT_EQ(changes->size(), 1u);
    EXPECT_EQ(changes->at(0).url, "a.com");
    EXPECT_EQ(RankChangeText(changes->at(0)), "掉出");

    // Up to date now: a start reads, and needs no lock.
    ASSERT_EQ(holder.execute("BEGIN IMMEDIATE"), kSqliteOk);
    {
        DbConnection impatient(dbPath());
        sqlite3_busy_timeout(impatient.handle(), 0);
        // Succeeds even while the holder has the write lock, because an up-to-date schema needs no
        // write.
        EXPECT_TRUE(EnsureRankHistoryTables(impatient));
    }
    ASSERT_EQ(holder.execute("ROLLBACK"), kSqliteOk);
    // New checks keep their depth.
    {
        DbConnection db(dbPath());
        WriteTransaction transaction(db);
        // Time 7 is later than every stored row, so it becomes a.com's latest check, read with one
        // page.
        ASSERT_TRUE(RankHistoryAppender(db).append(Natural("k"), 7,
                                                   {{"a.com", "无", 10, RankState::NotFound}}, 1));
        ASSERT_TRUE(transaction.commit());
    }
    // The concatenation shows the stored page count and state together: one page read and state 1,
    // the not-found code.
    EXPECT_EQ(column("SELECT pagesRead || '/' || state FROM rankhistory WHERE time=7"),
              std::vector<std::string>{"1/1"});
}

// Only the full form with a positive page that fits an int parses; a trailing space, a missing
// rank, page 0, an overflowing page and every non-natural text give no page.
TEST(RankHistoryDepth, NaturalRankTextsNameTheirPage) {
    const std::pair<const char*, std::optional<int>> cases[] = {
        {"第17名，第2页", 2},
        {"第1名，第1页", 1},
        {"第100名，第10页", 10},
        {"第3名，第0页", {}},
        {"第3名", {}},
        {"左4", {}},
        {"无", {}},
        {"查询失败", {}},
        {"第3名，第2页 ", {}},
        {"第名，第2页", {}},
        {"第3名，第99999999999页", {}},
    };
    // The text is streamed so a failing case names itself.
    for (const auto& [text, page] : cases) EXPECT_EQ(NaturalRankPage(text), page) << text;
}

TEST_F(RankHistoryTest, PaidLeftSlotsOutrankRightSlots) {
    // Day 0 and day 1 for three keywords: a moves from a right slot to a left one, while b and c
    // move down.
    check(Paid("a", "P", "U"), kStart, {Ranked("s.com", 51)}, true);         // 右1
    check(Paid("a", "P", "U"), kStart + kDay, {Ranked("s.com", 2)}, true);   // 左2
    check(Paid("b", "P", "U"), kStart, {Ranked("s.com", 1)}, true);          // 左1
    check(Paid("b", "P", "U"), kStart + kDay, {Ranked("s.com", 3)}, true);   // 左3
    check(Paid("c", "P", "U"), kStart, {Ranked("s.com", 3)}, true);          // 左3
    check(Paid("c", "P", "U"), kStart + kDay, {Ranked("s.com", 52)}, true);  // 右2
    const auto changes = LoadRankChanges(dbPath(), RankKind::Paid);
    ASSERT_TRUE(changes);
    // Right slots rank below every left slot, so 右1→左2 is a gain and 左3→右2 is a loss; the expected
    // order puts the gain first and the larger loss last.
    EXPECT_EQ(Lines(*changes),
              (std::vector<std::string>{"a s.com 右1→左2", "b s.com 左1→左3", "c s.com 左3→右2"}));
    // The change carries the full paid key, plan and unit included.
    EXPECT_EQ(changes->at(0).key, Paid("a", "P", "U"));
    // The paid checks must not show up among the natural changes.
    EXPECT_TRUE(LoadRankChanges(dbPath(), RankKind::Natural)->empty());
}

TEST_F(RankHistoryTest, SinceComparesWithTheStandingAtThatTime) {
    // Day 0: 9th, day 1: 5th, day 2: failed, day 3: 4th. "late" is first checked on day 2.
    check(Natural("k"), kStart, {Ranked("s.com", 9)});
    check(Natural("k"), kStart + kDay, {Ranked("s.com", 5)});
    check(Natural("k"), kStart + 2 * kDay, {Failed("s.com")});
    check(Natural("k"), kStart + 3 * kDay, {Ranked("s.com", 4)});
    check(Natural("late"), kStart + 2 * kDay, {Ranked("s.com", 10)});
    check(Natural("late"), kStart + 3 * kDay, {Ranked("s.com", 6)});
    struct Case {
        std::optional<std::int64_t> since;
        std::vector<std::string> lines;
    };
    // The expected "before" is the last valid check earlier than the bound, or the first check
    // when nothing precedes it; with no bound it is the check before the latest. A bound later
    // than the latest check leaves nothing to compare. At exactly kStart + 3 * kDay the day-2
    // failure is passed over to day 1's 5th place.
    const Case cases[] = {
        {std::nullopt,
         {"late s.com 第10名，第1页→第6名，第1页", "k s.com 第5名，第1页→第4名，第1页"}},
        {kStart + kDay,
         {"k s.com 第9名，第1页→第4名，第1页", "late s.com 第10名，第1页→第6名，第1页"}},
        {kStart + kDay + 1,
         {"late s.com 第10名，第1页→第6名，第1页", "k s.com 第5名，第1页→第4名，第1页"}},
        {kStart - kDay,
         {"k s.com 第9名，第1页→第4名，第1页", "late s.com 第10名，第1页→第6名，第1页"}},
        {kStart + 3 * kDay,
         {"late s.com 第10名，第1页→第6名，第1页", "k s.com 第5名，第1页→第4名，第1页"}},
        {kStart + 3 * kDay + 1, {}},
    };
    for (const auto& c : cases) {
        const auto changes = LoadRankChanges(dbPath(), RankKind::Natural, c.since);
        ASSERT_TRUE(changes);
        // The streamed value is the bound's offset from kStart, or -1 when no bound is given.
        EXPECT_EQ(Lines(*changes), c.lines) << (c.since ? *c.since - kStart : -1);
    }
}

TEST_F(RankHistoryTest, LatestChecksOfAListComeInItsOrderWithEachSitesPreviousStanding) {
    check(Natural("a"), kStart, {Ranked("old.com", 2), Ranked("s.com", 8)});
    check(Natural("a"), kStart + kDay, {Ranked("s.com", 3), Absent("t.com")});
    check(Natural("b"), kStart, {Ranked("s.com", 1)});
    // The result follows the order of the requested keys, and a key never checked still gets an
    // entry.
    const auto checks = LoadLatestChecks(dbPath(), {Natural("never"), Natural("a"), Natural("b")});
    ASSERT_TRUE(checks);
    ASSERT_EQ(checks->size(), 3u);
    EXPECT_EQ((*checks)[0].key, Natural("never"));
    // A key never checked comes back with time 0 and no sites.
    EXPECT_EQ((*checks)[0].time, 0);
    EXPECT_TRUE((*checks)[0].sites.empty());

    const KeywordCheck& a = (*checks)[1];
    EXPECT_EQ(a.time, kStart + kDay);
    // The site left out of the latest check is not part of it.
    ASSERT_EQ(a.sites.size(), 2u);
    EXPECT_EQ(a.sites[0].url, "s.com");
    EXPECT_EQ(a.sites[0].latest.rankText, "第3名，第1页");
    ASSERT_TRUE(a.sites[0].previous);
    EXPECT_EQ(a.sites[0].previous->rankText, "第8名，第1页");
    // The gain from 8th to 3rd is 5 places.
    EXPECT_EQ(StandingGain(*a.sites[0].previous, a.sites[0].latest), 5);
    EXPECT_EQ(a.sites[1].url, "t.com");
    EXPECT_FALSE(a.sites[1].previous);

    ASSERT_EQ((*checks)[2].sites.size(), 1u);
    // b was checked only once, so its site has no previous standing.
    EXPECT_FALSE((*checks)[2].sites[0].previous);
}

TEST_F(RankHistoryTest, AReaderKeptOpenReadsAddressesAndTextsAnewAfterAPrune) {
    check(Natural("k"), kStart, {Ranked("a.com", 3)});
    check(Natural("k"), kStart + kDay, {Ranked("a.com", 7)});
    RankHistoryReader reader(dbPath());
    const auto before = reader.latestCheck(Natural("k"));
    ASSERT_TRUE(before);
    ASSERT_EQ(before->sites.size(), 1u);
    EXPECT_EQ(before->sites[0].url, "a.com");
    EXPECT_EQ(before->sites[0].latest.rankText, "第7名，第1页");

    // Emptied dictionaries hand their ids out again, now for other addresses and texts.
    ASSERT_TRUE(PruneRankHistory(dbPath(), kStart + 2 * kDay));
    check(Natural("k"), kStart + 3 * kDay, {Ranked("b.com", 9)});
    check(Natural("k"), kStart + 4 * kDay, {Ranked("b.com", 5)});
    // Confirms the id was reused, so a reader that cached addresses or texts by id would show
    // a.com and the old texts.
    ASSERT_EQ(column("SELECT id FROM historysite WHERE url='b.com'"),
              std::vector<std::string>{"1"});
    // Both the list form and the single-key form of the reader must read the dictionaries anew.
    for (const bool listed : {false, true}) {
        const auto after = listed ? reader.latestChecks({Natural("k")}).value().at(0)
                                  : reader.latestCheck(Natural("k")).value();
        ASSERT_EQ(after.sites.size(), 1u) << listed;
        EXPECT_EQ(after.sites[0].url, "b.com") << listed;
        EXPECT_EQ(after.sites[0].latest.rankText, "第5名，第1页") << listed;
        ASSERT_TRUE(after.sites[0].previous) << listed;
        EXPECT_EQ(after.sites[0].previous->rankText, "第9名，第1页") << listed;
    }
}

TEST_F(RankHistoryTest, StandingsOrderRanksAboveAbsentAndGiveFailedChecksNone) {
    // The rank numbers are chosen so that ordering by raw number alone would put failed ahead of
    // ninetieth; Standing must rank by state first.
    const HistoryPoint first{0, "第1名，第1页", 1, RankState::Ranked};
    const HistoryPoint ninetieth{0, "第90名，第9页", 90, RankState::Ranked};
    const HistoryPoint absent{0, "无", 100, RankState::NotFound};
    const HistoryPoint failed{0, "查询失败", 3, RankState::Failed};
    EXPECT_LT(*Standing(first), *Standing(ninetieth));
    EXPECT_LT(*Standing(ninetieth), *Standing(absent));
    EXPECT_FALSE(Standing(failed));
    // The gain from absent to 90th must be greater than the 89-place gain from 90th to 1st, so
    // absent stands well below every shown rank.
    EXPECT_GT(*StandingGain(absent, ninetieth), *StandingGain(ninetieth, first));
    EXPECT_LT(*StandingGain(first, absent), *StandingGain(ninetieth, absent));
    // A failed check has no standing, so any gain to or from one is empty.
    EXPECT_FALSE(StandingGain(failed, first));
    EXPECT_FALSE(StandingGain(first, failed));
}

TEST_F(RankHistoryTest, PruneRemovesOldChecksAndWhatNoCheckUsesAnyMore) {
    check(Natural("kept"), kStart, {Ranked("a.com", 11), Ranked("b.com", 2)});
    check(Natural("kept"), kStart + kDay, {Ranked("a.com", 3), Ranked("b.com", 2)});
    check(Natural("gone"), kStart, {Ranked("gone.com", 77)});
    // Checks older than the cutoff are removed: the two kStart rows of "kept" and the one of
    // "gone", 3 rows, while the cutoff day itself stays.
    const auto removed = PruneRankHistory(dbPath(), kStart + kDay);
    ASSERT_TRUE(removed);
    EXPECT_EQ(*removed, 3);
    EXPECT_EQ(count("rankhistory"), 2);
    // "gone" has no rows left and is dropped from the keyword dictionary.
    EXPECT_EQ(column("SELECT keyword FROM historykeyword"), std::vector<std::string>{"kept"});
    EXPECT_EQ(column("SELECT url FROM historysite ORDER BY url"),
              (std::vector<std::string>{"a.com", "b.com"}));
    // The texts used only by pruned rows, ranks 11 and 77, are dropped as well.
    EXPECT_EQ(column("SELECT rank FROM historyrank ORDER BY rank"),
              (std::vector<std::string>{"第2名，第1页", "第3名，第1页"}));
    const auto series = LoadRankSeries(dbPath(), Natural("kept"));
    ASSERT_TRUE(series);
    ASSERT_EQ(series->size(), 2u);
    EXPECT_EQ((*series)[0].points.size(), 1u);
    EXPECT_EQ((*series)[0].points[0].time, kStart + kDay);

    // A pruned keyword checked again starts a new series.
    check(Natural("gone"), kStart + 2 * kDay, {Ranked("gone.com", 5)});
    const auto again = LoadRankSeries(dbPath(), Natural("gone"));
    ASSERT_TRUE(again);
    ASSERT_EQ(again->size(), 1u);
    EXPECT_EQ((*again)[0].points.size(), 1u);
    // Nothing is older than kStart, so this prune removes no rows.
    EXPECT_EQ(*PruneRankHistory(dbPath(), kStart), 0);
}

TEST(RankHistoryTime, LocalDatesParseStrictlyAndFormatBack) {
    struct Case {
        const char* text;
        const char* formatted;  // nullptr: refused
    };
    // Parsing is strict: a date alone means midnight, an invalid leap day or day is refused, every
    // field needs two ASCII digits, the time needs seconds, and date and time are split by one
    // space.
    const Case cases[] = {
        {"2026-03-01", "2026-03-01 00:00:00"},
        {"2026-03-01 08:05:09", "2026-03-01 08:05:09"},
        {"2028-02-29 23:59:59", "2028-02-29 23:59:59"},
        {"2026-02-29", nullptr},
        {"2026-02-30", nullptr},
        {"2026-13-01", nullptr},
        {"2026-03-01 24:00:00", nullptr},
        {"2026-03-01 08:60:00", nullptr},
        {"2026-3-1", nullptr},
        {"2026-03-01T08:05:09", nullptr},
        {"2026-03-01 08:05", nullptr},
        {"2026-03-01 ", nullptr},
        {"", nullptr},
        {"２０２６-03-01", nullptr},
    };
    for (const auto& c : cases) {
        const auto time = ParseLocalTime(c.text);
        // For refused texts only the failure is checked.
        if (!c.formatted) {
            EXPECT_FALSE(time) << c.text;
            continue;
        }
        ASSERT_TRUE(time) << c.text;
        EXPECT_EQ(FormatLocalTime(*time), c.formatted);
    }
    // Both texts are read in the same local zone, so a date alone at midnight lies twelve hours
    // after the noon of the day before.
    EXPECT_EQ(*ParseLocalTime("2026-03-02") - *ParseLocalTime("2026-03-01 12:00:00"), 12 * 3600);
}

}  // namespace
}  // namespace velquist
