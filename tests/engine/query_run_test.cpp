#include "engine/query_run.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <thread>

#include "core/database.h"
#include "engine/run_lock.h"
#include "engine_test_support.h"
#include "keyword_rows.h"

namespace velquist {
namespace {

using testing::Count;
using testing::InsertKeywords;
using testing::Items;

using testing::FillerPage;
using testing::RecordingSleeper;
using testing::StandinFixture;
using testing::TempDatabase;
using testing::TempFolder;
using testing::WaitUntil;

// Collects the run's events in arrival order; "run ended" wakes the waiting test.
class RecordingListener final : public QueryRunListener {
  public:
    void keywordFinished(RankKind, std::unique_ptr<STRUCT_WORD> item) override {
        std::lock_guard lock(m_mutex);
        events.push_back("keyword");
        items.push_back(std::move(item));
    }
    void runEnded(RankKind) override {
        std::lock_guard lock(m_mutex);
        events.push_back("end");
        m_cv.notify_all();
    }
    bool waitForEnd(std::chrono::seconds limit) {
        std::unique_lock lock(m_mutex);
        return m_cv.wait_for(lock, limit, [this] {
            return std::find(events.begin(), events.end(), "end") != events.end();
        });
    }
    int keywordEvents() {
        std::lock_guard lock(m_mutex);
        return static_cast<int>(items.size());
    }

    std::vector<std::string> events;
    std::vector<std::unique_ptr<STRUCT_WORD>> items;

  private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
};

std::string World(int keywords, int delayMs) {
    std::string world = R"({"planted_sites": [], "keywords": {)";
    for (int i = 0; i < keywords; ++i) {
        world += std::string(i ? "," : "") + "\"kw" + std::to_string(i) + "\": {\"pages\": [" +
                 (i % 2 ? FillerPage("k") : std::string(R"(["a.cn","www.mine.com/x"])")) +
                 "], \"ads\": {\"right\": [\"mine.com\"]}" +
                 (delayMs ? ", \"delay_ms\": " + std::to_string(delayMs) : std::string()) + "}";
    }
    return world + "}}";
}

class QueryRunTest : public ::testing::Test {
  protected:
    void configure(QueryPage& page, const StandinFixture& standin) {
        page.databasePath = db.path();
        page.sites = {{"other.com", 1}, {"www.mine.com", 1}, {"disabled.com", 0}};
        page.scan.endpoints = standin.endpoints();
        page.scan.pageCount = &pages;
        page.scan.sleep = sleeper.sleeper();
        page.running = &running;
        page.finished = &finished;
        page.httpTimeoutSeconds = 20;
        page.caFile = standin.caFile();
    }

    // The last worker sets the finished flag after its "run ended" has returned, so a test that
    // waited only for that event could free the flag under it.
    void TearDown() override {
        for (int i = 0; i < 3000 && !finished.load(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        // And no worker thread outlives the test, so none is still exiting when the program
        // does.
        EXPECT_TRUE(JoinWorkers(std::chrono::seconds(30)));
    }

    TempDatabase db;
    std::atomic<int> pages{1};
    std::atomic<bool> running{false};
    std::atomic<bool> finished{true};
    RecordingSleeper sleeper;
};

TEST_F(QueryRunTest, SevenKeywordsGiveSevenEventsThenOneEndAndStoreEveryResult) {
    StandinFixture standin(World(7, 0));
    InsertKeywords(db.path(), 7, false);
    RecordingListener listener;
    QueryPage page(RankKind::Natural, listener);
    configure(page, standin);

    EXPECT_EQ(BeginQueryRun(page, Items(7)), 5);
    ASSERT_TRUE(listener.waitForEnd(std::chrono::seconds(60)));
    // Every worker has left its thread: a late event would be here by now.
    ASSERT_TRUE(JoinWorkers(std::chrono::seconds(30)));
    ASSERT_EQ(listener.events.size(), 8u);
    EXPECT_EQ(listener.events.back(), "end");
    EXPECT_TRUE(finished.load());
    EXPECT_FALSE(running.load());
    for (const auto& item : listener.items) {
        ASSERT_EQ(item->siteCount(), 2);  // enabled sites only
        const bool planted = (item->id - 1) % 2 == 0;
        EXPECT_EQ(item->sites[1].rankText, planted ? "第2名，第1页" : "") << item->keyword;
        EXPECT_EQ(item->sites[0].rankText, "");
    }
    EXPECT_EQ(Count(db.path(), "SELECT COUNT(*) FROM seorank"), 14);
    EXPECT_EQ(Count(db.path(), "SELECT COUNT(*) FROM seorank WHERE rank='无'"), 7 + 3);
    EXPECT_EQ(Count(db.path(), "SELECT COUNT(*) FROM seokeyword WHERE time IS NOT NULL"), 7);
    // Four seconds between the keywords of one worker, as long as the run goes.
    const auto waits = sleeper.waits();
    EXPECT_GE(std::count(waits.begin(), waits.end(), 4000), 2);
}

std::string ThreadName(const std::filesystem::path& task) {
    std::ifstream comm(task / "comm");
    std::string name;
    std::getline(comm, name);
    return name;
}

// Threads of this process that carry `name`. Only the engine's own threads are counted: the
// stand-in's server pool may still be starting while a test begins, slowly under a sanitizer.
int ThreadsNamed(const std::string& name) {
    int count = 0;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task"))
        if (ThreadName(task.path()) == name) ++count;
    return count;
}

// Remembers the name of the thread each keyword event arrives on.
class ThreadNameListener final : public QueryRunListener {
  public:
    void keywordFinished(RankKind kind, std::unique_ptr<STRUCT_WORD> item) override {
        {
            std::lock_guard lock(m_mutex);
            names.push_back(ThreadName("/proc/thread-self"));
        }
        inner.keywordFinished(kind, std::move(item));
    }
    void runEnded(RankKind kind) override { inner.runEnded(kind); }

    RecordingListener inner;
    std::vector<std::string> names;  // guarded by m_mutex until the run ended

  private:
    std::mutex m_mutex;
};

// A program that exits right after a run's end must not have a worker still leaving its thread:
// the thread's own clean-up would run against libraries the exit is tearing down.
TEST_F(QueryRunTest, AfterTheEndNoWorkerThreadIsLeftOnceJoined) {
    StandinFixture standin(World(5, 0));
    InsertKeywords(db.path(), 5, false);
    const std::string workerName = QueryWorkerThreadName(RankKind::Natural);
    ThreadNameListener listener;
    QueryPage page(RankKind::Natural, listener);
    configure(page, standin);
    ASSERT_EQ(BeginQueryRun(page, Items(5)), 5);
    ASSERT_TRUE(listener.inner.waitForEnd(std::chrono::seconds(60)));
    // The keywords were checked on the named workers, so counting the name counts them.
    EXPECT_EQ(listener.names, std::vector<std::string>(5, workerName));
    EXPECT_TRUE(JoinWorkers(std::chrono::seconds(10)));
    EXPECT_EQ(ThreadsNamed(workerName), 0);
}

// Passes the events on, throwing something that is no standard exception where told to.
class ThrowingListener final : public QueryRunListener {
  public:
    enum class Where { Nowhere, KeywordEvent, EndEvent };
    explicit ThrowingListener(Where where) : m_where(where) {}
    void keywordFinished(RankKind kind, std::unique_ptr<STRUCT_WORD> item) override {
        inner.keywordFinished(kind, std::move(item));
        if (m_where == Where::KeywordEvent) throw 7;
    }
    void runEnded(RankKind kind) override {
        inner.runEnded(kind);
        if (m_where == Where::EndEvent) throw 7;
    }

    RecordingListener inner;

  private:
    Where m_where;
};

// Whatever a worker's work throws, even what is no standard exception, ends that worker (it is
// logged), never the program; the run still ends, once, and sets its finished flag.
TEST_F(QueryRunTest, AThrowOfAnyKindEndsTheWorkerNotTheProgram) {
    using Where = ThrowingListener::Where;
    const struct {
        const char* what;
        Where listenerThrows;
        bool pauseThrows;
    } cases[] = {
        {"the pause after a keyword", Where::Nowhere, true},
        {"the keyword event", Where::KeywordEvent, false},
        {"the end event", Where::EndEvent, false},
    };
    StandinFixture standin(World(3, 0));
    InsertKeywords(db.path(), 3, false);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        DbConnection(db.path()).execute("UPDATE seokeyword SET time=NULL");
        ThrowingListener listener(c.listenerThrows);
        QueryPage page(RankKind::Natural, listener);
        configure(page, standin);
        if (c.pauseThrows) page.scan.sleep = [](std::chrono::milliseconds) { throw 7; };
        ::testing::internal::CaptureStderr();
        ASSERT_EQ(BeginQueryRun(page, Items(3)), 3);
        ASSERT_TRUE(listener.inner.waitForEnd(std::chrono::seconds(60)));
        ASSERT_TRUE(WaitUntil([this] { return finished.load(); }));
        ASSERT_TRUE(JoinWorkers(std::chrono::seconds(30)));
        const std::string log = ::testing::internal::GetCapturedStderr();
        EXPECT_NE(log.find("an exception of no standard type"), std::string::npos) << log;
        EXPECT_FALSE(running.load());
        EXPECT_EQ(listener.inner.keywordEvents(), 3);
        EXPECT_EQ(std::count(listener.inner.events.begin(), listener.inner.events.end(), "end"),
                  1);
        // Each keyword was stored before anything threw.
        EXPECT_EQ(Count(db.path(), "SELECT COUNT(*) FROM seokeyword WHERE time IS NOT NULL"), 3);
    }
}

TEST_F(QueryRunTest, PaidRunStoresSlotsAndUsesTheShortPause) {
    StandinFixture standin(World(2, 0));
    InsertKeywords(db.path(), 2, true);
    RecordingListener listener;
    QueryPage page(RankKind::Paid, listener);
    configure(page, standin);
    auto items = Items(2);
    for (auto& item : items) {
        item->unit = "u";
        item->plan = "p";
    }
    BeginQueryRun(page, std::move(items));
    ASSERT_TRUE(listener.waitForEnd(std::chrono::seconds(60)));
    EXPECT_EQ(Count(db.path(), "SELECT COUNT(*) FROM semrank WHERE rank='右1' AND rankNum=51"), 2);
    EXPECT_EQ(Count(db.path(), "SELECT COUNT(*) FROM keyword WHERE time IS NOT NULL"), 2);
    for (const auto w : sleeper.waits()) EXPECT_NE(w, 4000);
}

TEST_F(QueryRunTest, StopWithFiveInFlightGivesAtMostFiveMoreThenOneEnd) {
    StandinFixture standin(World(12, 800));
    RecordingListener listener;
    QueryPage page(RankKind::Natural, listener);
    configure(page, standin);
    BeginQueryRun(page, Items(12));
    // Five requests are stalled in the stand-in now.
    ASSERT_TRUE(WaitUntil([&standin] { return standin.server.requestCount() >= 5; }));
    RequestStop(page);
    ASSERT_TRUE(listener.waitForEnd(std::chrono::seconds(30)));
    ASSERT_TRUE(JoinWorkers(std::chrono::seconds(30)));
    EXPECT_LE(listener.keywordEvents(), 5);
    EXPECT_GE(listener.keywordEvents(), 1);
    EXPECT_EQ(listener.events.back(), "end");
    EXPECT_EQ(std::count(listener.events.begin(), listener.events.end(), "end"), 1);
    // The rest stays queued for the page to free.
    EXPECT_EQ(static_cast<std::size_t>(listener.keywordEvents()) + page.queue.count(), 12u);
    EXPECT_LE(standin.server.requestCount(), 5);
}

TEST_F(QueryRunTest, NoEnabledSiteEmptiesTheQueueAndEnds) {
    StandinFixture standin(World(3, 0));
    RecordingListener listener;
    QueryPage page(RankKind::Natural, listener);
    configure(page, standin);
    page.sites = {{"off.com", 0}};
    BeginQueryRun(page, Items(3));
    ASSERT_TRUE(listener.waitForEnd(std::chrono::seconds(10)));
    EXPECT_EQ(listener.events, std::vector<std::string>{"end"});
    EXPECT_EQ(standin.server.requestCount(), 0);
}

TEST_F(QueryRunTest, WorkersStoreWhileAnotherProcessReads) {
    StandinFixture standin(World(10, 0));
    InsertKeywords(db.path(), 10, false);
    const pid_t reader = fork();
    ASSERT_GE(reader, 0);
    if (reader == 0) {
        // The child reads the joined list over and over until the run is surely over.
        int failures = 0;
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
        while (std::chrono::steady_clock::now() < until) {
            DbConnection c;
            if (!c.open(db.path())) ++failures;
            DbStatement s(
                c,
                "SELECT a.keywordId,a.keyword,a.time,b.rank,b.url,b.rankNum FROM seokeyword "
                "AS a LEFT JOIN seorank AS b ON a.keywordId=b.keywordId ORDER BY id, url ASC");
            int rc;
            while ((rc = s.step()) == kSqliteRow) {
            }
            if (rc != kSqliteDone) ++failures;
        }
        _exit(failures == 0 ? 0 : 1);
    }
    RecordingListener listener;
    QueryPage page(RankKind::Natural, listener);
    configure(page, standin);
    BeginQueryRun(page, Items(10));
    ASSERT_TRUE(listener.waitForEnd(std::chrono::seconds(60)));
    int status = 0;
    ASSERT_EQ(waitpid(reader, &status, 0), reader);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(Count(db.path(), "SELECT COUNT(*) FROM seorank"), 20);
}

TEST_F(QueryRunTest, StopDuringAStalledFetchEndsWhenTheTransferReturns) {
    StandinFixture standin(World(1, 1500));
    RecordingListener listener;
    QueryPage page(RankKind::Natural, listener);
    configure(page, standin);
    page.httpTimeoutSeconds = 5;
    const auto start = std::chrono::steady_clock::now();
    BeginQueryRun(page, Items(1));
    // The fetch is held in the stand-in's pause now.
    ASSERT_TRUE(WaitUntil([&standin] { return standin.server.requestCountFor("kw0") >= 1; }));
    RequestStop(page);
    ASSERT_TRUE(listener.waitForEnd(std::chrono::seconds(20)));
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, std::chrono::milliseconds(1400));  // the transfer was not cut
    EXPECT_EQ(standin.server.requestCount(), 1);       // and no further attempt followed
    ASSERT_EQ(listener.items.size(), 1u);
    EXPECT_EQ(listener.items[0]->sites[1].rankText, "第2名，第1页");
}

// A check that could not be finished is stored and shown as failed, never as "not found".
TEST_F(QueryRunTest, UnfinishedChecksAreFailedNotAbsent) {
    const std::string world = R"({"planted_sites": [], "keywords": {
        "kw0": {"verify": true},
        "kw1": {"pages": [["www.mine.com/x"]], "ads": {"right": ["mine.com"]}},
        "kw2": {"pages": [["a.cn"]], "fail_times": 20}}})";
    for (const auto kind : {RankKind::Natural, RankKind::Paid}) {
        StandinFixture standin(world);
        TempDatabase fresh;
        InsertKeywords(fresh.path(), 3, kind == RankKind::Paid);
        RecordingListener listener;
        QueryPage page(kind, listener);
        configure(page, standin);
        page.databasePath = fresh.path();
        auto items = Items(3);
        for (auto& item : items) {
            item->unit = "u";
            item->plan = "p";
        }
        BeginQueryRun(page, std::move(items));
        ASSERT_TRUE(listener.waitForEnd(std::chrono::seconds(60)));
        ASSERT_EQ(listener.items.size(), 3u);
        for (const auto& item : listener.items) {
            const bool good = item->keyword == "kw1";
            EXPECT_EQ(item->checkFailed(), !good) << item->keyword;
            EXPECT_TRUE(item->stored) << item->keyword;
            EXPECT_EQ(item->sites[0].resultText(), good ? "无" : "查询失败") << item->keyword;
        }
        const std::string table = kind == RankKind::Paid ? "semrank" : "seorank";
        EXPECT_EQ(Count(fresh.path(), "SELECT COUNT(*) FROM " + table + " WHERE rank='查询失败'"),
                  4)
            << table;
        // The verification page ends its keyword after one request.
        EXPECT_EQ(standin.server.requestCountFor("kw0"), 1);
    }
}

TEST_F(QueryRunTest, StopInTheMiddleOfAKeywordIsAFailedCheck) {
    StandinFixture standin(World(1, 600));
    InsertKeywords(db.path(), 1, false);
    RecordingListener listener;
    QueryPage page(RankKind::Natural, listener);
    configure(page, standin);
    page.sites = {{"absent.com", 1}, {"a.cn", 1}};
    pages = 3;
    BeginQueryRun(page, Items(1));
    // Page 1 is on its way.
    ASSERT_TRUE(WaitUntil([&standin] { return standin.server.requestCountFor("kw0", 1) >= 1; }));
    RequestStop(page);
    ASSERT_TRUE(listener.waitForEnd(std::chrono::seconds(20)));
    ASSERT_EQ(listener.items.size(), 1u);
    const auto& sites = listener.items[0]->sites;
    EXPECT_EQ(sites[0].resultText(), "查询失败");      // not found on page 1, pages 2-3 never read
    EXPECT_EQ(sites[1].resultText(), "第1名，第1页");  // found before the stop: a real rank
    EXPECT_EQ(Count(db.path(), "SELECT COUNT(*) FROM seorank WHERE rank='查询失败'"), 1);
}

TEST_F(QueryRunTest, OversizedPageIsAFailedCheckWithoutRetries) {
    StandinFixture standin(World(2, 0));
    RecordingListener listener;
    QueryPage page(RankKind::Natural, listener);
    configure(page, standin);
    page.maxPageBytes = 16 * 1024;  // every stand-in page is larger
    BeginQueryRun(page, Items(2));
    ASSERT_TRUE(listener.waitForEnd(std::chrono::seconds(30)));
    ASSERT_EQ(listener.items.size(), 2u);
    for (const auto& item : listener.items) EXPECT_TRUE(item->checkFailed()) << item->keyword;
    EXPECT_EQ(standin.server.requestCount(), 2);
}

// The end of a run comes exactly once, and only after the last worker let go of the page, even
// when a stop lands between two worker starts. The page is freed as soon as the end arrives, so
// a worker still reading it shows under the sanitizers.
TEST_F(QueryRunTest, StopBetweenWorkerStartsEndsTheRunOnce) {
    StandinFixture standin(World(7, 0));
    for (int round = 0; round < 40; ++round) {
        RecordingListener listener;
        std::atomic<int> endsSeenWhileFinished{0};
        auto page = std::make_unique<QueryPage>(RankKind::Natural, listener);
        configure(*page, standin);
        QueryPage* raw = page.get();
        page->afterWorkerStart = [raw, round](int started) {
            if (started == 1 + round % 3) {
                RequestStop(*raw);
                std::this_thread::sleep_for(std::chrono::milliseconds(round % 4));
            }
        };
        BeginQueryRun(*page, Items(7));
        ASSERT_TRUE(listener.waitForEnd(std::chrono::seconds(30))) << round;
        page.reset();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));  // a late end would show
        EXPECT_EQ(std::count(listener.events.begin(), listener.events.end(), "end"), 1) << round;
        EXPECT_TRUE(finished.load()) << round;
        finished = true;
    }
}

// An owner that frees the page when the finished flag is set must not free it under the
// run-end callback.
TEST_F(QueryRunTest, FinishedFlagIsSetAfterTheRunEndReturns) {
    StandinFixture standin(World(1, 0));
    class CheckingListener final : public QueryRunListener {
      public:
        explicit CheckingListener(std::atomic<bool>& finished) : m_finished(finished) {}
        void keywordFinished(RankKind, std::unique_ptr<STRUCT_WORD>) override {}
        void runEnded(RankKind) override {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            finishedDuringEnd = m_finished.load();
            ended = true;
        }
        std::atomic<bool> ended{false};
        std::atomic<bool> finishedDuringEnd{true};

      private:
        std::atomic<bool>& m_finished;
    } listener(finished);
    QueryPage page(RankKind::Natural, listener);
    configure(page, standin);
    BeginQueryRun(page, Items(1));
    for (int i = 0; i < 3000 && !finished.load(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(finished.load());
    EXPECT_TRUE(listener.ended.load());
    EXPECT_FALSE(listener.finishedDuringEnd.load());
}

TEST_F(QueryRunTest, RealWaitsEndToEnd) {
    // The product's own pauses: 200 ms between pages, 4 s after each keyword of a worker.
    StandinFixture standin(World(2, 0));
    RecordingListener listener;
    QueryPage page(RankKind::Natural, listener);
    configure(page, standin);
    page.scan.sleep = {};
    page.sites = {{"absent.com", 1}};
    pages = 2;
    const auto start = std::chrono::steady_clock::now();
    BeginQueryRun(page, Items(2));
    ASSERT_TRUE(listener.waitForEnd(std::chrono::seconds(30)));
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, std::chrono::milliseconds(4200));
    EXPECT_EQ(listener.keywordEvents(), 2);
    EXPECT_EQ(standin.server.requestCount(), 4);
}

TEST(QueryRunLockTest, OneRunPerKindAcrossProcesses) {
    TempFolder folder;
    auto natural = QueryRunLock::tryAcquire(folder.path(), RankKind::Natural);
    ASSERT_TRUE(natural);
    EXPECT_FALSE(QueryRunLock::tryAcquire(folder.path(), RankKind::Natural));
    EXPECT_TRUE(QueryRunLock::tryAcquire(folder.path(), RankKind::Paid));

    // Another process sees the lock too, and gets it once the holder lets go.
    const auto childCanTake = [&folder] {
        const pid_t child = fork();
        if (child == 0) _exit(QueryRunLock::tryAcquire(folder.path(), RankKind::Natural) ? 0 : 1);
        int status = 0;
        waitpid(child, &status, 0);
        return WIFEXITED(status) && WEXITSTATUS(status) == 0;
    };
    EXPECT_FALSE(childCanTake());
    natural.reset();
    EXPECT_TRUE(childCanTake());
    EXPECT_FALSE(QueryRunLock::tryAcquire(folder.path() + "/missing/folder", RankKind::Paid));
}

}  // namespace
}  // namespace velquist
