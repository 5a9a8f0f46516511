/*
 * Checks that WriteSerpWorkbook turns the kept entries of stored search-result checks into an xlsx
 * sheet, chosen by rank kind, period and keywords. It also checks that an export a worksheet
 * cannot hold is refused whole. Each test gets the rank history and kept-page tables in the
 * fixture database and seeds checks with KeptCheckSql or FailedCheckSql. It then reads the written
 * file back through exported(). Natural and paid sheets have their own headings and their own
 * columns.
 */
#include "records/serp_export.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/database.h"
#include "core/kept_entry_list.h"
#include "core/schema.h"
#include "core/text.h"
#include "kept_pages_fixture.h"
#include "records/site_records.h"
#include "records_test_support.h"
#include "workbook_test_support.h"

namespace velquist {
namespace {

using testing::FailedCheckSql;
using testing::FixtureKeyword;
using testing::KeptCheckSql;
using testing::NaturalPages;
using testing::PaidSlots;
using testing::ReadXlsx;

using Rows = std::vector<std::vector<std::string>>;

constexpr std::int64_t kMorning = 1'767'254'400;  // 2026-01-01 08:00 UTC
// Ten hours after kMorning, so both checks fall inside kAllTime, which ends one day after
// kMorning.
constexpr std::int64_t kEvening = kMorning + 10 * 3600;
const SerpPeriod kAllTime{kEarliestTime, kMorning + 24 * 3600};

class SerpExport : public testing::RecordsTest {
  protected:
    void SetUp() override {
        // The base setup runs first; the tables are then made in the database at its dbPath().
        RecordsTest::SetUp();
        DbConnection db(dbPath());
        ASSERT_TRUE(EnsureRankHistoryTables(db));
        exec(testing::kKeptPagesTables);
    }

    std::string path(const std::string& name) const { return folder() + "/" + name; }

    Rows exported(const std::string& file) const {
        Rows rows = ReadXlsx(folder(), file).rows;
        // Every row is padded or cut to the heading's width, so blank trailing cells compare as
        // empty strings against the expected tables.
        for (auto& row : rows) row.resize(rows.front().size());
        return rows;
    }

    std::vector<std::string> filesInFolder() const {
        // Only the bare file names, enough to compare the folder before and after a refused
        // export.
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(folder()))
            names.push_back(entry.path().filename().string());
        return names;
    }
};

TEST_F(SerpExport, EveryKeptEntryOfTheChosenChecksIsARowThatReadsBack) {
    ASSERT_TRUE(SaveSites(dbPath(), {{"www.mine.com", 1}}));
    const FixtureKeyword flowers{0, "鲜花", "", ""};
    const FixtureKeyword roses{0, "玫瑰", "", ""};
    // Two natural pages; the expected rows number places across them, so shop.c.com.cn on page 2
    // is place 3.
    exec(KeptCheckSql(flowers, kMorning, 2,
                      NaturalPages({{"www.mine.com/a", "b.com"}, {"shop.c.com.cn"}})));
    exec(KeptCheckSql(roses, kMorning, 1, NaturalPages({{"d.com"}})));
    // A failed check gives no rows, so 玫瑰 has only its morning row.
    exec(FailedCheckSql(roses, kEvening));
    exec(KeptCheckSql(flowers, kEvening, 1, NaturalPages({{"b.com"}})));
    // A paid check of 鲜花 under plan 计划 and unit 单元, with two left slots and one right slot, shown
    // as 左1, 左2 and 右1.
    exec(KeptCheckSql({1, "鲜花", "计划", "单元"}, kMorning, 1,
                      PaidSlots({"x.com", "y.com"}, {"www.mine.com"})));
    // Expected time cells are built with FormatLocalTime rather than written out, so they follow
    // the machine's time zone.
    const std::string morning = FormatLocalTime(kMorning);
    const std::string evening = FormatLocalTime(kEvening);

    const auto natural =
        WriteSerpWorkbook(dbPath(), {RankKind::Natural, kAllTime, {}}, path("natural.xlsx"));
    ASSERT_TRUE(natural.result.written) << natural.result.reason;
    // Three morning entries of 鲜花, one evening entry and one of 玫瑰: 5 in all.
    EXPECT_EQ(natural.entries, 5);
    // Keywords in the order they were first checked, then by time and place.
    EXPECT_EQ(
        exported(path("natural.xlsx")),
        (Rows{{"关键词", "查询时间", "排名", "页码", "网址", "域名", "我的网站"},
              {"鲜花", morning, "<int>1", "<int>1", "www.mine.com/a", "mine.com", "www.mine.com"},
              {"鲜花", morning, "<int>2", "<int>1", "b.com", "b.com", ""},
              {"鲜花", morning, "<int>3", "<int>2", "shop.c.com.cn", "c.com.cn", ""},
              {"鲜花", evening, "<int>1", "<int>1", "b.com", "b.com", ""},
              {"玫瑰", morning, "<int>1", "<int>1", "d.com", "d.com", ""}}));

    const auto paid =
        WriteSerpWorkbook(dbPath(), {RankKind::Paid, kAllTime, {}}, path("paid.xlsx"));
    ASSERT_TRUE(paid.result.written) << paid.result.reason;
    EXPECT_EQ(
        exported(path("paid.xlsx")),
        (Rows{
            {"关键词", "推广计划", "推广单元", "查询时间", "位置", "网址", "域名", "我的网站"},
            {"鲜花", "计划", "单元", morning, "左1", "x.com", "x.com", ""},
            {"鲜花", "计划", "单元", morning, "左2", "y.com", "y.com", ""},
            {"鲜花", "计划", "单元", morning, "右1", "www.mine.com", "mine.com", "www.mine.com"}}));

    // One keyword, one period.
    const auto chosen = WriteSerpWorkbook(
        dbPath(), {RankKind::Natural, {kEvening, kEvening + 1}, {"鲜花"}}, path("chosen.xlsx"));
    ASSERT_TRUE(chosen.result.written) << chosen.result.reason;
    // The period holds only kEvening and the keyword list only 鲜花, which leaves the heading and
    // the b.com row.
    EXPECT_EQ(exported(path("chosen.xlsx")).size(), 2u);

    // Nothing chosen: nothing written, and no error of the export.
    const auto none =
        WriteSerpWorkbook(dbPath(), {RankKind::Natural, kAllTime, {"百合"}}, path("none.xlsx"));
    // 百合 was never checked, so no entries match.
    EXPECT_FALSE(none.result.written);
    EXPECT_EQ(none.entries, 0);
    EXPECT_TRUE(none.result.message.empty());
    EXPECT_FALSE(std::filesystem::exists(path("none.xlsx")));
}

TEST_F(SerpExport, MoreEntriesThanASheetHoldsAreRefusedBeforeAnythingIsWritten) {
    exec(KeptCheckSql({0, "k", "", ""}, kMorning, 1, NaturalPages({{"a.com"}})));
    // The heading and 1,048,576 entries: one row more than a worksheet has.
    {
        std::vector<PackedKeptEntry> entries;
        // The second field steps up once every ten entries (i = 10 gives 1, i = 11 gives 2), and
        // the third is i itself.
        for (int i = 1; i <= 1048576; ++i)
            entries.push_back({testing::FixtureAddressId("a.com"), 1 + (i - 1) / 10, i});
        DbConnection db(dbPath());
        // With no WHERE clause, the packed blob and its count replace the entries of every
        // serpcheck row, here the single check of k.
        DbStatement full(db, "UPDATE serpcheck SET entryCount = ?1, entries = ?2");
        full.bindInt64(1, static_cast<std::int64_t>(entries.size()));
        full.bindBlob(2, PackKeptEntries(entries).value());
        ASSERT_EQ(full.step(), kSqliteDone);
    }
    const auto before = filesInFolder();
    const auto refused =
        WriteSerpWorkbook(dbPath(), {RankKind::Natural, kAllTime, {}}, path("big.xlsx"));
    EXPECT_FALSE(refused.result.written);
    // entries still reports the count it found, equal to kSheetRowLimit; with the heading that is
    // one row past the sheet.
    EXPECT_EQ(refused.entries, kSheetRowLimit);
    EXPECT_EQ(refused.result.message, kExportWriteFailed);
    EXPECT_NE(refused.result.reason.find("1048576 entries do not fit"), std::string::npos)
        << refused.result.reason;
    // The same listing as before, so no file of any kind was left behind.
    EXPECT_EQ(filesInFolder(), before) << "not even a partial file";
}

}  // namespace
}  // namespace velquist
