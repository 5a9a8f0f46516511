/*
 * Tests the paid keyword store, where each keyword belongs to a unit and each unit to a plan.
 * addPaidKeywords cleans and numbers a batch, finding or creating each keyword's plan and unit in
 * one transaction. listPaidKeywords selects keywords by ticked plans, ticked units and keywords
 * newer than an id. loadTree and the choice loaders read plans and units, and the delete calls
 * remove keywords, units and plans. Tests check stored rows, notifier messages and the tree items
 * kept in Process().
 */
#include "records/paid_records.h"

#include <algorithm>

#include "records_test_support.h"

namespace velquist {
namespace {

using testing::RecordingNotifier;
using testing::RecordsTest;
using Table = std::vector<std::vector<std::string>>;

using PaidRecords = RecordsTest;

TEST_F(PaidRecords, FirstKeywordCreatesPlanOneUnitOneAndKeywordOne) {
    RecordingNotifier notifier;
    int committedWith = -1;
    const auto outcome =
        addPaidKeywords(dbPath(), {{"鲜花", "北京单元", "春季计划"}}, notifier,
                        [&](const AddOutcome& added) { committedWith = added.added; });
    EXPECT_TRUE(outcome.committed);
    EXPECT_EQ(committedWith, 1);
    EXPECT_EQ(rows("SELECT plan,planid FROM plan"), (Table{{"春季计划", "1"}}));
    EXPECT_EQ(rows("SELECT unit,unitid,planid FROM unit"), (Table{{"北京单元", "1", "1"}}));
    EXPECT_EQ(rows("SELECT keyword,unit,plan,keywordId,unitid FROM keyword"),
              (Table{{"鲜花", "北京单元", "春季计划", "1", "1"}}));
    EXPECT_EQ(notifier.messages, std::vector<std::string>{"添加完毕"});
    // Nothing was stored before: every id after 0 is new.
    EXPECT_EQ(outcome.newIdsAfter, 0);
    // The add also updates Process().treeItems: one item for the new plan, then one for its unit.
    const auto items = Process().treeItems();
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(items[1].unitId, 1);
    EXPECT_EQ(items[1].unit, "北京单元");
}

TEST_F(PaidRecords, BatchReusesPlansAndUnitsAndSkipsRepeatedTriples) {
    RecordingNotifier notifier;
    // The blank triple is dropped before counting, so six are requested. Ids follow batch
    // position: 1 for k/u1/p, 2 used up by the repeat, 3 and 4 for the other unit and the other
    // plan, 5 used up by the trimmed repeat, 6 for d. Empty or blank plan and unit names are
    // stored as the default name, which gets plan 3 and unit 4.
    const auto outcome = addPaidKeywords(dbPath(),
                                         {
                                             {"k", "u1", "p"},
                                             {"k", "u1", "p"},    // same triple again
                                             {"k", "u2", "p"},    // same text, other unit
                                             {"k", "u1", "q"},    // same unit name, other plan
                                             {"  ", "u9", "p9"},  // blank: dropped whole
                                             {" k\u3000", "u1", "p"},  // k once trimmed
                                             {"d", "", " "},      // empty names are the default
                                         },
                                         notifier);
    EXPECT_EQ(outcome.requested, 6);
    EXPECT_EQ(outcome.added, 4);
    EXPECT_EQ(outcome.skipped, 2);
    EXPECT_EQ(notifier.messages,
              std::vector<std::string>{"您添加的内容包含已有的或重复的项，其余项已添加完毕"});
    EXPECT_EQ(rows("SELECT planid,plan FROM plan ORDER BY planid"),
              (Table{{"1", "p"}, {"2", "q"}, {"3", "默认"}}));
    // u1 is stored twice, once under each plan, since a unit is found by name within its plan.
    EXPECT_EQ(rows("SELECT unitid,unit,planid FROM unit ORDER BY unitid"),
              (Table{{"1", "u1", "1"}, {"2", "u2", "1"}, {"3", "u1", "2"}, {"4", "默认", "3"}}));
    EXPECT_EQ(rows("SELECT keywordId,keyword,unit,plan,unitid FROM keyword ORDER BY keywordId"),
              (Table{{"1", "k", "u1", "p", "1"},
                     {"3", "k", "u2", "p", "2"},
                     {"4", "k", "u1", "q", "3"},
                     {"6", "d", "默认", "默认", "4"}}));
}

TEST_F(PaidRecords, FindsPlansAndUnitsOtherProcessesStoredAndKeepsLongPlanAndUnitNamesWhole) {
    // Stored by someone else: not in this process's tree items.
    exec("INSERT INTO plan (plan,planid) VALUES ('Plan',5),('plan',6)");
    exec("INSERT INTO unit (unit,unitid,planid) VALUES ('Unit',9,5)");
    exec(
        "INSERT INTO keyword (keyword,unit,plan,keywordId,unitid) VALUES "
        "('old','Unit','Plan',40,9)");

    std::string longName;
    for (int i = 0; i < 100; ++i) longName += "长";
    RecordingNotifier notifier;
    const auto outcome = addPaidKeywords(
        dbPath(), {{"a", "Unit", "Plan"}, {"b", "Unit", "plan"}, {longName, longName, longName}},
        notifier);
    EXPECT_EQ(outcome.added, 3);
    // newIdsAfter is the highest keywordId before the batch, so the new keywords are 41 to 43.
    EXPECT_EQ(outcome.newIdsAfter, 40);
    // Names match byte for byte: "plan" is a plan of its own, and gets a unit of its own. The
    // keyword is cut to 63 characters as every keyword is; plan and unit names stay whole.
    std::string cutKeyword;
    for (int i = 0; i < 63; ++i) cutKeyword += "长";
    EXPECT_EQ(
        rows("SELECT keywordId,keyword,unitid FROM keyword WHERE keywordId>40 ORDER BY keywordId"),
        (Table{{"41", "a", "9"}, {"42", "b", "10"}, {"43", cutKeyword, "11"}}));
    // New units and plans continue after the highest stored ids: unit 10 under plan 6 for b, and
    // unit 11 under the new plan 7 for the long names.
    EXPECT_EQ(rows("SELECT unitid,planid FROM unit WHERE unitid>9 ORDER BY unitid"),
              (Table{{"10", "6"}, {"11", "7"}}));
    EXPECT_EQ(rows("SELECT plan FROM plan WHERE planid=7"), (Table{{longName}}));
    EXPECT_EQ(rows("SELECT unit FROM unit WHERE unitid=11"), (Table{{longName}}));
}

TEST_F(PaidRecords, FailedInsertRollsBackKeywordsPlansAndUnits) {
    exec(
        "CREATE TRIGGER refuse BEFORE INSERT ON keyword WHEN NEW.keyword='boom' "
        "BEGIN SELECT RAISE(ABORT,'refused'); END");
    RecordingNotifier notifier;
    const auto outcome = addPaidKeywords(
        dbPath(), {{"a", "u", "p"}, {"boom", "u2", "p2"}, {"c", "u", "p"}}, notifier);
    EXPECT_FALSE(outcome.committed);
    EXPECT_EQ(notifier.messages, std::vector<std::string>{"添加失败"});
    // Plans and units created within the batch are undone along with its keywords.
    EXPECT_EQ(count("keyword"), 0);
    EXPECT_EQ(count("unit"), 0);
    EXPECT_EQ(count("plan"), 0);
}

// Plans 1 (units 1, 2), 2 (units 3, 4) and 3 (unit 5); keywordIds 1..5 in units 1..5 and
// keyword 6 added later to unit 4.
class PaidTree : public RecordsTest {
  protected:
    void SetUp() override {
        RecordsTest::SetUp();
        exec("INSERT INTO plan (plan,planid) VALUES ('甲',1),('乙',2),('丙',3)");
        exec(
            "INSERT INTO unit (unit,unitid,planid) VALUES ('u1',1,1),('u2',2,1),('u3',3,2),"
            "('u4',4,2),('u5',5,3)");
        exec(
            "INSERT INTO keyword (keyword,unit,plan,keywordId,unitid) VALUES "
            "('k1','u1','甲',1,1),('k2','u2','甲',2,2),('k3','u3','乙',3,3),"
            "('k4','u4','乙',4,4),('k5','u5','丙',5,5),('k6','u4','乙',6,4)");
    }

    // Returns the keywordIds listPaidKeywords gives for one filter, with a single site column. A
    // failed list records a test failure and returns no ids.
    std::vector<int> listedIds(const std::vector<int>& plans, const std::vector<int>& units,
                               std::optional<int> newAfter) const {
        const auto list = listPaidKeywords(dbPath(), plans, units, newAfter, {"a.com"});
        std::vector<int> ids;
        if (!list) {
            ADD_FAILURE() << "list failed";
            return ids;
        }
        for (const auto& row : list->rows) ids.push_back(row.keywordId);
        return ids;
    }
};

TEST_F(PaidTree, FilterShapesSelectTheTickedNodesAndTheNewKeywords) {
    // Each case gives the ticked plans, the ticked units, the id after which keywords count as
    // new, and the expected keywordIds. A plan selects every keyword of its units, and the
    // selections add up. Plans 1 and 3, unit 3 and new after 5 give 1 and 2 from plan 1, 5 from
    // plan 3, 3 from unit 3, and 6 as new. Nothing ticked gives nothing, and so does plan 9, which
    // does not exist.
    const struct {
        std::vector<int> plans;
        std::vector<int> units;
        std::optional<int> newAfter;
        std::vector<int> expected;
    } cases[] = {
        {{1}, {}, {}, {1, 2}},      {{1}, {}, 5, {1, 2, 6}},   {{}, {3, 5}, {}, {3, 5}},
        {{}, {3, 5}, 5, {3, 5, 6}}, {{1}, {5}, {}, {1, 2, 5}}, {{1, 3}, {3}, 5, {1, 2, 3, 5, 6}},
        {{}, {}, 4, {5, 6}},  // no tree filter: only the new keywords
        {{}, {}, {}, {}},           {{9}, {}, {}, {}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(listedIds(c.plans, c.units, c.newAfter), c.expected)
            << "plans " << c.plans.size() << " units " << c.units.size() << " new "
            << c.newAfter.value_or(-1);
}

TEST_F(PaidTree, UnitFilterListsRowsByIdThenUrlWithTheirResults) {
    // Row order follows the table's own id, not the keywordId.
    exec("INSERT INTO keyword (keyword,unit,plan,keywordId,unitid) VALUES ('k7','u3','乙',2,3)");
    exec("UPDATE keyword SET time='2024-05-02 09:00:00' WHERE keyword IN ('k3','k7')");
    // Results of keywordId 3 for both columns, and of keywordId 5 only for sites without a column.
    exec(
        "INSERT INTO semrank (rank,rankNum,url,keywordId) VALUES ('左2',2,'b.com',3),"
        "('右1',51,'a.com',3),('无',1100,'x.com',5),('无',1100,'w.com',5)");
    // Units 3 and 5 hold k3, k7 and k5, which come out by table id.
    const auto list = listPaidKeywords(dbPath(), {}, {3, 5}, {}, {"a.com", "b.com"});
    ASSERT_TRUE(list.has_value());
    std::vector<std::string> keywords;
    for (const auto& row : list->rows) keywords.push_back(row.keyword);
    EXPECT_EQ(keywords, (std::vector<std::string>{"k3", "k5", "k7"}));
    EXPECT_EQ(list->queriedCount, 1);  // k7 has a time but no result

    const auto& k3 = list->rows[0];
    EXPECT_EQ(k3.unit, "u3");
    EXPECT_EQ(k3.plan, "乙");
    EXPECT_EQ(k3.time, "2024-05-02 09:00:00");
    // Site entries follow the columns given: a.com's result, then b.com's.
    EXPECT_EQ(k3.sites[0].rankText, "右1");
    EXPECT_EQ(k3.sites[0].rankNum, 51);
    EXPECT_EQ(k3.sites[1].rankText, "左2");
    // Results of sites that have no column are not shown.
    EXPECT_EQ(list->rows[1].sites[0].url, "");
    EXPECT_EQ(list->rows[1].sites[0].rankText, "");
    EXPECT_EQ(list->rows[1].sites[1].url, "");
}

TEST_F(PaidTree, ListRefusesComposedSortTexts) {
    // A sort text carrying another statement fails the list. A qualified column with DESC is
    // accepted, and all six keywords remain.
    EXPECT_FALSE(listPaidKeywords(dbPath(), {1}, {}, {}, {}, "id) AS x; DROP TABLE keyword; --")
                     .has_value());
    EXPECT_TRUE(listPaidKeywords(dbPath(), {1}, {}, {}, {}, "key.keyword", "DESC").has_value());
    EXPECT_EQ(count("keyword"), 6);
}

TEST_F(PaidTree, TreeAndChoicesComeInTheirOrders) {
    // Plan 4 gets no unit, and unit 7 joins plan 1 after its units 1 and 2.
    exec("INSERT INTO plan (plan,planid) VALUES ('a-plan',4)");
    exec("INSERT INTO unit (unit,unitid,planid) VALUES ('u0',7,1)");
    RecordingNotifier notifier;
    const auto tree = loadTree(dbPath(), notifier);
    ASSERT_TRUE(tree.has_value());
    // Plans come by id and units by id, so plan 1's third unit is u0 despite its name, and plan
    // 4's list is empty.
    ASSERT_EQ(tree->size(), 4u);
    EXPECT_EQ((*tree)[0].plan, "甲");
    ASSERT_EQ((*tree)[0].units.size(), 3u);
    EXPECT_EQ((*tree)[0].units[2].unit, "u0");
    EXPECT_TRUE((*tree)[3].units.empty());
    const auto items = Process().treeItems();
    // One item per plan, with unitId 0, and one per unit: 4 + 6.
    ASSERT_EQ(items.size(), 4u + 6u);
    EXPECT_EQ(items[0].planId, 1);
    EXPECT_EQ(items[0].unitId, 0);
    EXPECT_EQ(items[1].unitId, 1);
    EXPECT_EQ(items[1].plan, "甲");

    // Plan choices are sorted by name bytes, so a-plan, in ASCII, comes before the three Chinese
    // names.
    const auto plans = loadPlanChoices(dbPath(), notifier);
    ASSERT_TRUE(plans.has_value());
    std::vector<std::string> names;
    for (const auto& plan : *plans) names.push_back(plan.name);
    EXPECT_EQ(names, (std::vector<std::string>{"a-plan", "丙", "乙", "甲"}));  // by bytes

    // Units of plan 1: ids 1, 2 and 7.
    const auto units = loadUnitChoices(dbPath(), 1, notifier);
    ASSERT_TRUE(units.has_value());
    ASSERT_EQ(units->size(), 3u);
    EXPECT_EQ((*units)[2].id, 7);
    EXPECT_TRUE(notifier.messages.empty());
}

TEST_F(PaidTree, UnreadableUnitsFailTheTreeWithItsOwnText) {
    // Tree items set beforehand, to see that a failed load leaves them alone.
    Process().setTreeItems({{1, "kept", 0, ""}});
    exec("DROP TABLE unit");
    RecordingNotifier notifier;
    // With the unit table gone, both loaders fail, each with its own message, and the earlier tree
    // items stay.
    EXPECT_FALSE(loadTree(dbPath(), notifier).has_value());
    EXPECT_FALSE(loadUnitChoices(dbPath(), 1, notifier).has_value());
    EXPECT_EQ(notifier.messages, (std::vector<std::string>{"连接单元数据失败，账户树未能读取成功！",
                                                           "连接单元数据失败，未能读取成功！"}));
    EXPECT_EQ(Process().treeItems().at(0).plan, "kept");
}

TEST_F(PaidTree, DeletesRemoveKeywordsUnitsAndPlans) {
    // Results for keywordIds 1, 3 and 4.
    exec(
        "INSERT INTO semrank (rank,rankNum,url,keywordId) VALUES ('左1',1,'a.com',1),"
        "('左1',1,'a.com',3),('左1',1,'a.com',4)");
    RecordingNotifier notifier;
    EXPECT_TRUE(deletePaidKeywords(dbPath(), {{1, "k1", "u1", "甲"}}, notifier));
    // Deleting keyword 1 also removed its result.
    EXPECT_EQ(column("SELECT keywordId FROM semrank ORDER BY keywordId"),
              (std::vector<std::string>{"3", "4"}));

    EXPECT_TRUE(deleteUnit(dbPath(), 5, notifier));
    // Deleting unit 5 removes the unit and its keyword k5.
    EXPECT_EQ(column("SELECT unitid FROM unit ORDER BY unitid"),
              (std::vector<std::string>{"1", "2", "3", "4"}));

    // Deleting plan 2 removes its units 3 and 4 and their keywords k3, k4 and k6, leaving k2 as
    // the only keyword. Plan 3 stays, though it now has no unit.
    EXPECT_TRUE(deletePlan(dbPath(), 2, notifier));
    EXPECT_EQ(column("SELECT planid FROM plan ORDER BY planid"),
              (std::vector<std::string>{"1", "3"}));
    EXPECT_EQ(column("SELECT unitid FROM unit ORDER BY unitid"),
              (std::vector<std::string>{"1", "2"}));
    EXPECT_EQ(column("SELECT keyword FROM keyword ORDER BY id"), std::vector<std::string>{"k2"});
    // Results of deleted keywords stay until the next clearing.
    EXPECT_EQ(count("semrank"), 2);
    EXPECT_TRUE(notifier.messages.empty());

    // clearPaidResults removes the leftover results.
    EXPECT_TRUE(clearPaidResults(dbPath()));
    EXPECT_EQ(count("semrank"), 0);
}

TEST_F(PaidTree, FailedDeletesLeaveEverythingInPlace) {
    // Triggers refuse to delete unit 3 and keyword k2.
    exec(
        "CREATE TRIGGER keepUnit BEFORE DELETE ON unit WHEN OLD.unitid=3 "
        "BEGIN SELECT RAISE(ABORT,'kept'); END");
    exec(
        "CREATE TRIGGER keepKeyword BEFORE DELETE ON keyword WHEN OLD.keyword='k2' "
        "BEGIN SELECT RAISE(ABORT,'kept'); END");
    RecordingNotifier notifier;
    EXPECT_FALSE(deleteUnit(dbPath(), 3, notifier));  // keywords first, then the unit fails
    EXPECT_FALSE(deletePlan(dbPath(), 2, notifier));  // its unit 3 fails last
    // k1 could go but k2 is refused, so neither is deleted.
    EXPECT_FALSE(
        deletePaidKeywords(dbPath(), {{1, "k1", "u1", "甲"}, {2, "k2", "u2", "甲"}}, notifier));
    // One failure message per refused call, in call order.
    EXPECT_EQ(notifier.messages,
              (std::vector<std::string>{"删除失败！", "删除失败！", "删除关键词失败！"}));
    // Every count is as SetUp left it: each refused call undid the deletes it had already made.
    EXPECT_EQ(count("keyword"), 6);
    EXPECT_EQ(count("unit"), 5);
    EXPECT_EQ(count("plan"), 3);
}

}  // namespace
}  // namespace velquist
