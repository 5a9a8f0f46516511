// The store of one checked keyword: its results, its query time and its history together.

#include "records/result_store.h"

#include <gtest/gtest.h>

#include "core/database.h"
#include "core/schema.h"
#include "core/user_notifier.h"
#include "keyword_rows.h"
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

}  // namespace
}  // namespace velquist
