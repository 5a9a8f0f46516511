#include "engine/run_tally.h"

#include <gtest/gtest.h>

namespace velquist {
namespace {

// A finished keyword: its one site failed for `failure` (None: it was found), and its results
// were stored unless `storeProblem` says why not.
STRUCT_WORD Finished(CheckFailure failure, const std::string& storeProblem = "") {
    STRUCT_WORD item;
    STRUCT_SITE site;
    site.url = "mine.com";
    if (failure == CheckFailure::None)
        site.rankText = "第1名，第1页";
    else
        site.failed = true;
    item.sites = {site};
    item.failure = failure;
    item.stored = storeProblem.empty();
    item.storeProblem = storeProblem;
    return item;
}

// The lines after a run, as the command line prints them and the window shows them: counts,
// reasons, and the layout note only when more than half of the checks could not read their
// page.
TEST(RunTally, SummaryLinesSayCountsReasonsAndALayoutChangeOnlyForAMajority) {
    constexpr auto None = CheckFailure::None;
    constexpr auto Layout = CheckFailure::Layout;
    struct Case {
        const char* name;
        std::vector<STRUCT_WORD> items;
        std::vector<std::string> lines;
    };
    const std::string layoutNote =
        "搜索引擎的页面结构可能已改变：[3] 词的结果页无法识别，这些排名未知，不是下降";
    const Case cases[] = {
        {"all fine", {Finished(None), Finished(None)}, {}},
        {"three of five unreadable",
         {Finished(Layout), Finished(None), Finished(Layout), Finished(None), Finished(Layout)},
         {"查询失败 [3] 词，未保存 [0] 词", "查询失败原因：页面结构无法识别 [3] 词", layoutNote}},
        {"exactly half is no majority",
         {Finished(Layout), Finished(None), Finished(Layout), Finished(None)},
         {"查询失败 [2] 词，未保存 [0] 词", "查询失败原因：页面结构无法识别 [2] 词"}},
        {"other reasons first, then why results were not stored",
         {Finished(Layout), Finished(CheckFailure::Verification),
          Finished(None, "数据库被占用（database is locked）")},
         {"查询失败 [2] 词，未保存 [1] 词",
          "查询失败原因：搜索引擎要求验证 [1] 词；页面结构无法识别 [1] 词",
          "未保存原因：数据库被占用（database is locked） [1] 词"}},
    };
    for (const Case& c : cases) {
        RunTally tally;
        for (const STRUCT_WORD& item : c.items) tally.add(item);
        EXPECT_EQ(tally.summaryLines(), c.lines) << c.name;
        EXPECT_EQ(tally.layoutChangeSuspected(), c.lines.size() == 3 && c.lines[2] == layoutNote)
            << c.name;
        EXPECT_EQ(tally.checked(), static_cast<int>(c.items.size())) << c.name;
    }
}

}  // namespace
}  // namespace velquist
