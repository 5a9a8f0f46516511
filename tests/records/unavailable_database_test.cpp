/*
 * Runs the record functions against a database path that cannot be opened, because a plain file
 * sits where its folder should be. SetUp fills the process-wide site list, tree items and
 * siteColumnCount with known values. expectNothingWritten later checks that the blocking file and
 * that state are unchanged. Reads must return empty results, writes must report failure with their
 * own message texts, and refusals decided by the address alone must come before any database is
 * opened.
 */
#include <fstream>

#include "core/process_state.h"
#include "records/natural_records.h"
#include "records/paid_records.h"
#include "records/site_records.h"
#include "records_test_support.h"

namespace velquist {
namespace {

using testing::RecordingNotifier;
using testing::RecordsTest;

// A database path inside a "folder" that is really a regular file can never be opened.
class UnavailableDatabase : public RecordsTest {
  protected:
    void SetUp() override {
        RecordsTest::SetUp();
        m_blocker = folder() + "/not-a-folder";
        // The blocker is a regular file, so a database path below it can be neither created nor
        // opened.
        std::ofstream(m_blocker) << "plain file";
        m_badPath = m_blocker + "/database/main_360.db";
        Process().setPromotionSites({{"kept.com", 1}});
        Process().setTreeItems({{1, "kept", 0, ""}});
        // Non-zero start values make any change to the process-wide state visible.
        Process().siteColumnCount = 7;
    }

    void expectNothingWritten() const {
        std::ifstream in(m_blocker);
        std::string content;
        std::getline(in, content);
        EXPECT_EQ(content, "plain file");
        EXPECT_EQ(Process().promotionSites().at(0).url, "kept.com");
        EXPECT_EQ(Process().treeItems().at(0).plan, "kept");
    }

    const std::string& badPath() const { return m_badPath; }

  private:
    std::string m_blocker;
    std::string m_badPath;
};

TEST_F(UnavailableDatabase, ReadsFailWithTheirTextsAndLeaveStateAlone) {
    RecordingNotifier notifier;
    EXPECT_EQ(ReloadSiteList(badPath()), 0);
    EXPECT_FALSE(LoadSitesForSettings(badPath()).has_value());
    EXPECT_FALSE(loadNaturalList(badPath(), {"a.com"}).has_value());
    EXPECT_FALSE(listPaidKeywords(badPath(), {1}, {}, {}, {"a.com"}).has_value());
    EXPECT_FALSE(loadTree(badPath(), notifier).has_value());
    EXPECT_FALSE(loadPlanChoices(badPath(), notifier).has_value());
    EXPECT_FALSE(loadUnitChoices(badPath(), 1, notifier).has_value());
    // Only the tree and choice loaders notify; the site and keyword list reads fail without a
    // message. Both tree loaders share one text, the unit loader has its own, and all are
    // captioned 提示.
    EXPECT_EQ(notifier.messages, (std::vector<std::string>{"连接数据失败，账户树未能读取成功！",
                                                           "连接数据失败，账户树未能读取成功！",
                                                           "连接单元数据失败，未能读取成功！"}));
    EXPECT_EQ(notifier.captions, (std::vector<std::string>(3, "提示")));
    expectNothingWritten();
}

TEST_F(UnavailableDatabase, WritesFailCleanlyAndSaySo) {
    RecordingNotifier notifier;
    EXPECT_FALSE(addNaturalKeywords(badPath(), {"a"}, notifier).committed);
    const AddOutcome paid = addPaidKeywords(badPath(), {{"a", "u", "p"}}, notifier);
    EXPECT_FALSE(paid.committed);
    // newIdsAfter stays false since nothing was added.
    EXPECT_FALSE(paid.newIdsAfter);
    EXPECT_FALSE(deleteNaturalKeywords(badPath(), {{1, "a"}}, notifier));
    EXPECT_FALSE(deletePaidKeywords(badPath(), {{1, "a", "u", "p"}}, notifier));
    EXPECT_FALSE(deleteUnit(badPath(), 1, notifier));
    EXPECT_FALSE(deletePlan(badPath(), 1, notifier));
    EXPECT_FALSE(SaveSites(badPath(), {{"a.com", 1}}));
    EXPECT_EQ(AddSite(badPath(), "a.com", notifier), SiteEditStatus::SaveFailed);
    EXPECT_FALSE(clearNaturalResults(badPath()));
    EXPECT_FALSE(clearPaidResults(badPath()));
    // Seven messages come from the seven notifying calls; SaveSites and the two result clearers
    // report only through their return values.
    EXPECT_EQ(notifier.messages, (std::vector<std::string>{
                                     "添加失败", "添加失败", "删除关键词失败！", "删除关键词失败！",
                                     "删除失败！", "删除失败！", "网址设置失败，请重试！"}));
    expectNothingWritten();
}

// The address alone decides these refusals, so they need no database at all.
TEST_F(UnavailableDatabase, AddressRefusalsNeedNoDatabase) {
    RecordingNotifier notifier;
    EXPECT_EQ(AddSite(badPath(), " ", notifier), SiteEditStatus::Refused);
    EXPECT_EQ(AddSite(badPath(), "oops", notifier), SiteEditStatus::Refused);
    EXPECT_EQ(ModifySite(badPath(), "1", "", notifier), SiteEditStatus::Refused);
    EXPECT_EQ(notifier.messages, (std::vector<std::string>{"网址为空，请输入正确的网址！",
                                                           "您输入的 【 oops 】 不是正确的网址 ！",
                                                           "网址为空，请输入正确的网址！"}));
    // A refusal opens nothing, so it creates no database file either.
    const std::string absent = folder() + "/absent.db";
    EXPECT_EQ(AddSite(absent, "", notifier), SiteEditStatus::Refused);
    // absent.db was never made, so the refusal came before any open.
    EXPECT_FALSE(std::filesystem::exists(absent));
    expectNothingWritten();
}

TEST_F(UnavailableDatabase, ClearingKeepsTheSiteListButSetsItsCount) {
    // The count drops to 0 although the database could not be reached, while expectNothingWritten
    // shows the site list kept.
    clearResults(badPath());
    EXPECT_EQ(Process().siteColumnCount.load(), 0);
    expectNothingWritten();
}

}  // namespace
}  // namespace velquist
