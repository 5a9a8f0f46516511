/*
 * Tests the analysis of kept result pages: the weight of each position, per-domain visibility,
 * competitor ranking and change over a period, visibility per time step, paid left and right
 * slots, and the events where another domain moved above the promoted site. Each fixture test
 * starts from RecordsTest's fresh database, adds the rank history tables and the kept-pages
 * tables, writes checks through the fixture's SQL builders, then reads them back through
 * LoadCompetitors or LoadPassedEvents. The expected visibilities follow PositionWeight: the weight
 * a domain earned over the succeeded checks, divided by the top weight (30 natural, 10 paid) times
 * the number of those checks, times 100.
 */
#include "records/serp_analysis.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core/database.h"
#include "core/schema.h"
#include "kept_pages_fixture.h"
#include "records/site_records.h"
#include "records_test_support.h"

namespace velquist {
namespace {

using testing::FailedCheckSql;
using testing::FixtureKeyword;
using testing::KeptCheckSql;
using testing::NaturalPages;
using testing::PaidSlots;

// kStart is a fixed Unix time in seconds, so every check time below is exact and repeatable.
constexpr std::int64_t kDay = 24 * 3600;
constexpr std::int64_t kStart = 1'700'000'000;
// Ten days from kStart; the "checks outside the period" case shows that since is included and
// until is not.
const SerpPeriod kTenDays{kStart, kStart + 10 * kDay};

// The two kinds differ in the leading field and in plan and unit; a natural and a paid keyword
// both named "ad" therefore stay separate checks.
FixtureKeyword Natural(const std::string& keyword) { return {0, keyword, "", ""}; }
FixtureKeyword Paid(const std::string& keyword) { return {1, keyword, "plan", "unit"}; }

// n filler addresses of their own domains, for the places around the ones a case looks at.
std::vector<std::string> Fillers(const std::string& tag, int n) {
    std::vector<std::string> addresses;
    for (int i = 1; i <= n; ++i) addresses.push_back(tag + std::to_string(i) + ".org");
    return addresses;
}

class SerpAnalysis : public testing::RecordsTest {
  protected:
    void SetUp() override {
        RecordsTest::SetUp();
        DbConnection db(dbPath());
        // The rank history tables and the fixture's kept-pages tables are added on top of the base
        // schema before any case writes checks into them.
        ASSERT_TRUE(EnsureRankHistoryTables(db));
        exec(testing::kKeptPagesTables);
    }

    void sites(const std::vector<std::string>& urls) {
        std::vector<PromotionSite> list;
        for (const auto& url : urls) list.push_back({url, 1});
        ASSERT_TRUE(SaveSites(dbPath(), list));
    }

    // Returns null when the domain has no row; the pointer lives only as long as the report it
    // points into.
    const CompetitorRow* row(const CompetitorReport& report, const std::string& domain) {
        for (const auto& r : report.rows)
            if (r.domain == domain) return &r;
        return nullptr;
    }
};

TEST(PositionWeights, FollowTheClickThroughTable) {
    const struct {
        RankKind kind;
        KeptPosition at;
        double weight;
    } cases[] = {
        {RankKind::Natural, {1, 1}, 30},   {RankKind::Natural, {1, 2}, 15},
        {RankKind::Natural, {1, 8}, 2.5},  {RankKind::Natural, {1, 10}, 1.5},
        {RankKind::Natural, {2, 11}, 1},   {RankKind::Natural, {2, 20}, 1},
        {RankKind::Natural, {3, 21}, 0.5}, {RankKind::Natural, {3, 30}, 0.5},
        {RankKind::Natural, {4, 31}, 0},   {RankKind::Paid, {1, 1}, 10},
        {RankKind::Paid, {1, 3}, 5},       {RankKind::Paid, {1, 4}, 3},
        {RankKind::Paid, {1, 9}, 3},       {RankKind::Paid, {2, 1}, 1},
        {RankKind::Paid, {2, 6}, 1},
    };
    // Exact equality holds because the weights come from a table rather than from arithmetic; the
    // failure message names the position both as text and by page.
    for (const auto& c : cases)
        EXPECT_EQ(PositionWeight(c.kind, c.at), c.weight)
            << KeptPositionText(c.kind, c.at) << " page " << c.at.page;
}

// Each case: the checks of a period and the visibility they give a.com.
TEST_F(SerpAnalysis, VisibilityCountsOnlyTheSucceededChecksAndThePlacesTheyRead) {
    const FixtureKeyword one = Natural("one");
    const FixtureKeyword two = Natural("two");
    const struct {
        const char* name;
        std::string sql;
        double visibility;
        int checks;
    } cases[] = {
        {"a failed check is in neither sum",
         KeptCheckSql(one, kStart, 1, NaturalPages({{"www.a.com"}})) +
             FailedCheckSql(one, kStart + kDay),
         100, 1},
        {"a partly failed run does not lower the score",
         KeptCheckSql(one, kStart, 1, NaturalPages({{"www.a.com"}})) +
             KeptCheckSql(two, kStart, 1, NaturalPages({{"www.a.com"}})) +
             KeptCheckSql(one, kStart + kDay, 1, NaturalPages({{"www.a.com"}})) +
             FailedCheckSql(two, kStart + kDay),
         100, 3},
        {"a keyword it is not ranked on counts at zero",
         KeptCheckSql(one, kStart, 1, NaturalPages({{"www.a.com"}})) +
             KeptCheckSql(two, kStart, 1, NaturalPages({{"b.com"}})),
         50, 2},
        {"a shallow check has only the places it read",
         KeptCheckSql(one, kStart, 2, NaturalPages({Fillers("x", 10), {"a.com/deep"}})) +
             KeptCheckSql(one, kStart + kDay, 1, NaturalPages({Fillers("x", 10)})),
         100.0 * 1 / 60, 2},
        {"a check with an empty page counts at zero",
         KeptCheckSql(one, kStart, 1, NaturalPages({{"m.a.com", "x.org"}})) +
             KeptCheckSql(one, kStart + kDay, 1, {}),
         100.0 * 30 / 60, 2},
        {"two addresses of a domain earn its best place once",
         KeptCheckSql(one, kStart, 1, NaturalPages({{"x.org", "m.a.com", "www.a.com"}})), 50, 1},
        {"checks far apart by id are read one by one",
         KeptCheckSql(one, kStart, 1, NaturalPages({{"www.a.com"}})) +
             KeptCheckSql(two, kStart + kDay, 1, NaturalPages({{"b.com"}})) +
             "UPDATE serpcheck SET id = id + 10000 WHERE id = (SELECT MAX(id) FROM serpcheck);",
         50, 2},
        {"checks outside the period do not count",
         KeptCheckSql(one, kStart - 1, 1, NaturalPages({{"b.com"}})) +
             KeptCheckSql(one, kStart + 10 * kDay, 1, NaturalPages({{"b.com"}})) +
             KeptCheckSql(one, kStart + kDay, 1, NaturalPages({{"x.org", "x2.org", "a.com"}})),
         100.0 * 10 / 30, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Both tables are emptied so each case is judged only on its own checks.
        exec("DELETE FROM serpcheck; DELETE FROM rankhistory;");
        exec(c.sql);
        // With one succeeded check where a.com is first, 30 of 30 gives 100; with a.com first on
        // one of two checks, 30 of 60 gives 50.
        const auto report = LoadCompetitors(dbPath(), RankKind::Natural, kTenDays);
        ASSERT_TRUE(report);
        EXPECT_EQ(report->checks, c.checks);
        const CompetitorRow* a = row(*report, "a.com");
        ASSERT_NE(a, nullptr);
        EXPECT_DOUBLE_EQ(a->visibility, c.visibility);
    }
}

TEST_F(SerpAnalysis, CompetitorsCountKeywordsPlacesAndChange) {
    sites({"www.mine.com"});
    const FixtureKeyword one = Natural("one");
    const FixtureKeyword two = Natural("two");
    // The period before: a.com first on "one" only, b.com nowhere.
    exec(KeptCheckSql(one, kStart - kDay, 1, NaturalPages({{"a.com", "x.org"}})));
    exec(KeptCheckSql(one, kStart, 1, NaturalPages({{"x.org", "www.a.com", "b.com/1"}})));
    exec(KeptCheckSql(one, kStart + kDay, 1,
                      NaturalPages({{"x.org", "x2.org", "x3.org", "a.com"}})));
    exec(KeptCheckSql(two, kStart, 2,
                      NaturalPages({{"x.org", "x2.org", "x3.org", "x4.org", "x5.org", "a.com/p",
                                     "www.mine.com/s"},
                                    {"b.com"}})));
    const auto report = LoadCompetitors(dbPath(), RankKind::Natural, kTenDays);
    ASSERT_TRUE(report);
    // The check at kStart - kDay lies before the period, so only three count here; it serves as
    // the previous period for change.
    ASSERT_EQ(report->checks, 3);

    const CompetitorRow* a = row(*report, "a.com");
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->keywords, 2);
    EXPECT_EQ(a->checks, 3);
    // a.com is 2nd, then 4th, then 6th on the three checks in the period.
    EXPECT_DOUBLE_EQ(a->averagePosition, (2 + 4 + 6) / 3.0);
    EXPECT_EQ(a->best, (KeptPosition{1, 2}));
    // 15 for 2nd, 7 for 4th and 4 for 6th, out of 30 for each of the three checks.
    EXPECT_DOUBLE_EQ(a->visibility, 100.0 * (15 + 7 + 4) / 90);
    ASSERT_TRUE(a->change);
    // a.com was first on the one check of the previous period, so that period gave it 100 and
    // change is the visibility minus 100.
    EXPECT_DOUBLE_EQ(*a->change, a->visibility - 100);
    EXPECT_TRUE(a->sites.empty());

    const CompetitorRow* b = row(*report, "b.com");
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->keywords, 2);
    EXPECT_EQ(b->best, (KeptPosition{1, 3}));
    // With no earlier visibility, change equals the whole current visibility.
    EXPECT_EQ(b->change, b->visibility) << "b.com was nowhere the period before";

    const CompetitorRow* mine = row(*report, "mine.com");
    ASSERT_NE(mine, nullptr);
    EXPECT_EQ(mine->sites, std::vector<std::string>{"www.mine.com"});
    EXPECT_DOUBLE_EQ(mine->visibility, 100.0 * 3 / 90);

    // By visibility, then keywords, then name: x.org leads with 30 + 30 + 30.
    std::vector<std::string> order;
    for (const auto& r : report->rows) order.push_back(r.domain);
    ASSERT_GE(order.size(), 3u);
    // x.org is first in all three checks, 90 of 90; x2.org is 2nd twice, 30 of 90, just ahead of
    // a.com's 26.
    EXPECT_EQ(order[0], "x.org");
    EXPECT_EQ(order[1], "x2.org");

    // Cut to the top two, the user's own row stays after them.
    const auto top = LoadCompetitors(dbPath(), RankKind::Natural, kTenDays, 2);
    ASSERT_TRUE(top);
    order.clear();
    for (const auto& r : top->rows) order.push_back(r.domain);
    EXPECT_EQ(order, (std::vector<std::string>{"x.org", "x2.org", "mine.com"}));

    // No kept check in the period before: no change to show; the site's domain is known from
    // its kept addresses, so its row is there with nothing earned.
    const auto later =
        LoadCompetitors(dbPath(), RankKind::Natural, {kStart + 30 * kDay, kStart + 31 * kDay});
    ASSERT_TRUE(later);
    EXPECT_EQ(later->checks, 0);
    ASSERT_EQ(later->rows.size(), 1u);
    EXPECT_EQ(later->rows[0].domain, "mine.com");
    EXPECT_EQ(later->rows[0].visibility, 0);
    EXPECT_FALSE(later->rows[0].change);
}

// The chart's per-step visibility, read in one pass, is what the competitors of each step alone
// say; a step without checks reads 0 and has no checks.
TEST_F(SerpAnalysis, VisibilityPerStepIsTheVisibilityOfEachStepAlone) {
    sites({"www.mine.com"});
    const FixtureKeyword one = Natural("one");
    const FixtureKeyword two = Natural("two");
    exec(KeptCheckSql(one, kStart, 1, NaturalPages({{"a.com", "www.mine.com"}})));
    exec(KeptCheckSql(two, kStart + 3600, 1, NaturalPages({{"x.org", "a.com/2"}})));
    exec(FailedCheckSql(one, kStart + kDay));
    exec(KeptCheckSql(two, kStart + kDay + 60, 1, NaturalPages({{"www.mine.com", "a.com"}})));
    exec(KeptCheckSql(one, kStart + 3 * kDay, 1, NaturalPages({{"x.org", "b.com", "a.com"}})));
    // Steps of two days over five days: the last step is cut short by the period's end.
    const SerpPeriod period{kStart, kStart + 5 * kDay};
    const auto report =
        LoadCompetitors(dbPath(), RankKind::Natural, period, std::nullopt, 2 * kDay);
    ASSERT_TRUE(report);
    // Two-day steps over five days give three steps; the failed check on day one is left out, so
    // the first step has 3 checks, day three's check falls in the second step and the third step
    // has none.
    ASSERT_EQ(report->stepChecks, (std::vector<int>{3, 1, 0}));
    for (const CompetitorRow& r : report->rows) {
        SCOPED_TRACE(r.domain);
        ASSERT_EQ(r.stepVisibility.size(), 3u);
        for (std::size_t at = 0; at < 3; ++at) {
            // Each step is loaded again as a period of its own, its end clamped to the period's
            // end, and must match the per-step value.
            const std::int64_t from = period.since + static_cast<std::int64_t>(at) * 2 * kDay;
            const auto alone = LoadCompetitors(dbPath(), RankKind::Natural,
                                               {from, std::min(from + 2 * kDay, period.until)});
            ASSERT_TRUE(alone);
            const CompetitorRow* same = row(*alone, r.domain);
            EXPECT_DOUBLE_EQ(r.stepVisibility[at], same ? same->visibility : 0) << "step " << at;
        }
    }
    // Worked by hand: a.com is 1st, 2nd and 2nd in the first step's three checks.
    EXPECT_DOUBLE_EQ(row(*report, "a.com")->stepVisibility[0], 100.0 * (30 + 15 + 15) / 90);
    EXPECT_DOUBLE_EQ(row(*report, "b.com")->stepVisibility[1], 100.0 * 15 / 30);
    // Without steps asked for, nothing per step is read.
    const auto plain = LoadCompetitors(dbPath(), RankKind::Natural, period);
    ASSERT_TRUE(plain);
    EXPECT_TRUE(plain->stepChecks.empty());
    EXPECT_TRUE(plain->rows.front().stepVisibility.empty());
}

TEST_F(SerpAnalysis, PaidSlotsWeighByColumnAndCountTheRightColumnAfterTheLeft) {
    exec(KeptCheckSql(Paid("ad"), kStart, 1, PaidSlots({"x.com", "y.com"}, {"z.com"})));
    exec(KeptCheckSql(Natural("ad"), kStart, 1, NaturalPages({{"z.com"}})));
    const auto report = LoadCompetitors(dbPath(), RankKind::Paid, kTenDays);
    ASSERT_TRUE(report);
    // The natural check of "ad" is a different kind and is left out of the paid report.
    EXPECT_EQ(report->checks, 1) << "the natural check is of the other kind";
    const CompetitorRow* z = row(*report, "z.com");
    ASSERT_NE(z, nullptr);
    // z.com holds the right column's first slot, weight 1 of 10; with two slots on the left it
    // counts as position 3.
    EXPECT_DOUBLE_EQ(z->visibility, 10);
    EXPECT_DOUBLE_EQ(z->averagePosition, 3);
    EXPECT_EQ(KeptPositionText(RankKind::Paid, z->best), "右1");
    // y.com holds the second left slot, which weighs 7 of 10.
    EXPECT_DOUBLE_EQ(row(*report, "y.com")->visibility, 70);
}

TEST_F(SerpAnalysis, WithoutKeptPagesThereIsNothingToShow) {
    // With serpcheck gone, both loaders still succeed and return nothing, rather than failing.
    exec("DROP TABLE serpcheck;");
    const auto report = LoadCompetitors(dbPath(), RankKind::Natural, kTenDays);
    ASSERT_TRUE(report);
    EXPECT_TRUE(report->rows.empty());
    const auto events = LoadPassedEvents(dbPath(), RankKind::Natural);
    ASSERT_TRUE(events);
    EXPECT_TRUE(events->empty());
}

// Renders an event as "domain siteBefore->siteAfter otherBefore->otherAfter", with "-" when the
// other domain was absent from the earlier check.
std::string EventText(RankKind kind, const PassedEvent& e) {
    return e.domain + " " + KeptPositionText(kind, e.siteBefore) + "->" +
           KeptPositionText(kind, e.siteAfter) + " " +
           (e.otherBefore ? KeptPositionText(kind, *e.otherBefore) : "-") + "->" +
           KeptPositionText(kind, e.otherAfter);
}

TEST_F(SerpAnalysis, PassesAreDomainsThatCameFromBelowOrNowhereToAboveTheSite) {
    sites({"www.mine.com/shop"});
    const FixtureKeyword k = Natural("k");
    // Both helpers write a check of keyword k: one at kStart, the other two days later, with the
    // given number of pages read.
    const auto before = [&](int pages, const std::vector<std::vector<std::string>>& read) {
        return KeptCheckSql(k, kStart, pages, NaturalPages(read));
    };
    const auto after = [&](int pages, const std::vector<std::vector<std::string>>& read) {
        return KeptCheckSql(k, kStart + 2 * kDay, pages, NaturalPages(read));
    };
    const struct {
        const char* name;
        std::string sql;
        std::vector<std::string> events;
    } cases[] = {
        {"from below",
         before(1, {{"a.com", "www.mine.com/shop/2", "b.com"}}) +
             after(1, {{"b.com", "a.com", "www.mine.com/shop/1"}}),
         {"b.com 2->3 3->1"}},
        {"from beyond the pages read",
         before(1, {{"www.mine.com/shop/2", "a.com"}}) +
             after(1, {{"c.com", "www.mine.com/shop/2", "a.com"}}),
         {"c.com 1->2 -->1"}},
        {"already above",
         before(1, {{"a.com", "www.mine.com/shop/2"}}) +
             after(1, {{"a.com", "www.mine.com/shop/2"}}),
         {}},
        {"the site dropped out",
         before(1, {{"www.mine.com/shop/2", "a.com"}}) + after(1, {{"a.com"}}),
         {}},
        {"a failed check between is passed over",
         before(1, {{"www.mine.com/shop/2", "b.com"}}) + FailedCheckSql(k, kStart + kDay) +
             after(1, {{"b.com", "www.mine.com/shop/2"}}),
         {"b.com 1->2 2->1"}},
        {"a shallower check makes none",
         before(2, {Fillers("x", 10), {"www.mine.com/shop/2", "c.com"}}) +
             after(1, {{"c.com", "www.mine.com/shop/2"}}),
         {}},
        {"as deep a check makes them",
         before(2, {Fillers("x", 10), {"www.mine.com/shop/2", "c.com"}}) +
             after(2, {{"c.com", "www.mine.com/shop/2"}, {}}),
         {"c.com 11->2 12->1"}},
        {"checks stored out of time order",
         after(1, {{"b.com", "a.com", "www.mine.com/shop/1"}}) +
             before(1, {{"a.com", "www.mine.com/shop/2", "b.com"}}),
         {"b.com 2->3 3->1"}},
        {"the site's own domain passes nothing",
         before(1, {{"www.mine.com/shop/2", "a.com", "m.mine.com"}}) +
             after(1, {{"m.mine.com", "www.mine.com/shop/1", "a.com"}}),
         {}},
    };
    // Each case's events are compared as rendered text; every event must name keyword k, the
    // promoted site and the times of the two compared checks.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        exec("DELETE FROM serpcheck; DELETE FROM rankhistory;");
        exec(c.sql);
        const auto events = LoadPassedEvents(dbPath(), RankKind::Natural);
        ASSERT_TRUE(events);
        std::vector<std::string> texts;
        for (const auto& e : *events) {
            texts.push_back(EventText(RankKind::Natural, e));
            EXPECT_EQ(e.key.keyword, "k");
            EXPECT_EQ(e.site, "www.mine.com/shop");
            EXPECT_EQ(e.timeBefore, kStart);
            EXPECT_EQ(e.timeAfter, kStart + 2 * kDay);
        }
        EXPECT_EQ(texts, c.events);
    }
}

TEST_F(SerpAnalysis, PassesSinceATimeComparedWithTheCheckBeforeIt) {
    sites({"mine.com"});
    const FixtureKeyword k = Paid("k");
    exec(KeptCheckSql(k, kStart, 1, PaidSlots({"mine.com", "x.com"}, {"y.com"})));
    exec(KeptCheckSql(k, kStart + kDay, 1, PaidSlots({"x.com", "mine.com"}, {"y.com"})));
    exec(KeptCheckSql(k, kStart + 2 * kDay, 1, PaidSlots({"y.com"}, {"mine.com"})));

    // From the first to the second check x.com passes the site; from the second to the third y.com
    // does; x.com then vanishes and makes no event.
    const auto all = LoadPassedEvents(dbPath(), RankKind::Paid);
    ASSERT_TRUE(all);
    std::vector<std::string> texts;
    for (const auto& e : *all) texts.push_back(EventText(RankKind::Paid, e));
    EXPECT_EQ(texts,
              (std::vector<std::string>{"x.com 左1->左2 左2->左1", "y.com 左2->右1 右1->左1"}));

    // Only events whose later check is at or after the given time are returned, still compared
    // with the succeeded check just before it.
    const auto since = LoadPassedEvents(dbPath(), RankKind::Paid, kStart + 2 * kDay);
    ASSERT_TRUE(since);
    ASSERT_EQ(since->size(), 1u);
    EXPECT_EQ(EventText(RankKind::Paid, since->front()), "y.com 左2->右1 右1->左1");
    EXPECT_EQ(since->front().timeBefore, kStart + kDay);
}

}  // namespace
}  // namespace velquist
