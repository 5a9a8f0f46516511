/*
 * Tests how rank checks are stored as live rows and as appended history. A full run of each kind
 * writes one history row per keyword and enabled site, and each one agrees with a live row.
 * StoreNaturalResults keeps history and live rows together or keeps neither. A process killed in
 * the middle of a store leaves the two in agreement, and clearing live results leaves history
 * alone. Rows reads query results as text, EndListener waits for a run's end, and Compare builds
 * an Agreement of a keyword's live rows against its latest stored check.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <map>
#include <thread>

#include "core/database.h"
#include "engine/query_run.h"
#include "engine_test_support.h"
#include "keyword_rows.h"
#include "records/natural_records.h"
#include "records/paid_records.h"
#include "records/rank_history.h"
#include "records/result_store.h"

namespace velquist {
namespace {

using testing::Count;
using testing::InsertKeywords;

using testing::StandinFixture;
using testing::TempDatabase;

// Ignores keyword events and only wakes waiters when the run ends.
class EndListener final : public QueryRunListener {
  public:
    void keywordFinished(RankKind, std::unique_ptr<STRUCT_WORD>) override {}
    void runEnded(RankKind) override {
        std::lock_guard lock(m_mutex);
        m_ended = true;
        m_cv.notify_all();
    }
    // Waits up to 60 s for runEnded; a timeout returns false.
    bool waitForEnd() {
        std::unique_lock lock(m_mutex);
        return m_cv.wait_for(lock, std::chrono::seconds(60), [this] { return m_ended; });
    }

  private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    bool m_ended = false;
};

// Steps the statement and copies the first `columns` columns of each row as text; any step result
// other than done marks the test failed but still returns the rows read so far.
std::vector<std::vector<std::string>> Rows(const std::string& db, const std::string& sql,
                                           int columns) {
    DbConnection c(db);
    DbStatement s(c, sql);
    std::vector<std::vector<std::string>> rows;
    int rc;
    while ((rc = s.step()) == kSqliteRow) {
        auto& row = rows.emplace_back();
        for (int i = 0; i < columns; ++i) row.push_back(s.columnText(i));
    }
    EXPECT_EQ(rc, kSqliteDone) << sql;
    return rows;
}

// Live rows and history rows of one kind joined on keyword, site, text and number; plus the
// keyword's query time next to its history time.
constexpr const char* kJoinedNatural =
    "SELECT a.keyword, b.url, b.rank, a.time, h.time FROM seokeyword a JOIN seorank b ON "
    "b.keywordId=a.keywordId JOIN historykeyword k ON k.kind=0 AND k.keyword=a.keyword JOIN "
    "historysite s ON s.url=b.url JOIN rankhistory h ON h.historyKeywordId=k.id AND "
    "h.siteId=s.id JOIN historyrank r ON r.id=h.rankId AND r.rank=b.rank WHERE "
    "h.rankNum=b.rankNum";
// Like the natural join but on the paid tables; paid history keywords also match on plan and unit,
// since those tell apart paid keywords that share the same text.
constexpr const char* kJoinedPaid =
    "SELECT a.keyword, b.url, b.rank, a.time, h.time FROM keyword a JOIN semrank b ON "
    "b.keywordId=a.keywordId JOIN historykeyword k ON k.kind=1 AND k.keyword=a.keyword AND "
    "k.plan=a.plan AND k.unit=a.unit JOIN historysite s ON s.url=b.url JOIN rankhistory h ON "
    "h.historyKeywordId=k.id AND h.siteId=s.id JOIN historyrank r ON r.id=h.rankId AND "
    "r.rank=b.rank WHERE h.rankNum=b.rankNum";

// Both kinds run into the same database, one after the other, before anything is checked.
TEST(RankHistoryStoreTest, RunAppendsOneHistoryRowPerKeywordAndEnabledSiteWithTheLiveRows) {
    StandinFixture standin(R"({"planted_sites": [], "keywords": {
        "kw0": {"pages": [["a.cn","www.mine.com/x"]], "ads": {"right": ["mine.com"]}},
        "kw1": {"pages": [["a.cn"]]},
        "kw2": {"pages": [["www.mine.com"]], "ads": {"top": ["mine.com"]}}}})");
    TempDatabase db;
    testing::RecordingSleeper sleeper;
    for (const bool paid : {false, true}) {
        InsertKeywords(db.path(), 3, paid);
        // Caps each check at two result pages; the pagesRead check below depends on this value.
        std::atomic<int> pages{2};
        std::atomic<bool> running{false};
        std::atomic<bool> finished{true};
        EndListener listener;
        QueryPage page(paid ? RankKind::Paid : RankKind::Natural, listener);
        page.databasePath = db.path();
        // Two enabled sites and one disabled one; the disabled site must never reach history.
        page.sites = {{"other.com", 1}, {"www.mine.com", 1}, {"disabled.com", 0}};
        page.scan.endpoints = standin.endpoints();
        page.caFile = standin.caFile();
        page.scan.pageCount = &pages;
        page.scan.sleep = sleeper.sleeper();
        page.running = &running;
        page.finished = &finished;
        std::vector<std::unique_ptr<STRUCT_WORD>> items;
        // Ids 1 to 3 match the keyword rows InsertKeywords creates; plan and unit only take part
        // in the paid join.
        for (int i = 0; i < 3; ++i) {
            auto item = std::make_unique<STRUCT_WORD>();
            item->id = i + 1;
            item->keyword = "kw" + std::to_string(i);
            item->unit = "u";
            item->plan = "p";
            items.push_back(std::move(item));
        }
        BeginQueryRun(page, std::move(items));
        ASSERT_TRUE(listener.waitForEnd());
        // The last worker sets `finished` after the end event: it must be done before the flag
        // goes out of scope.
        ASSERT_TRUE(JoinWorkers(std::chrono::seconds(30)));
    }
    // Each run's keywords have their checks once per enabled site, equal to the live rows.
    for (const bool paid : {false, true}) {
        const std::string kind = paid ? "1" : "0";
        // 6 = 3 keywords × 2 enabled sites.
        EXPECT_EQ(Count(db.path(),
                        "SELECT COUNT(*) FROM rankhistory h JOIN historykeyword k ON "
                        "k.id=h.historyKeywordId WHERE k.kind=" +
                            kind),
                  6);
        // Each check keeps how many result pages it read: other.com is on no page, so every
        // natural check reads both; paid checks read the one page the ads are on.
        EXPECT_EQ(Rows(db.path(),
                       "SELECT DISTINCT h.pagesRead FROM rankhistory h JOIN historykeyword k ON "
                       "k.id=h.historyKeywordId WHERE k.kind=" +
                           kind,
                       1),
                  (std::vector<std::vector<std::string>>{{paid ? "1" : "2"}}))
            << kind;
        // The join links each history row to a live row with the same site, rank text and number,
        // so 6 rows means every check agrees with its live row.
        const auto joined = Rows(db.path(), paid ? kJoinedPaid : kJoinedNatural, 5);
        ASSERT_EQ(joined.size(), 6u) << kind;
        // The keyword's stored time must equal the history time formatted by FormatLocalTime, so
        // both come from the same moment.
        for (const auto& row : joined)
            EXPECT_EQ(row.at(3), FormatLocalTime(std::stoll(row.at(4)))) << row.at(0);
    }
    // A disabled site does not even get a historysite row.
    EXPECT_EQ(Count(db.path(), "SELECT COUNT(*) FROM historysite WHERE url='disabled.com'"), 0);
    const auto series = LoadRankSeries(db.path(), {RankKind::Natural, "kw2", "", ""});
    ASSERT_TRUE(series);
    ASSERT_EQ(series->size(), 2u);
    EXPECT_EQ((*series)[1].url, "www.mine.com");
    EXPECT_EQ((*series)[1].points.at(0).rankText, "第1名，第1页");
    // A paid series is keyed by plan and unit as well; kw0's ad for mine.com is only in the
    // right-hand list.
    const auto paid = LoadRankSeries(db.path(), {RankKind::Paid, "kw0", "p", "u"});
    ASSERT_TRUE(paid);
    EXPECT_EQ(paid->at(1).points.at(0).rankText, "右1");
}

// One stored check of "kw0" (keyword 1): a ranked site, an absent one and a failed one.
STRUCT_WORD CheckedItem() {
    STRUCT_WORD item;
    item.id = 1;
    item.keyword = "kw0";
    item.unit = "u";
    item.plan = "p";
    // Three sites: ranked, absent with rankNum 50, and failed with rankNum 7; history keeps states
    // 0, 1 and 2 for them, as the first test case checks.
    item.sites.resize(3);
    item.sites[0].url = "good.com";
    item.sites[0].rankText = "第3名，第1页";
    item.sites[0].rankNum = 3;
    item.sites[1].url = "absent.com";
    item.sites[1].rankNum = 50;
    item.sites[2].url = "bad.com";
    item.sites[2].failed = true;
    item.sites[2].rankNum = 7;
    return item;
}

// Each case starts with a fresh database that holds one old live row for keyword 1.
TEST(RankHistoryStoreTest, HistoryIsWrittenExactlyWhenTheLiveRowsAre) {
    struct Case {
        const char* name;
        const char* setup;  // run before the store
        bool stored;
        int historyRows;
    };
    // An abort on the history insert, or on only the bad.com live insert, rolls back the whole
    // check; a deleted keyword still reports stored but leaves nothing written.
    const Case cases[] = {
        {"stored", "", true, 3},
        {"history refused",
         "CREATE TRIGGER refuse BEFORE INSERT ON rankhistory BEGIN SELECT RAISE(ABORT, 'x'); END",
         false, 0},
        {"live row refused",
         "CREATE TRIGGER refuse BEFORE INSERT ON seorank WHEN NEW.url='bad.com' BEGIN SELECT "
         "RAISE(ABORT, 'x'); END",
         false, 0},
        {"keyword deleted meanwhile", "DELETE FROM seokeyword", true, 0},
    };
    for (const auto& c : cases) {
        TempDatabase db;
        InsertKeywords(db.path(), 1, false);
        {
            DbConnection conn(db.path());
            ASSERT_EQ(conn.execute("INSERT INTO seorank (rank,url,keywordId,rankNum) VALUES "
                                   "('第1名，第1页','old.com',1,1)"),
                      kSqliteOk);
            // An empty setup string is skipped by checking its first character.
            if (*c.setup) {
                ASSERT_EQ(conn.execute(c.setup), kSqliteOk) << c.name;
            }
        }
        EXPECT_EQ(StoreNaturalResults(db.path(), CheckedItem()), c.stored) << c.name;
        EXPECT_EQ(Count(db.path(), "SELECT COUNT(*) FROM rankhistory"), c.historyRows) << c.name;
        const bool replaced = c.historyRows > 0;
        // The old live row goes exactly when the new check is kept.
        EXPECT_EQ(Count(db.path(), "SELECT COUNT(*) FROM seorank WHERE url='old.com'"),
                  replaced ? 0 : 1)
            << c.name;
        // A failed store must not set the keyword's query time either.
        if (!c.stored) {
            EXPECT_EQ(Count(db.path(), "SELECT COUNT(*) FROM seokeyword WHERE time IS NOT NULL"), 0)
                << c.name;
        }
        // Ordered by url, so rows come back as absent.com, bad.com, good.com.
        if (replaced) {
            EXPECT_EQ(
                Rows(db.path(),
                     "SELECT s.url, h.state, h.rankNum FROM rankhistory h JOIN historysite s "
                     "ON s.id=h.siteId ORDER BY s.url",
                     3),
                (std::vector<std::vector<std::string>>{
                    {"absent.com", "1", "50"}, {"bad.com", "2", "7"}, {"good.com", "0", "3"}}))
                << c.name;
        }
    }
}

// Live rows of keyword `id` by url, and the latest history check of "kw{id-1}" by url; with the
// keyword's query time and the latest check's time.
struct Agreement {
    // Maps url to "rank/rankNum" from seorank; `latest` uses the same form from the latest check,
    // so the two maps compare directly.
    std::map<std::string, std::string> live;
    std::map<std::string, std::string> latest;
    std::string liveTime;
    std::string latestTime;
};

// Builds both sides for keyword `id`; the history key is "kw" plus id−1, because ids start at 1
// and names at kw0.
Agreement Compare(const std::string& db, int id) {
    Agreement a;
    for (const auto& row : Rows(db,
                                "SELECT url, rank || '/' || rankNum FROM seorank WHERE keywordId=" +
                                    std::to_string(id),
                                2))
        a.live[row.at(0)] = row.at(1);
    const auto time =
        Rows(db, "SELECT time FROM seokeyword WHERE keywordId=" + std::to_string(id), 1);
    // An empty time is used when the keyword row is missing.
    a.liveTime = time.empty() ? "" : time[0][0];
    const auto checks =
        LoadLatestChecks(db, {{RankKind::Natural, "kw" + std::to_string(id - 1), "", ""}});
    EXPECT_TRUE(checks);
    // A time of 0 is treated as no stored check, so latest and latestTime stay empty.
    if (checks && checks->at(0).time != 0) {
        a.latestTime = FormatLocalTime(checks->at(0).time);
        for (const auto& site : checks->at(0).sites)
            a.latest[site.url] = site.latest.rankText + "/" + std::to_string(site.latest.rankNum);
    }
    return a;
}

// Forked children store in a loop until they are killed at growing delays; after each kill the
// live rows and history must still agree.
TEST(RankHistoryStoreTest, KillDuringStoresLeavesLiveRowsAndHistoryInAgreement) {
    TempDatabase db;
    constexpr int kKeywords = 4;
    InsertKeywords(db.path(), kKeywords, false);
    // The SQLite rollback journal sits beside the database under this name.
    const std::string journal = db.path() + "-journal";
    int killedInsideTransaction = 0;
    int rounds = 0;
    // Up to 20 rounds, stopping early once three kills have landed inside a transaction.
    for (; rounds < 20 && killedInsideTransaction < 3; ++rounds) {
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // Stores until killed; every check differs from the one before.
            for (int i = rounds * 100000 + 1;; ++i)
                for (int k = 1; k <= kKeywords; ++k) {
                    STRUCT_WORD item = CheckedItem();
                    item.id = k;
                    item.keyword = "kw" + std::to_string(k - 1);
                    // rankNum cycles through 1 to 97 and every third check marks bad.com failed,
                    // so each store changes several columns.
                    item.sites[0].rankNum = i % 97 + 1;
                    item.sites[0].rankText = "第" + std::to_string(item.sites[0].rankNum) + "名";
                    item.sites[1].rankNum = i;
                    item.sites[2].failed = i % 3 == 0;
                    StoreNaturalResults(db.path(), item);
                }
        }
        // The delay grows by 23 ms each round (40, 63, 86 ms…) so the kill lands at different
        // points in the stores.
        std::this_thread::sleep_for(std::chrono::milliseconds(40 + 23 * rounds));
        // SIGKILL allows no cleanup in the child, so only the database's own transactions keep the
        // data whole.
        ASSERT_EQ(kill(child, SIGKILL), 0);
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFSIGNALED(status));
        // A journal left behind means the kill landed inside a transaction.
        std::error_code ec;
        // On error file_size returns the largest uintmax_t value, which is above 0, so ec must be
        // checked too.
        if (std::filesystem::file_size(journal, ec) > 0 && !ec) ++killedInsideTransaction;

        // Opening the database after the kill makes SQLite roll back any leftover journal before
        // these reads.
        for (int k = 1; k <= kKeywords; ++k) {
            const Agreement a = Compare(db.path(), k);
            EXPECT_EQ(a.live, a.latest) << "round " << rounds << " keyword " << k;
            EXPECT_EQ(a.liveTime, a.latestTime) << "round " << rounds << " keyword " << k;
        }
        // No check was kept in part.
        EXPECT_EQ(Count(db.path(),
                        "SELECT COUNT(*) FROM (SELECT 1 FROM rankhistory GROUP BY "
                        "historyKeywordId, time HAVING COUNT(*) <> 3)"),
                  0)
            << "round " << rounds;
    }
    EXPECT_GE(killedInsideTransaction, 3) << "after " << rounds << " rounds";
    // At least one store finished before a kill, so the agreement checks had data to compare.
    EXPECT_GT(Count(db.path(), "SELECT COUNT(*) FROM rankhistory"), 0);
}

// Stores one check of each kind, then repeats what a program start does.
TEST(RankHistoryStoreTest, RestartAndRunsClearTheLiveResultsButKeepTheHistory) {
    TempDatabase db;
    InsertKeywords(db.path(), 1, false);
    InsertKeywords(db.path(), 1, true);
    ASSERT_TRUE(StoreNaturalResults(db.path(), CheckedItem()));
    ASSERT_TRUE(StorePaidResults(db.path(), CheckedItem()));
    // 6 = 3 sites × 2 kinds.
    ASSERT_EQ(Count(db.path(), "SELECT COUNT(*) FROM rankhistory"), 6);

    // What a start does: the schema step, then the window clears both kinds of results; each
    // run clears its own kind first.
    const std::filesystem::path path = db.path();
    SilentNotifier quiet;
    // PrepareDatabase is given the folder two levels above the database and its parent folder.
    ASSERT_TRUE(PrepareDatabase(path.parent_path().parent_path().string(),
                                path.parent_path().string(), db.path(), quiet));
    clearResults(db.path());
    ASSERT_TRUE(clearNaturalResults(db.path()));
    ASSERT_TRUE(clearPaidResults(db.path()));

    EXPECT_EQ(Count(db.path(), "SELECT COUNT(*) FROM seorank"), 0);
    EXPECT_EQ(Count(db.path(), "SELECT COUNT(*) FROM semrank"), 0);
    // Clearing touches only the live tables; all six history rows remain.
    EXPECT_EQ(Count(db.path(), "SELECT COUNT(*) FROM rankhistory"), 6);
    const auto checks = LoadLatestChecks(
        db.path(), {{RankKind::Natural, "kw0", "", ""}, {RankKind::Paid, "kw0", "p", "u"}});
    ASSERT_TRUE(checks);
    for (const auto& check : *checks) {
        // Each check still has all three sites; index 2 holds good.com's ranked result in url
        // order.
        ASSERT_EQ(check.sites.size(), 3u) << check.key.plan;
        EXPECT_EQ(check.sites[2].latest.rankText, "第3名，第1页");
    }
}

}  // namespace
}  // namespace velquist
