#include "server/service_store.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <mutex>

#include "core/database.h"
#include "core/paths.h"
#include "core/text.h"
#include "core/unique_fd.h"
#include "server/store_support.h"
#include "services/envelope.h"

namespace velquist::service {

namespace {

// A request waits this long for a writer in another process (the store's own writers take
// turns before they reach SQLite); a client's own time limit is longer.
constexpr int kBusyTimeoutMs = 10000;

// Idle connections kept open: one for each of the service's 16 handler threads and a few more;
// beyond that, a burst's extra connections are closed when their operation ends.
constexpr std::size_t kIdleConnectionsKept = 20;

constexpr const char* kSchema =
    "CREATE TABLE IF NOT EXISTS account("
    " name TEXT PRIMARY KEY NOT NULL, salt TEXT NOT NULL, sealed TEXT NOT NULL,"
    " truename TEXT NOT NULL DEFAULT '', comname TEXT NOT NULL DEFAULT '',"
    " score TEXT NOT NULL DEFAULT '0', jointime TEXT NOT NULL DEFAULT '',"
    " levelname TEXT NOT NULL DEFAULT '');"
    "CREATE TABLE IF NOT EXISTS seen_time("
    " scope TEXT NOT NULL, name TEXT NOT NULL, timehash TEXT NOT NULL, seen TEXT NOT NULL,"
    " PRIMARY KEY(scope, name, timehash)) WITHOUT ROWID;"
    "CREATE TABLE IF NOT EXISTS feedback("
    " id INTEGER PRIMARY KEY AUTOINCREMENT, received TEXT NOT NULL, address TEXT NOT NULL,"
    " machine TEXT NOT NULL, appversion TEXT NOT NULL, contact TEXT NOT NULL,"
    " content TEXT NOT NULL, cpu TEXT NOT NULL, memory TEXT NOT NULL, os TEXT NOT NULL);"
    "CREATE TABLE IF NOT EXISTS usage("
    " id INTEGER PRIMARY KEY AUTOINCREMENT, kind TEXT NOT NULL, received TEXT NOT NULL,"
    " address TEXT NOT NULL, machine TEXT NOT NULL, os TEXT NOT NULL,"
    " ranklogid TEXT NOT NULL, accinfo TEXT NOT NULL, login_id INTEGER NOT NULL DEFAULT 0);"
    // The oldest time hashes are found without a scan; so is an address's feedback of a day.
    "CREATE INDEX IF NOT EXISTS seen_time_by_seen ON seen_time(seen);"
    "CREATE INDEX IF NOT EXISTS feedback_by_address ON feedback(address, received);";

// Time hashes forgotten at most with each claim: enough to clear a backlog soon, few enough to
// keep a claim quick.
constexpr int kTimeHashesPrunedPerClaim = 64;

// A connection set up the same way for every operation: a bounded wait for writers of other
// processes, and commits that reach the disk before the answer leaves.
std::optional<DbConnection> Connect(const std::string& path) {
    DbConnection db;
    if (!db.open(path)) return std::nullopt;
    sqlite3_busy_timeout(db.handle(), kBusyTimeoutMs);
    if (db.execute("PRAGMA synchronous=FULL") != kSqliteOk) return std::nullopt;
    return db;
}

std::size_t CharacterCount(const std::string& text) {
    std::size_t count = 0;
    for (const char c : text)
        if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++count;
    return count;
}

bool HasControlCharacters(const std::string& text) {
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7F) return true;
    }
    return false;
}

std::int64_t LastInsertId(DbConnection& db) { return sqlite3_last_insert_rowid(db.handle()); }

std::int64_t ColumnInt64(const DbStatement& statement, int column) {
    const std::string_view text = statement.columnView(column);
    std::int64_t value = 0;
    std::from_chars(text.data(), text.data() + text.size(), value);
    return value;
}

}  // namespace

// What the copies of one opened store share: the connections kept open between operations, the
// turn every write transaction takes, and the time-hash claims waiting for the next commit.
struct ServiceStore::Engine {
    explicit Engine(std::string databasePath) : path(std::move(databasePath)) {}

    // A kept connection lent to one operation and given back when the operation ends, so the
    // schema is read once per connection rather than once per request.
    class Lease {
      public:
        explicit Lease(Engine& engine) : m_engine(engine) {
            {
                const std::lock_guard lock(m_engine.idleMutex);
                if (!m_engine.idle.empty()) {
                    m_db = std::move(m_engine.idle.back());
                    m_engine.idle.pop_back();
                }
            }
            if (!m_db.isOpen()) {
                if (auto fresh = Connect(m_engine.path)) m_db = std::move(*fresh);
            }
        }
        ~Lease() {
            // One left inside a transaction would keep its lock or its old snapshot: it is
            // closed instead.
            if (!m_db.isOpen() || sqlite3_get_autocommit(m_db.handle()) == 0) return;
            const std::lock_guard lock(m_engine.idleMutex);
            if (m_engine.idle.size() < kIdleConnectionsKept)
                m_engine.idle.push_back(std::move(m_db));
        }
        Lease(const Lease&) = delete;
        Lease& operator=(const Lease&) = delete;

        explicit operator bool() const { return m_db.isOpen(); }
        DbConnection& operator*() { return m_db; }
        DbConnection* operator->() { return &m_db; }

      private:
        Engine& m_engine;
        DbConnection m_db;
    };

    struct PendingClaim {
        const std::string& scope;
        const std::string& name;
        const std::string& token;
        Claim answer = Claim::Failed;
        bool answered = false;  // guarded by claimMutex
    };

    const std::string path;

    std::mutex idleMutex;
    std::vector<DbConnection> idle;  // guarded by idleMutex

    // Held through every write transaction of the store: its own writers wait here, and SQLite's
    // busy handler only ever waits for another process (an `account add` on the same file).
    std::mutex writeTurn;

    std::mutex claimMutex;
    std::condition_variable claimsAnswered;
    std::vector<PendingClaim*> queuedClaims;  // guarded by claimMutex
    bool committingClaims = false;            // guarded by claimMutex

    // Inserts the batch's claims in one transaction and, once it is committed, sets their
    // answers; on any failure they keep Failed.
    void commitClaims(const std::vector<PendingClaim*>& batch, std::chrono::seconds timeHashLife);
};

void ServiceStore::Engine::commitClaims(const std::vector<PendingClaim*>& batch,
                                        std::chrono::seconds timeHashLife) {
    std::vector<Claim> answers;
    answers.reserve(batch.size());
    {
        const std::lock_guard turn(writeTurn);
        Lease db(*this);
        if (!db) return;
        WriteTransaction transaction(*db);
        if (!transaction.begun()) return;
        {
            // A prune that fails leaves its rows to the next claims.
            DbStatement prune(*db,
                              "DELETE FROM seen_time WHERE (scope,name,timehash) IN (SELECT scope,"
                              "name,timehash FROM seen_time WHERE seen<? ORDER BY seen LIMIT ?)");
            prune.bindText(1, FormatLocalTime(std::time(nullptr) - timeHashLife.count()));
            prune.bindInt(2, kTimeHashesPrunedPerClaim * static_cast<int>(batch.size()));
            prune.step();
        }
        const std::string seen = LocalTimeText();
        DbStatement insert(*db, "INSERT INTO seen_time(scope,name,timehash,seen) VALUES(?,?,?,?)");
        for (const PendingClaim* claim : batch) {
            insert.bindText(1, claim->scope);
            insert.bindText(2, claim->name);
            insert.bindText(3, claim->token);
            insert.bindText(4, seen);
            const int rc = insert.step();
            insert.reset();
            // A key taken earlier, by another process or by an earlier claim of this batch.
            if ((rc & 0xFF) == kSqliteConstraint) {
                answers.push_back(Claim::Replayed);
                continue;
            }
            // Any other failure rolls the batch back: none of its claims was answered yet.
            if (!StepSucceeded(rc)) return;
            answers.push_back(Claim::Fresh);
        }
        insert.finish();
        if (!transaction.commit()) return;
    }
    for (std::size_t i = 0; i < batch.size(); ++i) batch[i]->answer = answers[i];
}

AccountTextProblem CheckAccountName(const std::string& name) {
    if (name.empty()) return AccountTextProblem::Empty;
    if (!IsValidUtf8(name) || HasControlCharacters(name)) return AccountTextProblem::NotText;
    if (TrimWhitespace(name) != name) return AccountTextProblem::EdgeBlanks;
    if (CharacterCount(name) > 64) return AccountTextProblem::TooLong;
    return AccountTextProblem::None;
}

AccountTextProblem CheckPassword(const std::string& password) {
    if (password.empty()) return AccountTextProblem::Empty;
    if (!IsValidUtf8(password) || HasControlCharacters(password))
        return AccountTextProblem::NotText;
    if (CharacterCount(password) < 6) return AccountTextProblem::TooShort;
    if (CharacterCount(password) > 64) return AccountTextProblem::TooLong;
    return AccountTextProblem::None;
}

std::optional<ServiceStore> ServiceStore::Open(const std::string& dataFolder, std::string& error) {
    if (!EnsureFolder(dataFolder)) {
        error = "cannot create the data folder " + dataFolder;
        return std::nullopt;
    }
    auto vault = PasswordVault::OpenKeyFile(dataFolder + "/service.key", error);
    if (!vault) return std::nullopt;
    const std::string path = dataFolder + "/service.db";
    if (!KeepDatabaseFilesPrivate(path, &error)) return std::nullopt;
    auto db = Connect(path);
    if (!db) {
        error = "cannot open " + path;
        return std::nullopt;
    }
    // WAL is a property of the file: set once, every later connection finds it.
    {
        DbStatement mode(*db, "PRAGMA journal_mode=WAL");
        if (mode.step() != kSqliteRow || mode.columnText(0) != "wal") {
            error = "cannot switch " + path + " to WAL mode: " + db->errorMessage();
            return std::nullopt;
        }
    }
    if (db->execute(kSchema) != kSqliteOk) {
        error = "cannot create the tables of " + path + ": " + db->errorMessage();
        return std::nullopt;
    }
    auto engine = std::make_shared<Engine>(path);
    engine->idle.push_back(std::move(*db));
    return ServiceStore(path, std::move(*vault), std::move(engine));
}

ServiceStore::Write ServiceStore::addAccount(const std::string& name, const std::string& password,
                                             AccountProfile profile) {
    if (CheckAccountName(name) != AccountTextProblem::None ||
        CheckPassword(password) != AccountTextProblem::None)
        return Write::Refused;
    const auto sealed = m_vault.seal(name, Md5HexUpper(password));
    if (!sealed) return Write::Failed;
    const std::lock_guard turn(m_engine->writeTurn);
    Engine::Lease db(*m_engine);
    if (!db) return Write::Failed;
    if (profile.joinTime.empty()) profile.joinTime = LocalTimeText();
    DbStatement insert(*db,
                       "INSERT INTO account(name,salt,sealed,truename,comname,score,jointime,"
                       "levelname) VALUES(?,?,?,?,?,?,?,?)");
    insert.bindText(1, name);
    insert.bindText(2, sealed->salt);
    insert.bindText(3, sealed->sealed);
    insert.bindText(4, profile.trueName);
    insert.bindText(5, profile.companyName);
    insert.bindText(6, profile.score);
    insert.bindText(7, profile.joinTime);
    insert.bindText(8, profile.levelName);
    const int rc = insert.step();
    if (StepSucceeded(rc)) return Write::Done;
    return (rc & 0xFF) == kSqliteConstraint ? Write::Exists : Write::Failed;
}

ServiceStore::Write ServiceStore::setPassword(const std::string& name,
                                              const std::string& password) {
    if (CheckPassword(password) != AccountTextProblem::None) return Write::Refused;
    const auto sealed = m_vault.seal(name, Md5HexUpper(password));
    if (!sealed) return Write::Failed;
    const std::lock_guard turn(m_engine->writeTurn);
    Engine::Lease db(*m_engine);
    if (!db) return Write::Failed;
    DbStatement update(*db, "UPDATE account SET salt=?, sealed=? WHERE name=?");
    update.bindText(1, sealed->salt);
    update.bindText(2, sealed->sealed);
    update.bindText(3, name);
    if (!StepSucceeded(update.step())) return Write::Failed;
    return sqlite3_changes(db->handle()) > 0 ? Write::Done : Write::Missing;
}

std::optional<ServiceAccount> ServiceStore::findAccount(const std::string& name) const {
    Engine::Lease db(*m_engine);
    if (!db) return std::nullopt;
    DbStatement select(*db,
                       "SELECT salt,sealed,truename,comname,score,jointime,levelname "
                       "FROM account WHERE name=?");
    select.bindText(1, name);
    if (select.step() != kSqliteRow) return std::nullopt;
    const auto hash = m_vault.unseal(name, {select.columnText(0), select.columnText(1)});
    if (!hash) return std::nullopt;
    return ServiceAccount{
        name, *hash,
        AccountProfile{select.columnText(2), select.columnText(3), select.columnText(4),
                       select.columnText(5), select.columnText(6)}};
}

std::vector<ServiceAccount> ServiceStore::listAccounts() const {
    std::vector<ServiceAccount> accounts;
    Engine::Lease db(*m_engine);
    if (!db) return accounts;
    DbStatement select(*db,
                       "SELECT name,truename,comname,score,jointime,levelname FROM account "
                       "ORDER BY rowid");
    while (select.step() == kSqliteRow) {
        accounts.push_back(
            {select.columnText(0), "",
             AccountProfile{select.columnText(1), select.columnText(2), select.columnText(3),
                            select.columnText(4), select.columnText(5)}});
    }
    return accounts;
}

ServiceStore::Claim ServiceStore::claimTimeHash(const std::string& scope, const std::string& name,
                                                const std::string& token) {
    // Group commit: a claim queues; whichever waiting claim finds no commit running takes the
    // whole queue and commits it in one transaction, with one sync for all of them. Every claim
    // is answered only once the commit that holds it is on disk.
    Engine& engine = *m_engine;
    Engine::PendingClaim mine{scope, name, token};
    std::unique_lock lock(engine.claimMutex);
    engine.queuedClaims.push_back(&mine);
    while (!mine.answered) {
        if (engine.committingClaims) {
            engine.claimsAnswered.wait(lock);
            continue;
        }
        engine.committingClaims = true;
        std::vector<Engine::PendingClaim*> batch;
        batch.swap(engine.queuedClaims);
        lock.unlock();
        // Whatever happens in the commit, its claims are answered and the next batch may go.
        struct Release {
            std::unique_lock<std::mutex>& lock;
            Engine& engine;
            std::vector<Engine::PendingClaim*>& batch;
            ~Release() {
                lock.lock();
                for (Engine::PendingClaim* claim : batch) claim->answered = true;
                engine.committingClaims = false;
                engine.claimsAnswered.notify_all();
            }
        } release{lock, engine, batch};
        engine.commitClaims(batch, m_timeHashLife);
    }
    return mine.answer;
}

namespace {

// Feedback from `address` stored since the start of this local day.
int FeedbackToday(DbConnection& db, const std::string& address) {
    DbStatement count(db, "SELECT count(*) FROM feedback WHERE address=? AND received>=?");
    count.bindText(1, address);
    count.bindText(2, LocalTimeText().substr(0, 10));  // "%Y-%m-%d" sorts before that day's times
    return ReadSingleInt(count);
}

}  // namespace

int ServiceStore::feedbackToday(const std::string& address) const {
    Engine::Lease db(*m_engine);
    return db ? FeedbackToday(*db, address) : 0;
}

ServiceStore::Feedback ServiceStore::addFeedback(const FeedbackRecord& record, int dailyLimit) {
    const std::lock_guard turn(m_engine->writeTurn);
    Engine::Lease db(*m_engine);
    if (!db) return Feedback::Failed;
    WriteTransaction transaction(*db);
    if (!transaction.begun()) return Feedback::Failed;
    if (dailyLimit > 0 && FeedbackToday(*db, record.address) >= dailyLimit)
        return Feedback::OverLimit;
    {
        DbStatement insert(*db,
                           "INSERT INTO feedback(received,address,machine,appversion,contact,"
                           "content,cpu,memory,os) VALUES(?,?,?,?,?,?,?,?,?)");
        insert.bindText(1, LocalTimeText());
        insert.bindText(2, record.address);
        insert.bindText(3, record.machine);
        insert.bindText(4, record.appVersion);
        insert.bindText(5, record.contact);
        insert.bindText(6, record.content);
        insert.bindText(7, record.cpu);
        insert.bindText(8, record.memory);
        insert.bindText(9, record.os);
        if (!StepSucceeded(insert.step())) return Feedback::Failed;
    }
    return transaction.commit() ? Feedback::Stored : Feedback::Failed;
}

std::vector<FeedbackRecord> ServiceStore::listFeedback() const {
    std::vector<FeedbackRecord> records;
    Engine::Lease db(*m_engine);
    if (!db) return records;
    DbStatement select(*db,
                       "SELECT id,received,address,machine,appversion,contact,content,cpu,memory,"
                       "os FROM feedback ORDER BY id");
    while (select.step() == kSqliteRow) {
        FeedbackRecord record;
        record.id = ColumnInt64(select, 0);
        record.received = select.columnText(1);
        record.address = select.columnText(2);
        record.machine = select.columnText(3);
        record.appVersion = select.columnText(4);
        record.contact = select.columnText(5);
        record.content = select.columnText(6);
        record.cpu = select.columnText(7);
        record.memory = select.columnText(8);
        record.os = select.columnText(9);
        records.push_back(std::move(record));
    }
    return records;
}

std::optional<UsageRecord> ServiceStore::addLoginReport(const std::string& address,
                                                        const std::string& machine,
                                                        const std::string& os) {
    auto made = NewLoginRecord(address, machine, os);
    if (!made) return std::nullopt;
    UsageRecord& record = *made;
    const std::lock_guard turn(m_engine->writeTurn);
    Engine::Lease db(*m_engine);
    if (!db) return std::nullopt;
    WriteTransaction transaction(*db);
    if (!transaction.begun()) return std::nullopt;
    {
        DbStatement insert(*db,
                           "INSERT INTO usage(kind,received,address,machine,os,ranklogid,accinfo)"
                           " VALUES('login',?,?,?,?,'',?)");
        insert.bindText(1, record.received);
        insert.bindText(2, address);
        insert.bindText(3, machine);
        insert.bindText(4, os);
        insert.bindText(5, record.accinfo);
        if (!StepSucceeded(insert.step())) return std::nullopt;
    }
    record.id = LastInsertId(*db);
    record.ranklogid = std::to_string(record.id);
    DbStatement update(*db, "UPDATE usage SET ranklogid=? WHERE id=?");
    update.bindText(1, record.ranklogid);
    update.bindText(2, record.ranklogid);
    if (!StepSucceeded(update.step()) || !transaction.commit()) return std::nullopt;
    return record;
}

std::optional<UsageRecord> ServiceStore::addExitReport(const std::string& address,
                                                       const std::string& os,
                                                       const std::string& ranklogid,
                                                       const std::string& accinfo) {
    const std::lock_guard turn(m_engine->writeTurn);
    Engine::Lease db(*m_engine);
    if (!db) return std::nullopt;
    UsageRecord record = NewExitRecord(address, os, ranklogid, accinfo);
    WriteTransaction transaction(*db);
    if (!transaction.begun()) return std::nullopt;
    // Only the pair from the start-up answer ties an exit to it: ids alone are easy to guess.
    if (const auto loginId = ParseReportId(ranklogid); loginId && !accinfo.empty()) {
        DbStatement find(*db,
                         "SELECT machine FROM usage WHERE id=? AND kind='login' AND accinfo=?");
        find.bindText(1, ranklogid);
        find.bindText(2, accinfo);
        if (find.step() == kSqliteRow) {
            record.loginId = *loginId;
            record.machine = find.columnText(0);
        }
    }
    {
        DbStatement insert(*db,
                           "INSERT INTO usage(kind,received,address,machine,os,ranklogid,accinfo,"
                           "login_id) VALUES('exit',?,?,?,?,?,?,?)");
        insert.bindText(1, record.received);
        insert.bindText(2, address);
        insert.bindText(3, record.machine);
        insert.bindText(4, os);
        insert.bindText(5, ranklogid);
        insert.bindText(6, accinfo);
        insert.bindText(7, std::to_string(record.loginId));
        if (!StepSucceeded(insert.step())) return std::nullopt;
    }
    record.id = LastInsertId(*db);
    if (!transaction.commit()) return std::nullopt;
    return record;
}

std::vector<UsageRecord> ServiceStore::listUsage() const {
    std::vector<UsageRecord> records;
    Engine::Lease db(*m_engine);
    if (!db) return records;
    DbStatement select(*db,
                       "SELECT id,kind,received,address,machine,os,ranklogid,accinfo,login_id "
                       "FROM usage ORDER BY id");
    while (select.step() == kSqliteRow) {
        UsageRecord record;
        record.id = ColumnInt64(select, 0);
        record.kind = select.columnText(1);
        record.received = select.columnText(2);
        record.address = select.columnText(3);
        record.machine = select.columnText(4);
        record.os = select.columnText(5);
        record.ranklogid = select.columnText(6);
        record.accinfo = select.columnText(7);
        record.loginId = ColumnInt64(select, 8);
        records.push_back(std::move(record));
    }
    return records;
}

bool ServiceStore::ping() const {
    auto db = Connect(m_databasePath);
    if (!db) return false;
    // A table, not "SELECT 1": a file that lost its tables or cannot be read must fail this.
    DbStatement probe(*db, "SELECT count(*) FROM (SELECT 1 FROM account LIMIT 1)");
    return probe.step() == kSqliteRow;
}

}  // namespace velquist::service
