/*
 * Tests StartQueryRun from the outside. A refused start comes back as a false QueryStart with a
 * refusal code and message, reports no end and leaves the database alone. An accepted run clears
 * its kind's old rows, reports every keyword, ends once, and has freed its lock and set the
 * finished flag by the time it tells its end. A start given waitForOtherRun waits for another
 * holder of the kind's lock, up to that bound. EndWatcher checks the lock and the process flags
 * inside runEnded, so the tests see what was true at that moment; TearDown joins the workers so no
 * run outlives the fixture's database and folder.
 */
#include "engine/query_start.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "core/process_state.h"
#include "engine/run_lock.h"
#include "engine_test_support.h"
#include "keyword_rows.h"

namespace velquist {
namespace {

using testing::Count;
using testing::InsertKeywords;
using testing::Items;
using testing::StandinFixture;
using testing::TempDatabase;
using testing::TempFolder;

// Hears a run; at its end, looks whether a new run of the kind could start right then.
class EndWatcher final : public QueryRunEvents {
  public:
    // Keeps the folder and kind so runEnded can try the same lock that a new run of this kind
    // would need.
    EndWatcher(std::string dataFolder, RankKind kind)
        : m_dataFolder(std::move(dataFolder)), m_kind(kind) {}

    // Records each finished keyword id; any keyword event that comes after runEnded sets
    // lateEvent, which the run test expects to stay false.
    void keywordFinished(std::unique_ptr<STRUCT_WORD> item) override {
        std::lock_guard lock(m_mutex);
        ids.push_back(item->id);
        if (ended) lateEvent = true;
    }
    void runEnded() override {
        // Told after the lock is let go and the finished flag is set.
        const bool lockFree = QueryRunLock::tryAcquire(m_dataFolder, m_kind).has_value();
        // Both must hold: the finished flag is set and the running flag is already clear when the
        // end is told.
        const bool finished = Process().queryFinished.load() && !Process().queryRunning.load();
        // The checks run before m_mutex is taken, so the watcher's lock covers only the
        // bookkeeping and the notify.
        std::lock_guard lock(m_mutex);
        ++endCount;
        ended = true;
        lockFreeAtEnd = lockFree;
        finishedAtEnd = finished;
        m_cv.notify_all();
    }
    // Waits up to 60 s for runEnded and returns false on a timeout, which the tests turn into a
    // failed assertion instead of a hang.
    bool waitForEnd() {
        std::unique_lock lock(m_mutex);
        return m_cv.wait_for(lock, std::chrono::seconds(60), [this] { return ended; });
    }

    // These fields are public so tests can read them; take m_mutex first while a run's thread may
    // still call in.
    std::mutex m_mutex;
    std::vector<int> ids;
    int endCount = 0;
    bool ended = false;
    bool lateEvent = false;
    bool lockFreeAtEnd = false;
    bool finishedAtEnd = false;

  private:
    std::condition_variable m_cv;
    std::string m_dataFolder;
    RankKind m_kind;
};

class QueryRunStart : public ::testing::Test {
  protected:
    // Builds a Natural request with one enabled site (flag 1), one disabled site (flag 0) and
    // `keywords` items; prepare removes the scan's pauses so runs end quickly.
    QueryRunRequest request(const StandinFixture& standin, int keywords) {
        QueryRunRequest r;
        r.kind = RankKind::Natural;
        r.databasePath = db.path();
        r.dataFolder = folder.path();
        r.hosts.searchHost = standin.server.host();
        r.hosts.searchDomain = "so.com";
        r.hosts.httpTimeoutSeconds = 20;
        r.hosts.caFile = standin.caFile();
        r.sites = {{"www.mine.com", 1}, {"off.com", 0}};
        r.items = Items(keywords);
        r.prepare = [](QueryPage& page) {
            page.scan.sleep = [](std::chrono::milliseconds) {};  // no pauses between keywords
        };
        return r;
    }
    // Gives workers up to 30 s to finish, so no run's thread still uses db or folder after they
    // are destroyed.
    void TearDown() override { EXPECT_TRUE(JoinWorkers(std::chrono::seconds(30))); }

    TempDatabase db;
    TempFolder folder;
};

// Each case must be refused before anything is cleared or started.
TEST_F(QueryRunStart, RefusalsComeBackAsValuesAndStartNothing) {
    StandinFixture standin(R"({"planted_sites": [], "keywords": {}})");
    InsertKeywords(db.path(), 2, false);
    // One existing result row; every case checks that it survives the refusal.
    DbConnection(db.path()).execute(
        "INSERT INTO seorank (rank,url,keywordId,rankNum) VALUES "
        "('第1名，第1页','www.mine.com',1,1)");
    struct Case {
        const char* name;
        std::vector<PromotionSite> sites;
        int keywords;
        bool lockHeldElsewhere;
        QueryStartRefusal refusal;
        const char* message;
    };
    // The cases cover an empty site list, sites that are all disabled, zero keywords, and the
    // kind's lock already held.
    const Case cases[] = {
        {"no site", {}, 2, false, QueryStartRefusal::NoSite, "请添加推广网址"},
        {"no enabled site",
         {{"a.com", 0}},
         2,
         false,
         QueryStartRefusal::NoEnabledSite,
         "请选择推广网址"},
        {"no keyword", {{"a.com", 1}}, 0, false, QueryStartRefusal::NoKeyword, "请先选择关键词"},
        {"kind busy in another copy",
         {{"a.com", 1}},
         2,
         true,
         QueryStartRefusal::Busy,
         "正在查排名，请稍后再试。"},
    };
    for (const Case& c : cases) {
        auto r = request(standin, c.keywords);
        r.sites = c.sites;
        std::optional<QueryRunLock> other;
        // The test takes the lock itself to play the part of another copy; it is let go when
        // `other` leaves scope at the end of the iteration.
        if (c.lockHeldElsewhere) other = QueryRunLock::tryAcquire(folder.path(), RankKind::Natural);
        auto events = std::make_shared<EndWatcher>(folder.path(), RankKind::Natural);
        const QueryStart start = StartQueryRun(std::move(r), events);
        // QueryStart converts to false when the start was refused.
        EXPECT_FALSE(start) << c.name;
        EXPECT_EQ(start.refusal, c.refusal) << c.name;
        EXPECT_STREQ(QueryStartMessage(start.refusal), c.message) << c.name;
        EXPECT_EQ(events->endCount, 0) << c.name;
        // A refused start clears nothing.
        EXPECT_EQ(Count(db.path(), "SELECT COUNT(*) FROM seorank"), 1) << c.name;
    }
}

TEST_F(QueryRunStart, ARunClearsTheKindEndsOnceAndLeavesTheLockFreeWhenItSaysSo) {
    // kw0's 1500 ms delay keeps the run busy long enough for the second start below to meet it.
    StandinFixture standin(R"({"planted_sites": [], "keywords": {
        "kw0": {"pages": [["www.mine.com/a"]], "delay_ms": 1500}, "kw1": {"pages": [["x.cn"]]},
        "kw2": {"pages": [["x.cn", "www.mine.com/b"]]}}})");
    InsertKeywords(db.path(), 3, false);
    // An old row for keyword 1; the start must clear it before the run writes.
    DbConnection(db.path()).execute(
        "INSERT INTO seorank (rank,url,keywordId,rankNum) VALUES "
        "('old','www.gone.com',1,1)");
    auto events = std::make_shared<EndWatcher>(folder.path(), RankKind::Natural);
    QueryStart start = StartQueryRun(request(standin, 3), events);
    ASSERT_TRUE(start);
    // While it runs (its first page takes 1.5 s), a second start in this program is refused,
    // of either kind.
    auto second = std::make_shared<EndWatcher>(folder.path(), RankKind::Paid);
    auto paid = request(standin, 1);
    paid.kind = RankKind::Paid;
    const QueryStart refused = StartQueryRun(std::move(paid), second);
    EXPECT_FALSE(refused);
    EXPECT_EQ(refused.refusal, QueryStartRefusal::Busy);
    ASSERT_TRUE(events->waitForEnd()) << "the run did not end";
    start.run.reset();  // the run keeps itself until its end has been told

    // Reads under the watcher's mutex, because the run's thread may still touch these fields.
    std::lock_guard lock(events->m_mutex);
    EXPECT_EQ(events->endCount, 1);
    EXPECT_FALSE(events->lateEvent);
    EXPECT_EQ(events->ids.size(), 3u);
    EXPECT_TRUE(events->lockFreeAtEnd);
    EXPECT_TRUE(events->finishedAtEnd);
    // The stale row went with the start; each keyword has its one enabled site's result.
    EXPECT_EQ(Count(db.path(), "SELECT COUNT(*) FROM seorank WHERE url='www.gone.com'"), 0);
    // Three rows: one per keyword for the single enabled site, since off.com is disabled; only one
    // of them has this rank text.
    EXPECT_EQ(Count(db.path(), "SELECT COUNT(*) FROM seorank"), 3);
    EXPECT_EQ(Count(db.path(), "SELECT COUNT(*) FROM seorank WHERE rank='第1名，第1页'"), 1);
}

// First the lock is released partway through the wait and the start goes ahead; then it stays held
// and the bound runs out.
TEST_F(QueryRunStart, AnUnattendedStartWaitsForTheOtherCopysRunWithinItsBound) {
    StandinFixture standin(R"({"planted_sites": [], "keywords": {"kw0": {"pages": [["x.cn"]]}}})");
    InsertKeywords(db.path(), 1, false);
    // Another copy's run holds the kind's lock, and lets go of it after a while.
    auto other = std::make_optional(*QueryRunLock::tryAcquire(folder.path(), RankKind::Natural));
    std::thread otherEnds([&other] {
        std::this_thread::sleep_for(std::chrono::milliseconds(800));
        other.reset();
    });
    auto waiting = request(standin, 1);
    // A 30 s bound, well above the 800 ms hold, so the start should succeed once the lock frees.
    waiting.waitForOtherRun = std::chrono::seconds(30);
    auto events = std::make_shared<EndWatcher>(folder.path(), RankKind::Natural);
    const auto asked = std::chrono::steady_clock::now();
    QueryStart start = StartQueryRun(std::move(waiting), events);
    const auto waited = std::chrono::steady_clock::now() - asked;
    otherEnds.join();
    ASSERT_TRUE(start) << "refused: " << QueryStartMessage(start.refusal);
    // 700 ms rather than 800 leaves 100 ms of slack for timer coarseness while still proving the
    // start waited.
    EXPECT_GE(waited, std::chrono::milliseconds(700));
    ASSERT_TRUE(events->waitForEnd());
    start.run.reset();

    // Within a bound: a lock that stays taken still refuses the start in the end.
    auto held = QueryRunLock::tryAcquire(folder.path(), RankKind::Natural);
    ASSERT_TRUE(held);
    auto bounded = request(standin, 1);
    // A 600 ms bound while `held` keeps the lock the whole time, so the start must give up with
    // Busy.
    bounded.waitForOtherRun = std::chrono::milliseconds(600);
    const QueryStart refused = StartQueryRun(
        std::move(bounded), std::make_shared<EndWatcher>(folder.path(), RankKind::Natural));
    EXPECT_FALSE(refused);
    EXPECT_EQ(refused.refusal, QueryStartRefusal::Busy);
}

}  // namespace
}  // namespace velquist
