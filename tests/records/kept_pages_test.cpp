/*
 * Tests the records side of kept result pages: reading an address out of a kept cite element,
 * matching an address to a site, ranking a site inside a kept check, and the store that writes,
 * fills, prunes and looks up kept checks. The store tests write each check through `check`, which
 * appends the rank history rows and the kept page in one write transaction, as a run does. They
 * then read results back through `LoadRankSeries`, `LoadKeptCheck` and plain counts. `computed`
 * marks history points that were derived from kept pages rather than stored by a check.
 */
#include "records/kept_pages.h"

#include <gtest/gtest.h>

#include "core/database.h"
#include "core/schema.h"
#include "records/rank_history.h"
#include "records/site_records.h"
#include "records_test_support.h"

namespace velquist {
namespace {

using testing::RecordsTest;

// Markup is dropped, outer blanks are trimmed and `&amp;` becomes `&`. A tag that never closes
// cuts the text off at its `<`.
TEST(KeptAddressText, RemovesMarkupAndBlanks) {
    const std::pair<const char*, const char*> cases[] = {
        {"<cite class=\"res-url\"><b>www.a.com</b>/p</cite>", "www.a.com/p"},
        {"<cite>  m.<b>a</b>.com  </cite>", "m.a.com"},
        {"<cite>a.com/?x=1&amp;y=2</cite>", "a.com/?x=1&y=2"},
        {"<cite></cite>", ""},
        {"<cite>a.com<b", "a.com"},  // a tag never closed ends the text
    };
    for (const auto& [element, text] : cases) EXPECT_EQ(KeptAddressText(element), text) << element;
}

TEST(AddressMatchesSite, TheScansRules) {
    struct Case {
        const char* address;
        const char* site;
        RankKind kind;
        bool matches;
    };
    const Case cases[] = {
        {"www.a.com/x", "www.a.com", RankKind::Natural, true},
        {"WWW.A.COM", "a.com", RankKind::Natural, true},
        {"m.a.com/x", "www.a.com", RankKind::Natural, true},  // ".a.com" is in it
        {"a.com/x", "www.a.com", RankKind::Natural, false},   // ".a.com" is not
        {"b.com/www.a.com", "a.com", RankKind::Natural, true},
        {"a.com/shop", "http://a.com/shop", RankKind::Natural, true},
        {"a.com/", "a.com/shop", RankKind::Natural, false},
        {"a.com", "", RankKind::Natural, false},
        // Paid: the host only, and the host without "www." at the start of the address.
        {"a.com/x", "www.a.com", RankKind::Paid, true},
        {"a.com", "a.com/shop", RankKind::Paid, true},
        {"xa.com", "www.a.com", RankKind::Paid, false},
        {"b.com", "www.a.com", RankKind::Paid, false},
        {"a.com", "", RankKind::Paid, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(AddressMatchesSite(c.address, c.site, c.kind), c.matches)
            << c.address << " " << c.site << " " << static_cast<int>(c.kind);
}

TEST(RankInKeptCheck, CountsAsTheScanDoes) {
    const std::vector<KeptEntry> natural{
        {1, 1, "a.cn"}, {1, 2, "b.cn"}, {2, 3, "c.cn"}, {2, 4, "www.mine.com/x"}, {2, 5, "e.cn"}};
    const std::vector<KeptEntry> paid{{kLeftAdColumn, 1, "t.cn"},
                                      {kLeftAdColumn, 2, "u.cn"},
                                      {kRightAdColumn, 1, "r.cn"},
                                      {kRightAdColumn, 2, "mine.com"}};
    struct Case {
        const std::vector<KeptEntry>* entries;
        int pagesRead;
        const char* site;
        RankKind kind;
        const char* text;
        int rankNum;
        RankState state;
    };
    const std::vector<KeptEntry> none;
    const Case cases[] = {
        {&natural, 2, "b.cn", RankKind::Natural, "第2名，第1页", 2, RankState::Ranked},
        // Ten for page 1 without the site, then one per address on its page.
        {&natural, 2, "www.mine.com", RankKind::Natural, "第12名，第2页", 12, RankState::Ranked},
        {&natural, 2, "z.cn", RankKind::Natural, "无", 20, RankState::NotFound},
        // A page read with no results at all counts ten as well.
        {&none, 3, "z.cn", RankKind::Natural, "无", 30, RankState::NotFound},
        {&paid, 1, "u.cn", RankKind::Paid, "左2", 2, RankState::Ranked},
        {&paid, 1, "www.mine.com", RankKind::Paid, "右2", 52, RankState::Ranked},
        {&paid, 1, "z.cn", RankKind::Paid, "无", 102, RankState::NotFound},
        {&none, 1, "z.cn", RankKind::Paid, "无", 0, RankState::NotFound},
    };
    // Each case checks the text, the number and the state, so a right text with a wrong sort
    // number still fails.
    for (const auto& c : cases) {
        const KeptRank rank = RankInKeptCheck(*c.entries, c.pagesRead, c.site, c.kind);
        EXPECT_EQ(rank.rankText, c.text) << c.site;
        EXPECT_EQ(rank.rankNum, c.rankNum) << c.site;
        EXPECT_EQ(rank.state, c.state) << c.site;
    }
}

// Every store test needs the rank history tables before any check is written, since kept pages are
// keyed by the history keyword id.
class KeptPagesStoreTest : public RecordsTest {
  protected:
    void SetUp() override {
        RecordsTest::SetUp();
        ASSERT_TRUE(EnsureRankHistoryTables(dbPath()));
    }

    // One check as a run stores it: each site's outcome and the page it read.
    void check(const HistoryKey& key, std::int64_t time, const std::vector<HistoryResult>& results,
               int pagesRead, const std::vector<KeptEntry>& entries, bool succeeded = true) {
        // Each call opens its own connection, so every check is committed and visible before the
        // next one or any read.
        DbConnection db(dbPath());
        // Both writes share this transaction, so a check's history rows and its kept page land
        // together or not at all.
        WriteTransaction transaction(db);
        ASSERT_TRUE(transaction.begun());
        RankHistoryAppender history(db);
        ASSERT_TRUE(history.append(key, time, results, pagesRead));
        // The keyword id exists only after `append` has created the keyword row, which is why the
        // lookup comes after it.
        const auto keywordId = history.keywordId(key);
        ASSERT_TRUE(keywordId);
        // A failed check is passed with `succeeded` false, zero pages and no entries.
        ASSERT_TRUE(KeptPageWriter(db).write(*keywordId, time, pagesRead, entries, succeeded));
        ASSERT_TRUE(transaction.commit());
    }

    // The query must yield a single integer, such as a COUNT or SUM.
    int count(const std::string& sql) {
        DbConnection db(dbPath());
        return ReadSingleInt(db, sql);
    }
};

// The natural key has empty plan and unit, while the paid key names both; they are two distinct
// history keywords with the same word.
const HistoryKey kNatural{RankKind::Natural, "鲜花", "", ""};
const HistoryKey kPaid{RankKind::Paid, "鲜花", "P", "U"};

TEST_F(KeptPagesStoreTest, ASiteAddedLaterGetsItsPastFromTheKeptPages) {
    // Two natural checks before the site was added, one failed between them, one paid check,
    // and one natural check that already has a row for the site.
    check(kNatural, 100, {{"old.com", "无", 20, RankState::NotFound}}, 2,
          {{1, 1, "a.cn"}, {1, 2, "b.cn"}, {2, 3, "www.new.com/x"}});
    check(kNatural, 150, {{"old.com", "查询失败", 0, RankState::Failed}}, 0, {}, false);
    check(kNatural, 200, {{"old.com", "无", 20, RankState::NotFound}}, 2,
          {{1, 1, "new.com"}, {1, 2, "b.cn"}});
    check(kPaid, 200, {{"old.com", "无", 101, RankState::NotFound}}, 1,
          {{kLeftAdColumn, 1, "x.cn"}, {kRightAdColumn, 1, "new.com"}});
    check(kNatural, 300, {{"new.com", "第1名，第1页", 1, RankState::Ranked}}, 1,
          {{1, 1, "new.com"}});

    // Three rows are expected: the natural checks at 100 and 200 and the paid check at 200. The
    // failed check at 150 kept no page, and the check at 300 already holds a row for new.com.
    const auto added = FillSitePastFromKeptPages(dbPath(), "new.com");
    ASSERT_TRUE(added);
    EXPECT_EQ(*added, 3);
    const auto series = LoadRankSeries(dbPath(), kNatural);
    ASSERT_TRUE(series);
    const auto site = std::find_if(series->begin(), series->end(),
                                   [](const SiteSeries& s) { return s.url == "new.com"; });
    ASSERT_NE(site, series->end());
    std::vector<std::string> shown;
    for (const HistoryPoint& point : site->points)
        shown.push_back(point.rankText + (point.computed ? " computed" : ""));
    EXPECT_EQ(shown, (std::vector<std::string>{"第11名，第2页 computed", "第1名，第1页 computed",
                                               "第1名，第1页"}));
    const auto paid = LoadRankSeries(dbPath(), kPaid);
    ASSERT_TRUE(paid);
    ASSERT_EQ(paid->size(), 2u);
    EXPECT_EQ(paid->at(0).url, "new.com");
    // new.com sits first in the right column, so 50 + 1 = 51.
    EXPECT_EQ(paid->at(0).points.at(0).rankText, "右1");
    EXPECT_EQ(paid->at(0).points.at(0).rankNum, 51);
    EXPECT_TRUE(paid->at(0).points.at(0).computed);

    // Filled once: a second add of the same site finds nothing more to fill.
    EXPECT_EQ(*FillSitePastFromKeptPages(dbPath(), "new.com"), 0);
    // The total stays three, so a repeated fill adds no duplicate computed rows.
    EXPECT_EQ(count("SELECT COUNT(*) FROM rankhistory WHERE computed=1"), 3);
}

// Enabling a site is where the window and the command line hand it to the checks again: the
// checks it missed meanwhile give it their ranks then.
TEST_F(KeptPagesStoreTest, EnablingASiteFillsTheChecksItMissed) {
    ASSERT_TRUE(SaveSites(dbPath(), {{"www.mine.com", 0}, {"old.com", 1}}));
    check(kNatural, 100, {{"old.com", "无", 10, RankState::NotFound}}, 1,
          {{1, 1, "a.cn"}, {1, 2, "www.mine.com/x"}});
    SilentNotifier silent;
    ASSERT_EQ(SetSiteEnabled(dbPath(), "www.mine.com", false, silent), SiteEditStatus::Saved);
    // Disabling fills nothing; only enabling is expected to derive ranks.
    EXPECT_EQ(count("SELECT COUNT(*) FROM rankhistory WHERE computed=1"), 0);
    ASSERT_EQ(SetSiteEnabled(dbPath(), "www.mine.com", true, silent), SiteEditStatus::Saved);
    const auto series = LoadRankSeries(dbPath(), kNatural);
    ASSERT_TRUE(series);
    ASSERT_EQ(series->size(), 2u);
    EXPECT_EQ(series->at(1).url, "www.mine.com");
    ASSERT_EQ(series->at(1).points.size(), 1u);
    EXPECT_EQ(series->at(1).points[0].rankText, "第2名，第1页");
    EXPECT_TRUE(series->at(1).points[0].computed);
}

TEST_F(KeptPagesStoreTest, PruneRemovesOldPagesAndWhatNoEntryUsesAnyMore) {
    check(kNatural, 100, {{"old.com", "无", 10, RankState::NotFound}}, 1,
          {{1, 1, "www.gone.com"}, {1, 2, "www.kept.com/a"}});
    check(kNatural, 200, {{"old.com", "无", 10, RankState::NotFound}}, 1,
          {{1, 1, "kept.com/b"}, {1, 2, "www.kept.com/a"}});
    ASSERT_TRUE(PruneRankHistory(dbPath(), 150));
    EXPECT_EQ(count("SELECT COUNT(*) FROM serpcheck"), 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM serpcheck WHERE time=200"), 1);
    EXPECT_EQ(count("SELECT SUM(entryCount) FROM serpcheck"), 2);
    EXPECT_EQ(count("SELECT COUNT(*) FROM serpaddress WHERE address='www.gone.com'"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM serpaddress"), 2);
    EXPECT_EQ(count("SELECT COUNT(*) FROM serpdomain WHERE domain='gone.com'"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM serpdomain"), 1);
}

TEST_F(KeptPagesStoreTest, TheLookupGivesTheCheckAtATimeAndTheOneBefore) {
    check(kNatural, 100, {{"old.com", "无", 10, RankState::NotFound}}, 1,
          {{1, 1, "www.a.com"}, {1, 2, "b.cn"}});
    check(kNatural, 200, {{"old.com", "无", 10, RankState::NotFound}}, 1,
          {{1, 1, "b.cn"}, {1, 2, "www.a.com"}});
    check(kNatural, 300, {{"old.com", "查询失败", 0, RankState::Failed}}, 0, {}, false);

    // With no time given, the latest kept check is at 200, because the failed check at 300 keeps
    // no page. That failed check still shows as the last check time and sets `lastCheckFailed`.
    const auto latest = LoadKeptCheck(dbPath(), kNatural, std::nullopt);
    ASSERT_TRUE(latest);
    ASSERT_TRUE(latest->check);
    EXPECT_EQ(latest->check->time, 200);
    ASSERT_EQ(latest->check->rows.size(), 2u);
    EXPECT_EQ(latest->check->rows[1].address, "www.a.com");
    EXPECT_EQ(latest->check->rows[1].domain, "a.com");
    ASSERT_TRUE(latest->previous);
    EXPECT_EQ(latest->previous->time, 100);
    EXPECT_EQ(latest->lastCheckTime, 300);
    EXPECT_TRUE(latest->lastCheckFailed);

    // At 199 the check at 100 is chosen. It has no earlier check, and the failure at 300 lies
    // after the asked time.
    const auto earlier = LoadKeptCheck(dbPath(), kNatural, 199);
    ASSERT_TRUE(earlier);
    ASSERT_TRUE(earlier->check);
    EXPECT_EQ(earlier->check->time, 100);
    EXPECT_FALSE(earlier->previous);
    EXPECT_FALSE(earlier->lastCheckFailed);

    // A time before every check gives no check and no last check time, yet the load itself
    // succeeds.
    const auto before = LoadKeptCheck(dbPath(), kNatural, 99);
    ASSERT_TRUE(before);
    EXPECT_FALSE(before->check);
    EXPECT_FALSE(before->lastCheckTime);
    // An unknown keyword also loads successfully, with an empty result rather than an error.
    const auto unknown = LoadKeptCheck(dbPath(), {RankKind::Natural, "x", "", ""}, std::nullopt);
    ASSERT_TRUE(unknown);
    EXPECT_FALSE(unknown->check);
}

}  // namespace
}  // namespace velquist
