// The store of one checked keyword: its results, its query time and its history together.

#include "records/result_store.h"

#include <gtest/gtest.h>

#include "core/database.h"
#include "core/schema.h"
#include "core/user_notifier.h"
#include "keyword_rows.h"
#include "records/natural_records.h"
#include "records/paid_records.h"
#include "records/rank_history.h"
#include "temp_folder.h"

namespace velquist {
namespace {

using testing::Count;
using testing::InsertKeywords;

// A data folder with the database as the program prepares it at start.
class ResultStoreFolder {
  public:
    ResultStoreFolder() {
        SilentNotifier quiet;
        EXPECT_TRUE(PrepareDatabase(m_folder.path(), m_folder.file("database"), path(), quiet));
    }
    std::string path() const { return m_folder.file("database/main_360.db"); }

  private:
    testing::TempFolder m_folder;
};

class ResultStore : public ::testing::Test {
  protected:
    ResultStoreFolder db;
};

TEST_F(ResultStore, FailedInsertKeepsTheKeywordsOldResultsAndQueryTime) {
    InsertKeywords(db.path(), 1, false);
    {
        DbConnection c(db.path());
        DbStatement old(
            c,
            "INSERT INTO seorank (rank,url,keywordId,rankNum) VALUES ('第1名，第1页','a.com',1,1)");
        ASSERT_EQ(old.step(), kSqliteDone);
        DbStatement trigger(c,
                            "CREATE TRIGGER refuse BEFORE INSERT ON seorank WHEN NEW.url='bad.com' "
                            "BEGIN SELECT RAISE(ABORT, 'refused'); END");
        ASSERT_EQ(trigger.step(), kSqliteDone);
    }
    STRUCT_WORD item;
    item.id = 1;
    item.keyword = "k";
    item.sites.resize(2);
    item.sites[0].url = "good.com";
    item.sites[1].url = "bad.com";
    item.keyword = "kw0";
    EXPECT_FALSE(StoreNaturalResults(db.path(), item));
    EXPECT_EQ(Count(db.path(), "SELECT COUNT(*) FROM seorank WHERE keywordId=1 AND url='a.com'"),
              1);
    EXPECT_EQ(Count(db.path(), "SELECT COUNT(*) FROM seorank WHERE url='good.com'"), 0);
    // The query time belongs to the same change: a keyword never shows a time without results.
    EXPECT_EQ(Count(db.path(), "SELECT COUNT(*) FROM seokeyword WHERE time IS NOT NULL"), 0);

    item.sites.pop_back();
    EXPECT_TRUE(StoreNaturalResults(db.path(), item));
    EXPECT_EQ(Count(db.path(), "SELECT COUNT(*) FROM seorank WHERE keywordId=1"), 1);
    EXPECT_EQ(Count(db.path(), "SELECT COUNT(*) FROM seorank WHERE rank='无' AND url='good.com'"),
              1);
    EXPECT_EQ(Count(db.path(), "SELECT COUNT(*) FROM seokeyword WHERE time IS NOT NULL"), 1);
}

TEST_F(ResultStore, StoreWritesNothingWhenItsTransactionCannotBegin) {
    for (const bool paid : {false, true}) {
        ResultStoreFolder fresh;
        InsertKeywords(fresh.path(), 1, paid);
        STRUCT_WORD item;
        item.id = 1;
        item.keyword = "kw0";
        item.unit = "u";
        item.plan = "p";
        item.sites.resize(1);
        item.sites[0].url = "good.com";
        DbConnection c(fresh.path());
        // A transaction already open on the connection makes "BEGIN IMMEDIATE" fail.
        ASSERT_EQ(c.execute("BEGIN"), kSqliteOk);
        EXPECT_FALSE(paid ? StorePaidResults(c, item) : StoreNaturalResults(c, item));
        ASSERT_EQ(c.execute("COMMIT"), kSqliteOk);
        const std::string table = paid ? "semrank" : "seorank";
        EXPECT_EQ(Count(fresh.path(), "SELECT COUNT(*) FROM " + table), 0) << table;
        EXPECT_EQ(
            Count(fresh.path(), std::string("SELECT COUNT(*) FROM ") +
                                    (paid ? "keyword" : "seokeyword") + " WHERE time IS NOT NULL"),
            0)
            << table;
    }
}

// A store that cannot be written says why, in words a user can act on: a full disk (SQLite's
// own answer when the database may grow no further), a transaction that cannot begin.
TEST_F(ResultStore, AFailedStoreSaysWhy) {
    InsertKeywords(db.path(), 1, false);
    STRUCT_WORD item;
    item.id = 1;
    item.keyword = "kw0";
    for (int i = 0; i < 200; ++i) {
        STRUCT_SITE site;
        site.url = "www.site-" + std::to_string(i) + "-" + std::string(400, 'x') + ".com";
        item.sites.push_back(site);
    }
    struct Case {
        const char* name;
        const char* setUp;
        std::string problem;
    };
    const Case cases[] = {
        {"disk full", "SELECT 1", "磁盘空间不足（database or disk is full）"},
        {"transaction open", "BEGIN",
         "数据库写入失败（cannot start a transaction within a transaction）"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DbConnection connection(db.path());
        // The database may not grow past the pages it has: the rows do not fit.
        const int pages = ReadSingleInt(connection, "PRAGMA page_count");
        ASSERT_GT(pages, 0);
        ASSERT_EQ(connection.execute(("PRAGMA max_page_count=" + std::to_string(pages)).c_str()),
                  kSqliteOk);
        ASSERT_EQ(connection.execute(c.setUp), kSqliteOk);
        std::string problem;
        EXPECT_FALSE(StoreNaturalResults(connection, item, &problem));
        EXPECT_EQ(problem, c.problem);
        connection.execute("ROLLBACK");
        EXPECT_EQ(Count(db.path(), "SELECT COUNT(*) FROM seorank"), 0);
    }
}

TEST_F(ResultStore, ResultsOfAKeywordDeletedDuringItsCheckAreDropped) {
    InsertKeywords(db.path(), 2, false);
    STRUCT_WORD item;
    item.id = 2;
    item.keyword = "kw1";
    item.sites.resize(1);
    item.sites[0].url = "a.com";
    item.sites[0].rankText = "第3名，第1页";
    {
        DbConnection c(db.path());
        ASSERT_EQ(c.execute("DELETE FROM seokeyword WHERE keywordId=2"), kSqliteOk);
    }
    EXPECT_TRUE(StoreNaturalResults(db.path(), item));  // nothing was due
    EXPECT_EQ(Count(db.path(), "SELECT COUNT(*) FROM seorank"), 0);
    item.id = 1;
    item.keyword = "kw0";
    EXPECT_TRUE(StoreNaturalResults(db.path(), item));
    EXPECT_EQ(Count(db.path(), "SELECT COUNT(*) FROM seorank WHERE keywordId=1"), 1);
}

// The run item of "kwN" as InsertKeywords made it.
std::unique_ptr<STRUCT_WORD> RunItem(int n) {
    auto item = std::make_unique<STRUCT_WORD>();
    item->id = n + 1;
    item->keyword = "kw" + std::to_string(n);
    item->unit = "u";
    item->plan = "p";
    item->sites.resize(1);
    item->sites[0].url = "a.com";
    return item;
}

std::vector<std::unique_ptr<STRUCT_WORD>> RunItems(std::initializer_list<int> numbers) {
    std::vector<std::unique_ptr<STRUCT_WORD>> items;
    for (int n : numbers) items.push_back(RunItem(n));
    return items;
}

// Stores "kwN" as its check ended: found, or failed.
bool Store(const std::string& db, RankKind kind, int n, bool failed) {
    auto item = RunItem(n);
    if (failed)
        item->sites[0].failed = true;
    else
        item->sites[0].rankText = "第1名，第1页";
    return StoreCheckedKeyword(db, kind, *item);
}

std::vector<std::string> Owed(const std::string& db, RankKind kind) {
    std::vector<std::string> names;
    const auto items = LoadUnfinishedKeywords(db, kind);
    EXPECT_TRUE(items.has_value());
    if (!items) return names;
    for (const auto& item : *items) {
        names.push_back(item->keyword);
        EXPECT_EQ(item->id, std::stoi(item->keyword.substr(2)) + 1) << item->keyword;
        if (kind == RankKind::Paid) {
            EXPECT_EQ(item->plan + "/" + item->unit, "p/u");
        }
    }
    EXPECT_EQ(HasUnfinishedKeywords(db, kind), !names.empty());
    return names;
}

using Names = std::vector<std::string>;

// What the last run owes: its keywords that have no result from it (failed, or never reached),
// never a keyword outside it; a re-check keeps the others' results and adds to what is owed; the
// record outlives the clearing of the live results at a start of the window, and a keyword
// deleted takes its mark with it, so a new keyword reusing its id owes nothing.
TEST_F(ResultStore, TheRunRecordOwesTheKeywordsOfTheLastRunWithoutAResult) {
    for (const RankKind kind : {RankKind::Natural, RankKind::Paid}) {
        const bool paid = kind == RankKind::Paid;
        SCOPED_TRACE(paid ? "paid" : "natural");
        ResultStoreFolder fresh;
        const std::string& path = fresh.path();
        const std::string results = paid ? "semrank" : "seorank";
        InsertKeywords(path, 6, paid);
        ASSERT_TRUE(Store(path, kind, 5, false));  // a result of an earlier run

        // A run of kw0 to kw3 is stopped after kw0 was found and kw1 failed.
        ASSERT_TRUE(BeginRunRecord(path, kind, RunItems({0, 1, 2, 3}), true));
        EXPECT_EQ(Count(path, "SELECT COUNT(*) FROM " + results), 0);
        ASSERT_TRUE(Store(path, kind, 0, false));
        ASSERT_TRUE(Store(path, kind, 1, true));
        EXPECT_EQ(Owed(path, kind), (Names{"kw1", "kw2", "kw3"}));

        clearResults(path);  // as the window does at every start
        EXPECT_EQ(Owed(path, kind), (Names{"kw1", "kw2", "kw3"}));

        // They are checked again, and kw3 fails again; kw0's result stays.
        ASSERT_TRUE(Store(path, kind, 0, false));
        ASSERT_TRUE(BeginRunRecord(path, kind, RunItems({1, 2, 3}), false));
        EXPECT_EQ(Count(path, "SELECT COUNT(*) FROM " + results + " WHERE keywordId=1"), 1);
        ASSERT_TRUE(Store(path, kind, 1, false));
        ASSERT_TRUE(Store(path, kind, 2, false));
        ASSERT_TRUE(Store(path, kind, 3, true));
        EXPECT_EQ(Owed(path, kind), (Names{"kw3"}));

        // A re-check of kw4 adds it; deleted, its number goes to a new keyword that owes nothing.
        ASSERT_TRUE(BeginRunRecord(path, kind, RunItems({4}), false));
        EXPECT_EQ(Owed(path, kind), (Names{"kw3", "kw4"}));
        SilentNotifier quiet;
        if (paid) {
            ASSERT_TRUE(deletePaidKeywords(path, {{5, "kw4", "u", "p"}}, quiet));
        } else {
            ASSERT_TRUE(deleteNaturalKeywords(path, {{5, "kw4"}}, quiet));
        }
        {
            DbConnection c(path);
            ASSERT_EQ(c.execute(paid ? "INSERT INTO keyword (keyword,unit,plan,keywordId,unitid) "
                                       "VALUES ('new','u','p',5,1)"
                                     : "INSERT INTO seokeyword (keyword,keywordId) VALUES "
                                       "('new',5)"),
                      kSqliteOk);
        }
        EXPECT_EQ(Owed(path, kind), (Names{"kw3"}));

        // A new run starts the record afresh: kw3 was not in it.
        ASSERT_TRUE(BeginRunRecord(path, kind, RunItems({5}), true));
        EXPECT_EQ(Owed(path, kind), (Names{"kw5"}));
        ASSERT_TRUE(Store(path, kind, 5, false));
        EXPECT_EQ(Owed(path, kind), Names{});
    }
}

}  // namespace
}  // namespace velquist
