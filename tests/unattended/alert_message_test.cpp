#include "unattended/alert_message.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "../records/kept_pages_fixture.h"
#include "alert_history.h"
#include "records/site_records.h"

namespace velquist {
namespace {

using namespace velquist::testing;

std::vector<std::string> Urls(const std::vector<RankChange>& changes) {
    std::vector<std::string> urls;
    for (const auto& change : changes) urls.push_back(change.url);
    return urls;
}

std::vector<std::string> BodyLines(const std::string& body) {
    std::vector<std::string> lines;
    std::istringstream in(body);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

using AlertMessageTest = AlertHistoryTest;

TEST_F(AlertMessageTest, AFailedCheckIsListedOnlyAsAFailureAndMovesComeGainsFirst) {
    check(NaturalKey("鲜花"), kBefore,
          {Ranked("a.com", 14), Ranked("b.com", 3), Absent("c.com"), Ranked("d.com", 5),
           Ranked("e.com", 7)});
    check(NaturalKey("玫瑰"), kBefore, {Ranked("a.com", 2)});
    // A move made before the run is not the run's news.
    check(NaturalKey("百合"), kBefore - 3600, {Ranked("a.com", 9)});
    check(NaturalKey("百合"), kBefore, {Ranked("a.com", 1)});

    const std::int64_t runCheck = kRunStart + 60;
    check(NaturalKey("鲜花"), runCheck,
          {Ranked("a.com", 3), Ranked("b.com", 5), Ranked("c.com", 8), Absent("d.com"),
           Failed("e.com")});
    // f.com's first check ever failed: a failure too, with nothing to compare.
    check(NaturalKey("玫瑰"), runCheck, {Ranked("a.com", 2), Failed("f.com")});

    const auto summary = SummarizeRun(paths.databasePath, RankKind::Natural, kRunStart, 1);
    ASSERT_TRUE(summary);
    EXPECT_EQ(Urls(summary->gains), (std::vector<std::string>{"c.com", "a.com"}));
    EXPECT_EQ(Urls(summary->losses), (std::vector<std::string>{"b.com", "d.com"}));
    ASSERT_EQ(summary->failures.size(), 2u);
    EXPECT_EQ(summary->failures[0].url, "e.com");
    EXPECT_EQ(summary->failures[1].url, "f.com");
    EXPECT_EQ(summary->failures[1].key, NaturalKey("玫瑰"));

    const AlertText mail = FormatMailAlert(*summary);
    EXPECT_EQ(mail.subject, "Velquist 自然排名：上升 1，下降 1，新上榜 1，掉出 1，查询失败 2");
    const std::string when = FormatLocalTime(runCheck);
    EXPECT_EQ(BodyLines(mail.body),
              (std::vector<std::string>{
                  "Velquist 自然排名：本次查询开始于 " + FormatLocalTime(kRunStart) + "。",
                  "",
                  "排名上升（2）：",
                  "  鲜花  c.com  无 → 第8名，第1页  新上榜",
                  "  鲜花  a.com  第14名，第2页 → 第3名，第1页  ↑11",
                  "",
                  "排名下降（2）：",
                  "  鲜花  b.com  第3名，第1页 → 第5名，第1页  ↓2",
                  "  鲜花  d.com  第5名，第1页 → 无  掉出",
                  "",
                  "查询失败（2）：",
                  "  鲜花  e.com  查询失败（" + when + "）",
                  "  玫瑰  f.com  查询失败（" + when + "）",
                  "  查询失败不是排名：这些网址这次的排名未知。重新查询：velquist query natural "
                  "--failed",
              }));

    const AlertText desktop = FormatDesktopAlert(*summary);
    EXPECT_EQ(desktop.subject, mail.subject);
    EXPECT_EQ(BodyLines(desktop.body).size(), 6u);
    EXPECT_EQ(BodyLines(desktop.body).front(), "鲜花  c.com  无 → 第8名，第1页  新上榜");
}

// When most of the run's pages could not be read, the engine's layout has likely changed: the
// alert says so first and lists no drops, which would be the unread pages' doing.
TEST_F(AlertMessageTest, ALayoutChangeIsSaidInsteadOfListingDrops) {
    check(NaturalKey("鲜花"), kBefore, {Ranked("a.com", 14), Ranked("b.com", 3)});
    check(NaturalKey("玫瑰"), kBefore, {Ranked("a.com", 2)});
    const std::int64_t runCheck = kRunStart + 60;
    check(NaturalKey("鲜花"), runCheck, {Ranked("a.com", 3), Ranked("b.com", 5)});
    check(NaturalKey("玫瑰"), runCheck, {Failed("a.com")});
    auto summary = SummarizeRun(paths.databasePath, RankKind::Natural, kRunStart, 1);
    ASSERT_TRUE(summary);
    ASSERT_EQ(Urls(summary->losses), std::vector<std::string>{"b.com"});
    summary->layoutChanged = true;

    const std::string layout =
        "搜索引擎的页面结构可能已改变：这次多数关键词的结果页无法识别，排名未知，不列排名下降。";
    const AlertText mail = FormatMailAlert(*summary);
    EXPECT_EQ(mail.subject, "Velquist 自然排名：搜索引擎的页面结构可能已改变，查询失败 1");
    EXPECT_EQ(BodyLines(mail.body),
              (std::vector<std::string>{
                  "Velquist 自然排名：本次查询开始于 " + FormatLocalTime(kRunStart) + "。",
                  layout,
                  "",
                  "排名上升（1）：",
                  "  鲜花  a.com  第14名，第2页 → 第3名，第1页  ↑11",
                  "",
                  "查询失败（1）：",
                  "  玫瑰  a.com  查询失败（" + FormatLocalTime(runCheck) + "）",
                  "  查询失败不是排名：这些网址这次的排名未知。重新查询：velquist query natural "
                  "--failed",
              }));
    const AlertText desktop = FormatDesktopAlert(*summary);
    EXPECT_EQ(desktop.subject, mail.subject);
    EXPECT_EQ(
        BodyLines(desktop.body),
        (std::vector<std::string>{layout, "鲜花  a.com  第14名，第2页 → 第3名，第1页  ↑11",
                                  "玫瑰  a.com  查询失败（" + FormatLocalTime(runCheck) + "）"}));
}

TEST_F(AlertMessageTest, OnlyMovesOfAtLeastTheSmallestMoveCountButFoundAndLostAlwaysDo) {
    check(NaturalKey("词"), kBefore,
          {Ranked("one.cn", 10), Ranked("two.cn", 10), Ranked("five.cn", 10), Absent("found.cn"),
           Ranked("lost.cn", 10), Ranked("same.cn", 4)});
    check(NaturalKey("词"), kRunStart,
          {Ranked("one.cn", 9), Ranked("two.cn", 12), Ranked("five.cn", 5), Ranked("found.cn", 60),
           Absent("lost.cn"), Ranked("same.cn", 4)});

    struct Case {
        int minMove;
        std::set<std::string> urls;
    };
    const std::vector<Case> cases = {
        {1, {"one.cn", "two.cn", "five.cn", "found.cn", "lost.cn"}},
        {2, {"two.cn", "five.cn", "found.cn", "lost.cn"}},
        {3, {"five.cn", "found.cn", "lost.cn"}},
        {5, {"five.cn", "found.cn", "lost.cn"}},
        {6, {"found.cn", "lost.cn"}},
        {100, {"found.cn", "lost.cn"}},
    };
    for (const auto& c : cases) {
        const auto summary =
            SummarizeRun(paths.databasePath, RankKind::Natural, kRunStart, c.minMove);
        ASSERT_TRUE(summary);
        std::set<std::string> urls;
        for (const auto& url : Urls(summary->gains)) urls.insert(url);
        for (const auto& url : Urls(summary->losses)) urls.insert(url);
        EXPECT_EQ(urls, c.urls) << "min move " << c.minMove;
        EXPECT_EQ(summary->found, 1);
        EXPECT_EQ(summary->lost, 1);
        EXPECT_EQ(summary->up + summary->down + 2, static_cast<int>(c.urls.size()));
    }

    // Moves below the smallest one and nothing else: nothing to say.
    const auto quiet = SummarizeRun(paths.databasePath, RankKind::Natural, kRunStart + 1, 1);
    ASSERT_TRUE(quiet);
    EXPECT_TRUE(quiet->empty());
}

// A site the run's check did not look for where it ranked (fewer pages than its rank's page)
// is no loss; one looked for there and not found is.
TEST_F(AlertMessageTest, ASiteNotLookedForWhereItRankedIsNoLoss) {
    check(NaturalKey("浅"), kBefore, {Ranked("a.com", 17), Ranked("c.com", 3)}, 2);
    check(NaturalKey("深"), kBefore, {Ranked("a.com", 17)}, 2);
    check(NaturalKey("浅"), kRunStart + 60, {Absent("a.com"), Absent("c.com")}, 1);
    check(NaturalKey("深"), kRunStart + 60, {Absent("a.com")}, 2);

    const auto summary = SummarizeRun(paths.databasePath, RankKind::Natural, kRunStart, 1);
    ASSERT_TRUE(summary);
    std::vector<std::string> losses;
    for (const auto& change : summary->losses)
        losses.push_back(change.key.keyword + " " + change.url);
    EXPECT_EQ(losses, (std::vector<std::string>{"深 a.com", "浅 c.com"}));
    EXPECT_EQ(summary->lost, 2);
    EXPECT_TRUE(summary->gains.empty());
    EXPECT_TRUE(summary->failures.empty());
    EXPECT_EQ(FormatMailAlert(*summary).body.find("浅  a.com"), std::string::npos);
}

TEST_F(AlertMessageTest, PaidSlotsMoveByStandingAndShowBothSlotTexts) {
    const HistoryKey key = PaidKey("鲜花", "计划A", "单元1");
    check(
        key, kBefore,
        {Slot("x.com", "左", 4), Slot("y.com", "左", 1), Slot("z.com", "右", 2), Absent("w.com")});
    check(key, kRunStart,
          {Slot("x.com", "左", 2), Slot("y.com", "右", 1), Slot("z.com", "左", 3),
           Slot("w.com", "右", 2)});
    // A natural keyword of the same name is another list.
    check(NaturalKey("鲜花"), kBefore, {Ranked("x.com", 1)});
    check(NaturalKey("鲜花"), kRunStart, {Absent("x.com")});

    const auto summary = SummarizeRun(paths.databasePath, RankKind::Paid, kRunStart, 3);
    ASSERT_TRUE(summary);
    const AlertText mail = FormatMailAlert(*summary);
    EXPECT_EQ(mail.subject, "Velquist 推广排名：上升 1，下降 1，新上榜 1，掉出 0，查询失败 0");
    const auto lines = BodyLines(mail.body);
    ASSERT_EQ(lines.size(), 8u) << mail.body;
    EXPECT_EQ(lines[2], "排名上升（2）：");
    EXPECT_EQ(lines[3], "  鲜花 [计划A / 单元1]  w.com  无 → 右2  新上榜");
    // Between the columns the slots are no count of places: the arrow alone.
    EXPECT_EQ(lines[4], "  鲜花 [计划A / 单元1]  z.com  右2 → 左3  ↑");
    EXPECT_EQ(lines[6], "排名下降（1）：");
    EXPECT_EQ(lines[7], "  鲜花 [计划A / 单元1]  y.com  左1 → 右1  ↓");

    // Two slots up stays quiet at 3, shows at 2.
    const auto closer = SummarizeRun(paths.databasePath, RankKind::Paid, kRunStart, 2);
    ASSERT_TRUE(closer);
    EXPECT_EQ(Urls(closer->gains), (std::vector<std::string>{"w.com", "z.com", "x.com"}));
    EXPECT_NE(FormatMailAlert(*closer).body.find("x.com  左4 → 左2  ↑2"), std::string::npos);
}

// The kept pages of the run's checks show who came above a site: a section of its own, after
// the drops; a pass before the run is not the run's news.
TEST_F(AlertMessageTest, DomainsThatPassedASiteInTheRunHaveASectionOfTheirOwn) {
    ASSERT_TRUE(SaveSites(paths.databasePath, {{"mine.com", 1}}));
    const auto keep = [&](const std::string& sql) {
        DbConnection db(paths.databasePath);
        ASSERT_EQ(db.execute(sql.c_str()), kSqliteOk) << db.errorMessage();
    };
    keep(kKeptPagesTables);
    const FixtureKeyword flowers{0, "鲜花", "", ""};
    keep(KeptCheckSql(flowers, kBefore - 3600, 1, NaturalPages({{"www.mine.com", "a.com"}})));
    keep(KeptCheckSql(flowers, kBefore, 1, NaturalPages({{"a.com", "www.mine.com", "b.com"}})));
    keep(KeptCheckSql(flowers, kRunStart + 60, 1,
                      NaturalPages({{"a.com", "b.com", "c.com", "www.mine.com"}})));
    check(NaturalKey("鲜花"), kBefore - 3600, {Ranked("mine.com", 1)}, 1);
    check(NaturalKey("鲜花"), kBefore, {Ranked("mine.com", 2)}, 1);
    check(NaturalKey("鲜花"), kRunStart + 60, {Ranked("mine.com", 4)}, 1);

    auto summary = SummarizeRun(paths.databasePath, RankKind::Natural, kRunStart, 1);
    ASSERT_TRUE(summary);
    ASSERT_EQ(summary->passed.size(), 2u);
    const AlertText mail = FormatMailAlert(*summary);
    EXPECT_EQ(mail.subject, "Velquist 自然排名：上升 0，下降 1，新上榜 0，掉出 0，查询失败 0");
    EXPECT_EQ(BodyLines(mail.body),
              (std::vector<std::string>{
                  "Velquist 自然排名：本次查询开始于 " + FormatLocalTime(kRunStart) + "。",
                  "",
                  "排名下降（1）：",
                  "  鲜花  mine.com  第2名，第1页 → 第4名，第1页  ↓2",
                  "",
                  "被超越（2）：",
                  "  鲜花  mine.com  被 b.com 超越：位置 2 → 4，b.com 3 → 2",
                  "  鲜花  mine.com  被 c.com 超越：位置 2 → 4，c.com 无 → 3",
              }));
    EXPECT_EQ(BodyLines(FormatDesktopAlert(*summary).body).back(),
              "鲜花  mine.com  被 c.com 超越：位置 2 → 4，c.com 无 → 3");

    // Passes alone are news.
    summary->losses.clear();
    EXPECT_FALSE(summary->empty());
}

TEST(AlertMessage, LongListsAreCutWithTheRestCounted) {
    RunSummary summary;
    summary.runStartedAt = kRunStart;
    for (int i = 0; i < 205; ++i) {
        RankChange change;
        change.key = NaturalKey("词" + std::to_string(i));
        change.url = "a.com";
        change.before = {kBefore, "第9名，第1页", 9, RankState::Ranked};
        change.after = {kRunStart, "第2名，第1页", 2, RankState::Ranked};
        change.gain = 7;
        summary.gains.push_back(change);
    }
    summary.up = 205;
    summary.failures.push_back({NaturalKey("坏\n行"), "b.com\r", kRunStart});

    const auto mail = BodyLines(FormatMailAlert(summary).body);
    EXPECT_EQ(
        std::count_if(mail.begin(), mail.end(),
                      [](const std::string& l) { return l.find("a.com") != std::string::npos; }),
        200);
    EXPECT_NE(std::find(mail.begin(), mail.end(), "  ……另有 5 条"), mail.end());
    // A stored text with line breaks stays on its own line.
    EXPECT_NE(std::find_if(mail.begin(), mail.end(),
                           [](const std::string& l) {
                               return l.rfind("  坏 行  b.com   查询失败", 0) == 0;
                           }),
              mail.end());

    const auto desktop = BodyLines(FormatDesktopAlert(summary).body);
    ASSERT_EQ(desktop.size(), 7u);
    EXPECT_EQ(desktop.back(), "……另有 200 条");
}

TEST(AlertMessage, AHistoryThatCannotBeReadIsNoSummary) {
    EXPECT_FALSE(
        SummarizeRun("/nonexistent-velquist-folder/main_360.db", RankKind::Natural, kRunStart, 1)
            .has_value());
}

}  // namespace
}  // namespace velquist
