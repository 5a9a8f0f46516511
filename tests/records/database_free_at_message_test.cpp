/*
 * Tests that the record operations end their database transactions before they show any message to
 * the user. LockProbeNotifier records each message. At that moment it also tries an immediate
 * write from a separate SQLite connection with no busy timeout, so a lock still held makes the
 * write fail and files the message under shownWhileLocked. The table-driven test rebuilds the
 * fixture for each case, may install a refusing trigger or drop a table to force a failure path,
 * then runs one operation. LockHolder keeps a write transaction open on a background thread, which
 * lets the other two tests check that site refusals answer quickly and that a duplicate stored by
 * another connection is caught under the lock.
 */
#include <sqlite3.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "records/natural_records.h"
#include "records/paid_records.h"
#include "records/site_records.h"
#include "records_test_support.h"

namespace velquist {
namespace {

using testing::RecordsTest;
using namespace std::chrono_literals;

// Before recording each message, writes to the database from a connection of its own that never
// waits. A window's message box blocks until the user answers, so an operation that still holds
// the write lock (or a read lock that keeps a writer from committing) would stall every worker
// and every other copy of the program meanwhile; here that shows as a failed write.
class LockProbeNotifier final : public UserNotifier {
  public:
    explicit LockProbeNotifier(std::string dbPath) : m_dbPath(std::move(dbPath)) {}

    using UserNotifier::showMessage;
    // Records the text before probing, so the message order can be compared even when the probe
    // fails; the caption is ignored.
    void showMessage(const std::string& text, const std::string&) override {
        messages.push_back(text);
        if (!writeWithoutWaiting()) shownWhileLocked.push_back(text);
    }
    // Always answers no, so an operation that asks a question never takes its confirmed branch
    // here.
    bool askYesNo(const std::string&, const std::string&) override { return false; }

    std::vector<std::string> messages;
    // Messages whose probe write failed, meaning some connection still held a lock that blocked an
    // immediate write.
    std::vector<std::string> shownWhileLocked;

  private:
    // Returns true only when a whole write transaction commits without waiting at any step.
    bool writeWithoutWaiting() const {
        sqlite3* db = nullptr;
        // Opening without SQLITE_OPEN_CREATE makes a missing file fail here instead of creating an
        // empty database; sqlite3_close is still called because open may hand back a handle even
        // on failure.
        if (sqlite3_open_v2(m_dbPath.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
            sqlite3_close(db);
            return false;
        }
        // A zero busy timeout makes any lock conflict return SQLITE_BUSY at once instead of
        // retrying, which is what turns a held lock into a failed probe.
        sqlite3_busy_timeout(db, 0);
        // BEGIN IMMEDIATE takes the write lock up front, so it fails at once whenever another
        // connection holds it.
        bool written = sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) == SQLITE_OK;
        if (written) {
            // Inserting into lock_probe, created in SetUp, makes the commit a real write, which a
            // connection still holding a read lock would block.
            written = sqlite3_exec(db, "INSERT INTO lock_probe DEFAULT VALUES", nullptr, nullptr,
                                   nullptr) == SQLITE_OK &&
                      sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK;
            // Rolls back when the insert or commit failed, so the connection closes with no
            // transaction open.
            if (!written) sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
        }
        sqlite3_close(db);
        return written;
    }

    std::string m_dbPath;
};

// Seeds sites a.com and b.com with urlids 0 and 1, and one plan, unit and paid keyword, each with
// id 1. It also seeds one natural keyword 'n' with id 1. The cases below refer to these ids and
// names.
class DatabaseFreeAtMessage : public RecordsTest {
  protected:
    void SetUp() override {
        RecordsTest::SetUp();
        exec("CREATE TABLE lock_probe (at INTEGER)");
        exec("INSERT INTO website (urlid,url,selected) VALUES (0,'a.com',1),(1,'b.com',1)");
        exec("INSERT INTO plan (plan,planid) VALUES ('p',1)");
        exec("INSERT INTO unit (unit,unitid,planid) VALUES ('u',1,1)");
        exec("INSERT INTO keyword (keyword,unit,plan,keywordId,unitid) VALUES ('k','u','p',1,1)");
        exec("INSERT INTO seokeyword (keyword,keywordId) VALUES ('n',1)");
    }
};

TEST_F(DatabaseFreeAtMessage, EveryMessageComesAfterTheTransactionHasEnded) {
    // Builds a trigger that aborts each statement of the given kind on the table, forcing the
    // operation down its failure path; refuse("keyword", "DELETE") makes every delete from keyword
    // raise 'refused'.
    const auto refuse = [](const std::string& table, const std::string& when) {
        return "CREATE TRIGGER refuse BEFORE " + when + " ON " + table +
               " BEGIN SELECT RAISE(ABORT,'refused'); END";
    };
    struct Case {
        std::string name;
        std::string setUp;  // SQL run first, "" for none
        std::function<void(const std::string&, UserNotifier&)> operation;
        std::vector<std::string> expected;
    };
    // Each case lists the exact messages expected, in order; where an operation shows several, the
    // probe checks that the lock was gone before each one.
    const Case cases[] = {
        {"natural add fails",
         refuse("seokeyword", "INSERT"),
         [](auto& db, auto& n) { addNaturalKeywords(db, {"x"}, n); },
         {"添加失败"}},
        {"natural add partly skipped",
         "",
         [](auto& db, auto& n) {
             // 'n' already exists from SetUp, so one item is skipped and 'y' is added, which gives
             // the partial-success message instead of a failure.
             addNaturalKeywords(db, {"n", "y"}, n);
         },
         {"您添加的内容包含已有的或重复的项，其余项已添加完毕"}},
        {"paid add fails",
         refuse("keyword", "INSERT"),
         [](auto& db, auto& n) {
             addPaidKeywords(db, {{"x", "u", "p"}}, n);
         },
         {"添加失败"}},
        {"paid add done",
         "",
         [](auto& db, auto& n) {
             addPaidKeywords(db, {{"x", "u2", "p2"}}, n);
         },
         {"添加完毕"}},
        {"natural delete fails",
         refuse("seokeyword", "DELETE"),
         [](auto& db, auto& n) {
             // Id 1 and 'n' match the seeded natural keyword, so the delete reaches the table and
             // the trigger refuses it.
             deleteNaturalKeywords(db, {{1, "n"}}, n);
         },
         {"删除关键词失败！"}},
        {"paid delete fails",
         refuse("keyword", "DELETE"),
         [](auto& db, auto& n) {
             deletePaidKeywords(db, {{1, "k", "u", "p"}}, n);
         },
         {"删除关键词失败！"}},
        {"unit delete fails",
         refuse("unit", "DELETE"),
         [](auto& db, auto& n) { deleteUnit(db, 1, n); },
         {"删除失败！"}},
        {"plan delete fails",
         refuse("plan", "DELETE"),
         [](auto& db, auto& n) { deletePlan(db, 1, n); },
         {"删除失败！"}},
        {"tree unreadable",
         "DROP TABLE unit",
         [](auto& db, auto& n) { loadTree(db, n); },
         {"连接单元数据失败，账户树未能读取成功！"}},
        {"site refusals",
         "",
         [](auto& db, auto& n) {
             // Blank, malformed, already stored, and a modification to an address already stored:
             // each is refused with its own message, four in all.
             AddSite(db, " ", n);
             AddSite(db, "oops", n);
             AddSite(db, "a.com", n);
             // The expected message names b.com without the scheme, so the duplicate check
             // compares the address after the scheme is removed.
             ModifySite(db, "a.com", "http://b.com", n);
         },
         {"网址为空，请输入正确的网址！", "您输入的 【 oops 】 不是正确的网址 ！",
          "您输入的 【 a.com 】 已经存在表中 ！", "您输入的 【 b.com 】 已经存在表中 ！"}},
        {"site save fails",
         refuse("website", "INSERT"),
         [](auto& db, auto& n) {
             // Removing a.com also reports the save failure while only inserts into website are
             // refused.
             AddSite(db, "c.com", n);
             RemoveSite(db, "a.com", n);
         },
         {"网址设置失败，请重试！", "网址设置失败，请重试！"}},
        {"site added", "", [](auto& db, auto& n) { AddSite(db, "c.com", n); }, {"添加成功！"}},
    };
    // TearDown then SetUp rebuild the database for every case, so triggers and dropped tables from
    // one case never reach the next.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        if (!c.setUp.empty()) exec(c.setUp);
        LockProbeNotifier notifier(dbPath());
        // Operations receive the path, not a connection, and open their own; the probe inside
        // showMessage checks that none of them still holds a lock at that moment.
        c.operation(dbPath(), notifier);
        EXPECT_EQ(notifier.messages, c.expected);
        EXPECT_TRUE(notifier.shownWhileLocked.empty())
            << "shown under the lock: " << notifier.shownWhileLocked.front();
    }
}

// Holds the write lock from another connection, as a second copy of the program adding
// keywords would, until released or for at most `longest`.
class LockHolder {
  public:
    // The thread opens its own connection, begins an immediate transaction and may run
    // uncommittedSql inside it. It then waits for release() or `longest` before committing. The
    // constructor returns only after the thread has reported Locked or Failed, so locked() is
    // accurate at once.
    LockHolder(const std::string& dbPath, std::chrono::milliseconds longest,
               const std::string& uncommittedSql = "") {
        // Captures by copy so the thread keeps its own path, SQL and timeout after the constructor
        // returns.
        m_thread = std::thread([=, this] {
            sqlite3* db = nullptr;
            sqlite3_open(dbPath.c_str(), &db);
            // Locked only if the transaction began and the optional statement succeeded; the
            // statement's effect stays invisible to other connections until the commit below.
            const bool locked =
                sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) == SQLITE_OK &&
                (uncommittedSql.empty() ||
                 sqlite3_exec(db, uncommittedSql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK);
            std::unique_lock guard(m_mutex);
            m_state = locked ? State::Locked : State::Failed;
            m_changed.notify_all();
            // If release() ran before this wait, the state is already Released and the predicate
            // returns at once, so the notification cannot be missed.
            m_changed.wait_for(guard, longest, [this] { return m_state == State::Released; });
            // Unlocked before committing so release() and locked() on the test thread are not held
            // up by the database work.
            guard.unlock();
            // Commits rather than rolls back, so any uncommittedSql row is stored when the lock
            // ends, as another process's write would be.
            sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
            sqlite3_close(db);
        });
        std::unique_lock guard(m_mutex);
        m_changed.wait(guard, [this] { return m_state != State::Starting; });
    }
    // Releasing before join keeps the destructor from waiting out the whole `longest` period.
    ~LockHolder() {
        release();
        m_thread.join();
    }
    bool locked() {
        std::lock_guard guard(m_mutex);
        return m_state == State::Locked;
    }
    void release() {
        std::lock_guard guard(m_mutex);
        m_state = State::Released;
        m_changed.notify_all();
    }

  private:
    // Starting lasts until the thread's first report; Released also ends the thread's wait.
    enum class State { Starting, Locked, Failed, Released };
    std::mutex m_mutex;
    std::condition_variable m_changed;
    State m_state = State::Starting;  // guarded by m_mutex
    std::thread m_thread;
};

TEST_F(DatabaseFreeAtMessage, BusyDatabaseNeverDelaysASiteRefusal) {
    // The holder writes nothing, so reads still go through, and refusals that need a read, such as
    // the duplicate b.com, can answer without the write lock.
    LockHolder holder(dbPath(), 5s);
    ASSERT_TRUE(holder.locked());
    testing::RecordingNotifier notifier;
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(AddSite(dbPath(), "", notifier), SiteEditStatus::Refused);
    EXPECT_EQ(AddSite(dbPath(), "not an address", notifier), SiteEditStatus::Refused);
    EXPECT_EQ(AddSite(dbPath(), "http://b.com", notifier), SiteEditStatus::Refused);
    // Two modifications refused: one to an address already stored, one to a blank replacement.
    EXPECT_EQ(ModifySite(dbPath(), "2", "a.com", notifier), SiteEditStatus::Refused);
    EXPECT_EQ(ModifySite(dbPath(), "1", "\t", notifier), SiteEditStatus::Refused);
    // Measured before release(), so only time spent while the lock was held counts against the 2 s
    // bound.
    const auto took = std::chrono::steady_clock::now() - started;
    holder.release();
    EXPECT_LT(took, 2s);
    EXPECT_EQ(notifier.messages.size(), 5u);
    // Still only the two seeded addresses: no refused call wrote anything.
    EXPECT_EQ(rows("SELECT url FROM website ORDER BY urlid"),
              (std::vector<std::vector<std::string>>{{"a.com"}, {"b.com"}}));
}

// Another process stores the same address while this one waits for the lock: the check is made
// again under the lock, so the address is stored once and the refusal still waits for nothing.
TEST_F(DatabaseFreeAtMessage, SiteStoredMeanwhileByAnotherProcessIsRefusedUnderTheLock) {
    std::optional<SiteEditStatus> status;
    LockProbeNotifier notifier(dbPath());
    {
        // The holder's c.com row stays uncommitted, so AddSite must wait for the lock, after which
        // a check repeated under the lock finds the row.
        LockHolder holder(dbPath(), 300ms,
                          "INSERT INTO website (urlid,url,selected) VALUES (2,'c.com',1)");
        ASSERT_TRUE(holder.locked());
        // Nothing releases the holder before this call returns, so AddSite gets the lock only when
        // the 300 ms wait ends and the holder commits c.com.
        status = AddSite(dbPath(), "c.com", notifier);
    }
    EXPECT_EQ(status, SiteEditStatus::Refused);
    EXPECT_EQ(notifier.messages, std::vector<std::string>{"您输入的 【 c.com 】 已经存在表中 ！"});
    EXPECT_TRUE(notifier.shownWhileLocked.empty());
    // c.com appears once: the holder's row, with no second copy from AddSite.
    EXPECT_EQ(column("SELECT url FROM website ORDER BY urlid"),
              (std::vector<std::string>{"a.com", "b.com", "c.com"}));
}

}  // namespace
}  // namespace velquist
