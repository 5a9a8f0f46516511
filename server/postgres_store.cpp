/*
 * Keeps the service's data in PostgreSQL through libpq, so every process over one database sees
 * the same accounts, seen time hashes, feedback, usage reports, login failures, address
 * allowances, releases and user agents. A ConnectionPool hands out Leases, and each method runs
 * its parameterized statements through Run on one lease. Results are decoded with Text, ByteText
 * or Int64, and the lease's destructor gives the connection back. Open must come first: it loads
 * the password vault, makes the pool and brings the schema up to date under an advisory lock. The
 * login throttle, allowance, release and user agent objects made by the shared* methods hold the
 * same pool through a shared_ptr. Limits that count and then insert do both in one Transaction,
 * under an advisory lock per key.
 */
#include "server/postgres_store.h"

#include <libpq-fe.h>
#include <poll.h>

#include <charconv>
#include <chrono>
#include <ctime>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <mutex>
#include <vector>

#include "core/paths.h"
#include "core/text.h"
#include "server/store_support.h"
#include "services/envelope.h"

namespace velquist::service {

namespace {

// Deleter that closes the libpq session with PQfinish when a Connection goes, including the one
// connect() drops after a failed connect.
struct ConnectionCloser {
    void operator()(PGconn* connection) const { PQfinish(connection); }
};
using Connection = std::unique_ptr<PGconn, ConnectionCloser>;

// Deleter that frees a PGresult with PQclear, so every early return in the methods below frees its
// results.
struct ResultCloser {
    void operator()(PGresult* result) const { PQclear(result); }
};
using Result = std::unique_ptr<PGresult, ResultCloser>;

// Idle connections kept for the next requests; more than this are closed when handed back.
constexpr std::size_t kIdleConnectionsKept = 16;
// Time hashes forgotten at most with each claim, as in the SQLite store.
constexpr int kTimeHashesPrunedPerClaim = 64;
// Held while the schema is made or brought up to date, so processes starting together do it
// once; any number, the same in every program of this kind.
constexpr const char* kSchemaLockKey = "7291640305";

// In version 1, account.seq gives listAccounts its creation order while name is the key. The
// primary key of seen_time over (scope, name, timehash) is what claimTimeHash's ON CONFLICT relies
// on. seen and received are TEXT in the local time text form, and usage.login_id is 0 for an exit
// tied to no login.
constexpr const char* kSchemaVersion1 =
    "CREATE TABLE account("
    " seq BIGSERIAL NOT NULL UNIQUE, name TEXT PRIMARY KEY NOT NULL, salt TEXT NOT NULL,"
    " sealed TEXT NOT NULL, truename BYTEA NOT NULL, comname BYTEA NOT NULL,"
    " score BYTEA NOT NULL, jointime BYTEA NOT NULL, levelname BYTEA NOT NULL);"
    "CREATE TABLE seen_time("
    " scope TEXT NOT NULL, name BYTEA NOT NULL, timehash BYTEA NOT NULL, seen TEXT NOT NULL,"
    " PRIMARY KEY(scope, name, timehash));"
    "CREATE TABLE feedback("
    " id BIGSERIAL PRIMARY KEY, received TEXT NOT NULL, address TEXT NOT NULL,"
    " machine BYTEA NOT NULL, appversion BYTEA NOT NULL, contact BYTEA NOT NULL,"
    " content BYTEA NOT NULL, cpu BYTEA NOT NULL, memory BYTEA NOT NULL, os BYTEA NOT NULL);"
    "CREATE TABLE usage("
    " id BIGSERIAL PRIMARY KEY, kind TEXT NOT NULL, received TEXT NOT NULL,"
    " address TEXT NOT NULL, machine BYTEA NOT NULL, os BYTEA NOT NULL,"
    " ranklogid BYTEA NOT NULL, accinfo BYTEA NOT NULL, login_id BIGINT NOT NULL DEFAULT 0);"
    "CREATE INDEX seen_time_by_seen ON seen_time(seen);"
    "CREATE INDEX feedback_by_address ON feedback(address, received);";

// The per-address limits, shared by every process over the database.
constexpr const char* kSchemaVersion2 =
    "CREATE TABLE login_failure("
    " address TEXT PRIMARY KEY NOT NULL, failures INTEGER NOT NULL,"
    " last_failure TIMESTAMPTZ NOT NULL);"
    "CREATE INDEX login_failure_by_time ON login_failure(last_failure);"
    "CREATE TABLE address_allowance("
    " id BIGSERIAL PRIMARY KEY, kind TEXT NOT NULL, address TEXT NOT NULL,"
    " taken TIMESTAMPTZ NOT NULL);"
    "CREATE INDEX address_allowance_by_address ON address_allowance(kind, address, taken);"
    "CREATE INDEX address_allowance_by_time ON address_allowance(taken);";

// The published releases, their packages with them, so every process serves the same bytes.
constexpr const char* kSchemaVersion3 =
    "CREATE TABLE update_release("
    " version TEXT PRIMARY KEY NOT NULL, appname TEXT NOT NULL, file TEXT NOT NULL,"
    " size BIGINT NOT NULL, published TEXT NOT NULL, signature TEXT NOT NULL DEFAULT '',"
    " package BYTEA NOT NULL);";

// User agents browsers hand over for clients to fetch, through any process.
constexpr const char* kSchemaVersion4 =
    "CREATE TABLE user_agent("
    " guid TEXT PRIMARY KEY NOT NULL, user_agent BYTEA NOT NULL, headers BYTEA NOT NULL,"
    " recorded TIMESTAMPTZ NOT NULL);"
    "CREATE INDEX user_agent_by_time ON user_agent(recorded);";

// Each version's statements, applied in order to bring a database from the version before.
constexpr const char* kSchemaSteps[] = {kSchemaVersion1, kSchemaVersion2, kSchemaVersion3,
                                        kSchemaVersion4};
// The step list and PostgresStore::kSchemaVersion must agree: a new version needs both a new
// string here and a higher constant, or this does not compile.
static_assert(std::size(kSchemaSteps) == PostgresStore::kSchemaVersion);

// Rows of addresses quiet for longer than their window, deleted at most with each write of a
// limit: the tables stay as large as the window's traffic.
constexpr const char* kForgottenPerWrite = "16";

// Statements without rows and queries both count as success; any other status is failure, so
// callers check this before reading rows.
bool Succeeded(const Result& result) {
    const auto status = PQresultStatus(result.get());
    return status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK;
}

bool IsUniqueViolation(const Result& result) {
    // A result with no SQLSTATE is never taken as a violation; the code compared is the one
    // PostgreSQL reports for a duplicate unique key, which addAccount turns into Write::Exists.
    const char* state = PQresultErrorField(result.get(), PG_DIAG_SQLSTATE);
    return state && std::string_view(state) == "23505";
}

// libpq's messages end in a newline; trailing newlines and spaces are trimmed so the text reads
// well after a prefix such as "cannot connect to the database: ".
std::string ErrorOf(PGconn* connection) {
    std::string text = PQerrorMessage(connection);
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    return text;
}

// Runs `sql` with `values` as its text parameters $1, $2, …
// A statement's parameter: text, or bytes for a BYTEA column, sent as they are.
struct Value {
    // Implicit, so a string or literal in Run's braced list becomes a text parameter without
    // naming the type.
    Value(std::string text) : data(std::move(text)) {}  // NOLINT: text is the usual case
    Value(const char* text) : data(text) {}             // NOLINT
    // Sent with its exact size, which matters for binary values that may hold NUL bytes.
    std::string data;
    // True sends the data in binary format, which a BYTEA column stores byte for byte; false sends
    // text for the server to parse into the column's type.
    bool bytes = false;
};

// Texts that come from clients or operators are kept as bytes (BYTEA): the SQLite store keeps
// whatever bytes it was given, and so does this one, where a TEXT column would refuse bytes
// that are not UTF-8 and the NUL character.
Value Bytes(std::string data) {
    Value value(std::move(data));
    value.bytes = true;
    return value;
}

// Sends sql through PQexecParams with each Value as $1, $2, … in order, leaving the server to
// infer their types. The pointers point into the Values of the initializer list, which live until
// the call returns. Results are always asked for as text, so BYTEA columns come back hex-escaped
// and must be read with ByteText. It takes a single statement; several statements in one string go
// through PQexec instead.
Result Run(PGconn* connection, const char* sql, std::initializer_list<Value> values = {}) {
    std::vector<const char*> pointers;
    std::vector<int> lengths;
    std::vector<int> formats;
    for (const Value& value : values) {
        pointers.push_back(value.data.c_str());
        // libpq reads the lengths only for binary values; text values are read up to their NUL.
        lengths.push_back(static_cast<int>(value.data.size()));
        formats.push_back(value.bytes ? 1 : 0);
    }
    return Result(PQexecParams(connection, sql, static_cast<int>(pointers.size()), nullptr,
                               pointers.data(), lengths.data(), formats.data(), 0));
}

// Copies the field by its length rather than stopping at a NUL; it is for TEXT columns and text
// numbers, not BYTEA.
std::string Text(const Result& result, int row, int column) {
    return std::string(PQgetvalue(result.get(), row, column),
                       PQgetlength(result.get(), row, column));
}

// A BYTEA column, which a text result gives as "\\x" and two hex digits a byte.
std::string ByteText(const Result& result, int row, int column) {
    // Example: the field \x41ff decodes to the byte 'A' and the byte 0xff. A field that does not
    // start with \x gives an empty string.
    const std::string_view hex(PQgetvalue(result.get(), row, column),
                               PQgetlength(result.get(), row, column));
    std::string bytes;
    if (hex.size() < 2 || hex.substr(0, 2) != "\\x") return bytes;
    // Digits give 0–9; a letter is lowered by OR 0x20, so 'F' and 'f' both give 15.
    const auto digit = [](char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; };
    for (std::size_t i = 2; i + 1 < hex.size(); i += 2)
        bytes.push_back(static_cast<char>(digit(hex[i]) << 4 | digit(hex[i + 1])));
    return bytes;
}

// Parses a decimal count or id; text that does not parse leaves the value at 0.
std::int64_t Int64(const Result& result, int row, int column) {
    const char* text = PQgetvalue(result.get(), row, column);
    std::int64_t value = 0;
    std::from_chars(text, text + PQgetlength(result.get(), row, column), value);
    return value;
}

// The changed row count comes as text, e.g. "1" after an INSERT that wrote a row or "0" after ON
// CONFLICT DO NOTHING, so callers compare strings.
std::string ChangedRows(const Result& result) { return PQcmdTuples(result.get()); }

}  // namespace

namespace {

// Polls without waiting (timeout 0). Readable data, a hangup, a negative socket or an error from
// poll all count as input, so take() drops that connection.
bool HasWaitingInput(PGconn* connection) {
    pollfd socket{PQsocket(connection), POLLIN, 0};
    return socket.fd < 0 || ::poll(&socket, 1, 0) != 0;
}

}  // namespace

// Connections to one database, opened as needed and kept for reuse.
class PostgresStore::ConnectionPool {
  public:
    // Only keeps the connection string; no connection opens until the first take().
    explicit ConnectionPool(std::string url) : m_url(std::move(url)) {}

    // A connection of the pool's own, handed back when the lease goes; one that broke is closed
    // then instead.
    class Lease {
      public:
        // The connection may be null when connecting failed; operator bool lets callers test for
        // that before use.
        Lease(ConnectionPool& pool, Connection connection)
            : m_pool(pool), m_connection(std::move(connection)) {}
        // Runs on every exit path of the caller, null connections included; giveBack decides
        // whether the connection is kept.
        ~Lease() { m_pool.giveBack(std::move(m_connection)); }
        // Not copyable, so one connection is never in two leases at once; callers hold each lease
        // as a local for the length of one method.
        Lease(const Lease&) = delete;
        Lease& operator=(const Lease&) = delete;
        PGconn* get() const { return m_connection.get(); }
        explicit operator bool() const { return m_connection != nullptr; }

      private:
        // The pool must outlive the lease; here every lease is a local in a method of an object
        // that holds the pool through a shared_ptr.
        ConnectionPool& m_pool;
        Connection m_connection;
    };

    // Reuses the most recently returned idle connection first and checks each under the mutex.
    // Connecting happens after the lock is released, so a slow server does not hold up other
    // takers. On failure the lease holds null, and error, when given, says why.
    Lease take(std::string* error = nullptr) {
        {
            const std::lock_guard lock(m_mutex);
            while (!m_idle.empty()) {
                // A popped connection that fails the check is destroyed at the end of this
                // iteration, which closes it.
                Connection connection = std::move(m_idle.back());
                m_idle.pop_back();
                // An idle session hears nothing from the server, unless the server ended it (a
                // restart, an operator): then its goodbye or the closed socket is there to read,
                // and the connection is dropped instead of failing a request.
                if (!HasWaitingInput(connection.get())) return Lease(*this, std::move(connection));
            }
        }
        return Lease(*this, connect(error));
    }

  private:
    Connection connect(std::string* error) const {
        // A server that does not answer is given up on in bounded time; the address's own
        // connect_timeout, when it has one, comes later and wins.
        const char* keys[] = {"connect_timeout", "dbname", nullptr};
        const char* values[] = {"10", m_url.c_str(), nullptr};
        // The final 1 makes libpq expand the dbname value as a full connection string or URI, so
        // the host, user and options in m_url all reach the session.
        Connection connection(PQconnectdbParams(keys, values, 1));
        // A null PGconn and a failed connect both end here; returning nullptr destroys the
        // connection, and its deleter calls PQfinish.
        if (!connection || PQstatus(connection.get()) != CONNECTION_OK) {
            if (error) *error = "cannot connect to the database: " + ErrorOf(connection.get());
            return nullptr;
        }
        // The tables' text is UTF-8 whatever the server's default.
        if (PQsetClientEncoding(connection.get(), "UTF8") != 0) return nullptr;
        // The server's notices ("table exists, skipping") are no news to the operator.
        PQsetNoticeProcessor(
            connection.get(), [](void*, const char*) {}, nullptr);
        return connection;
    }

    // Only a healthy connection with no transaction open is kept, since one left inside a
    // transaction would carry its state and advisory locks into the next lease. A dropped
    // connection closes when the parameter goes out of scope.
    void giveBack(Connection connection) {
        if (!connection || PQstatus(connection.get()) != CONNECTION_OK ||
            PQtransactionStatus(connection.get()) != PQTRANS_IDLE)
            return;
        const std::lock_guard lock(m_mutex);
        // At most kIdleConnectionsKept stay idle; extra connections opened in a burst close here
        // instead of lingering.
        if (m_idle.size() < kIdleConnectionsKept) m_idle.push_back(std::move(connection));
    }

    const std::string m_url;
    std::mutex m_mutex;
    std::vector<Connection> m_idle;  // guarded by m_mutex
};

namespace {

// A transaction rolled back unless committed.
class Transaction {
  public:
    // BEGIN is sent in the constructor; when it fails, begun() is false and the destructor sends
    // nothing, so callers check begun() first.
    explicit Transaction(PGconn* connection)
        : m_connection(connection), m_begun(Succeeded(Run(connection, "BEGIN"))) {}
    // Any return before commit() rolls back, which also releases every pg_advisory_xact_lock taken
    // inside, so early returns leave no lock held.
    ~Transaction() {
        if (m_begun && !m_done) Run(m_connection, "ROLLBACK");
    }
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;
    bool begun() const { return m_begun; }
    // Marked done before COMMIT is sent, so the destructor never follows a failed COMMIT with a
    // ROLLBACK; giveBack then drops the connection if it is not idle.
    bool commit() {
        m_done = true;
        return Succeeded(Run(m_connection, "COMMIT"));
    }

  private:
    PGconn* m_connection;
    bool m_begun;
    bool m_done = false;
};

// Makes the tables, or checks they are of a version this program reads.
bool BringSchemaUpToDate(PGconn* connection, std::string& error) {
    // Everything below runs in one transaction. The advisory lock is held until commit or
    // rollback, so a second process starting at the same time waits here and then finds the
    // version the first one wrote.
    Transaction transaction(connection);
    // The lock is taken before CREATE TABLE IF NOT EXISTS, so two processes do not race to create
    // schema_version.
    if (!transaction.begun() ||
        !Succeeded(Run(connection, "SELECT pg_advisory_xact_lock($1)", {kSchemaLockKey})) ||
        !Succeeded(Run(connection,
                       "CREATE TABLE IF NOT EXISTS schema_version(version INTEGER NOT NULL)"))) {
        error = "cannot read the schema version: " + ErrorOf(connection);
        return false;
    }
    // coalesce turns an empty table, as in a new database, into 0, so every step from 1 is
    // applied.
    const Result current = Run(connection, "SELECT coalesce(max(version), 0) FROM schema_version");
    if (!Succeeded(current) || PQntuples(current.get()) != 1) {
        error = "cannot read the schema version: " + ErrorOf(connection);
        return false;
    }
    const std::int64_t version = Int64(current, 0, 0);
    // A newer database is refused rather than used, since its tables may differ from what these
    // statements expect.
    if (version > PostgresStore::kSchemaVersion) {
        error = "the database has schema version " + std::to_string(version) +
                ", made by a newer velquist-service; this one reads up to " +
                std::to_string(PostgresStore::kSchemaVersion);
        return false;
    }
    // Example: a database at version 2 runs kSchemaSteps[2] and then [3], recording 3 and then 4.
    // A failure on either returns early, and the rollback leaves the database at version 2.
    for (std::int64_t next = version + 1; next <= PostgresStore::kSchemaVersion; ++next) {
        // Several statements in one string: only the simple protocol takes them, and they have
        // no parameters.
        const Result made(PQexec(connection, kSchemaSteps[next - 1]));
        if (!Succeeded(made) ||
            !Succeeded(Run(connection, "INSERT INTO schema_version(version) VALUES($1)",
                           {std::to_string(next)}))) {
            error = "cannot bring the tables to schema version " + std::to_string(next) + ": " +
                    ErrorOf(connection);
            return false;
        }
    }
    if (!transaction.commit()) {
        error = "cannot create the tables: " + ErrorOf(connection);
        return false;
    }
    return true;
}

}  // namespace

// Private, and reached only through Open after the schema check, so every store starts with a
// working pool and vault.
PostgresStore::PostgresStore(std::shared_ptr<ConnectionPool> pool, PasswordVault vault)
    : m_pool(std::move(pool)), m_vault(std::move(vault)) {}

PostgresStore::~PostgresStore() = default;

// Steps in order: the data folder, then the vault key in it, then a first connection for the
// schema. The lease is scoped so its connection goes back to the pool before the store is made,
// and stays there idle for the first request. Any failure sets error and returns null.
std::unique_ptr<PostgresStore> PostgresStore::Open(const std::string& dataFolder,
                                                   const std::string& url, std::string& error) {
    if (!EnsureFolder(dataFolder)) {
        error = "cannot create the data folder " + dataFolder;
        return nullptr;
    }
    // Password hashes are sealed and unsealed with the key from this file; OpenKeyFile sets error
    // when it fails.
    auto vault = PasswordVault::OpenKeyFile(dataFolder + "/service.key", error);
    if (!vault) return nullptr;
    auto pool = std::make_shared<ConnectionPool>(url);
    {
        const auto lease = pool->take(&error);
        if (!lease || !BringSchemaUpToDate(lease.get(), error)) return nullptr;
    }
    return std::unique_ptr<PostgresStore>(new PostgresStore(std::move(pool), std::move(*vault)));
}

// Name and password are checked before any connection is taken, so bad input is Refused without
// touching the database. The uppercase MD5 hex of the password is sealed together with the name
// and stored as salt and sealed text, and the profile fields are stored as bytes.
Store::Write PostgresStore::addAccount(const std::string& name, const std::string& password,
                                       AccountProfile profile) {
    if (CheckAccountName(name) != AccountTextProblem::None ||
        CheckPassword(password) != AccountTextProblem::None)
        return Write::Refused;
    const auto sealed = m_vault.seal(name, Md5HexUpper(password));
    const auto lease = m_pool->take();
    if (!sealed || !lease) return Write::Failed;
    // An empty join time is filled with the current local time text.
    if (profile.joinTime.empty()) profile.joinTime = LocalTimeText();
    const Result result = Run(
        lease.get(),
        "INSERT INTO account(name,salt,sealed,truename,comname,score,"
        "jointime,levelname) VALUES($1,$2,$3,$4,$5,$6,$7,$8)",
        {name, sealed->salt, sealed->sealed, Bytes(profile.trueName), Bytes(profile.companyName),
         Bytes(profile.score), Bytes(profile.joinTime), Bytes(profile.levelName)});
    if (Succeeded(result)) return Write::Done;
    // A duplicate name breaks the name key and gives Exists; any other failure, a lost connection
    // included, gives Failed.
    return IsUniqueViolation(result) ? Write::Exists : Write::Failed;
}

// Only the password is checked here; a name not in the table changes no rows and gives Missing.
Store::Write PostgresStore::setPassword(const std::string& name, const std::string& password) {
    if (CheckPassword(password) != AccountTextProblem::None) return Write::Refused;
    const auto sealed = m_vault.seal(name, Md5HexUpper(password));
    const auto lease = m_pool->take();
    if (!sealed || !lease) return Write::Failed;
    const Result result = Run(lease.get(), "UPDATE account SET salt=$1, sealed=$2 WHERE name=$3",
                              {sealed->salt, sealed->sealed, name});
    if (!Succeeded(result)) return Write::Failed;
    // ChangedRows is "1" for an existing name and "0" otherwise, since name is the key.
    return ChangedRows(result) != "0" ? Write::Done : Write::Missing;
}

// Gives nullopt both when the name is absent and when the sealed hash does not unseal with this
// name, so callers cannot tell the two apart.
std::optional<ServiceAccount> PostgresStore::findAccount(const std::string& name) const {
    const auto lease = m_pool->take();
    if (!lease) return std::nullopt;
    const Result row = Run(lease.get(),
                           "SELECT salt,sealed,truename,comname,score,jointime,levelname "
                           "FROM account WHERE name=$1",
                           {name});
    if (!Succeeded(row) || PQntuples(row.get()) != 1) return std::nullopt;
    // salt and sealed are TEXT columns, so they are read with Text; the profile columns are BYTEA
    // and go through ByteText.
    const auto hash = m_vault.unseal(name, {Text(row, 0, 0), Text(row, 0, 1)});
    if (!hash) return std::nullopt;
    return ServiceAccount{
        name, *hash,
        AccountProfile{ByteText(row, 0, 2), ByteText(row, 0, 3), ByteText(row, 0, 4),
                       ByteText(row, 0, 5), ByteText(row, 0, 6)}};
}

// Accounts come in creation order by seq, each with an empty password hash because sealed is not
// selected. A failed query gives an empty list, the same as having no accounts.
std::vector<ServiceAccount> PostgresStore::listAccounts() const {
    std::vector<ServiceAccount> accounts;
    const auto lease = m_pool->take();
    if (!lease) return accounts;
    const Result rows = Run(lease.get(),
                            "SELECT name,truename,comname,score,jointime,levelname FROM account "
                            "ORDER BY seq");
    if (!Succeeded(rows)) return accounts;
    for (int i = 0; i < PQntuples(rows.get()); ++i)
        accounts.push_back(
            {Text(rows, i, 0), "",
             AccountProfile{ByteText(rows, i, 1), ByteText(rows, i, 2), ByteText(rows, i, 3),
                            ByteText(rows, i, 4), ByteText(rows, i, 5)}});
    return accounts;
}

// Each claim first deletes up to kTimeHashesPrunedPerClaim rows older than m_timeHashLife, so the
// table is pruned by the claims themselves. The cutoff is formatted as text and compared with seen
// as a string, and the prune's result is ignored.
Store::Claim PostgresStore::claimTimeHash(const std::string& scope, const std::string& name,
                                          const std::string& token) {
    const auto lease = m_pool->take();
    if (!lease) return Claim::Failed;
    // A prune that fails leaves its rows to the next claim; rows another claim is pruning at
    // the same moment are skipped rather than waited for.
    Run(lease.get(),
        "DELETE FROM seen_time WHERE ctid IN (SELECT ctid FROM seen_time WHERE seen<$1 "
        "ORDER BY seen LIMIT $2 FOR UPDATE SKIP LOCKED)",
        {FormatLocalTime(std::time(nullptr) - m_timeHashLife.count()),
         std::to_string(kTimeHashesPrunedPerClaim)});
    // The key decides: of two processes claiming one hash at once, one inserts and the other
    // finds the conflict, with no window between a look and a write.
    const Result insert = Run(lease.get(),
                              "INSERT INTO seen_time(scope,name,timehash,seen) VALUES($1,$2,$3,$4)"
                              " ON CONFLICT DO NOTHING",
                              {scope, Bytes(name), Bytes(token), LocalTimeText()});
    if (!Succeeded(insert)) return Claim::Failed;
    // Example: the first claim of a token writes its row and gets "1", so Fresh; the same token
    // again hits the key and gets "0", so Replayed.
    return ChangedRows(insert) == "1" ? Claim::Fresh : Claim::Replayed;
}

namespace {

// Counts an address's feedback since today's date. feedbackToday and addFeedback's limit both use
// it, so both count the same rows.
constexpr const char* kFeedbackToday =
    "SELECT count(*) FROM feedback WHERE address=$1 AND received>=$2";

// "%Y-%m-%d" sorts before that day's times.
std::string StartOfToday() { return LocalTimeText().substr(0, 10); }

}  // namespace

// No lock is taken, so a concurrent insert may pass the number read; any failure reads as 0.
int PostgresStore::feedbackToday(const std::string& address) const {
    const auto lease = m_pool->take();
    if (!lease) return 0;
    const Result count = Run(lease.get(), kFeedbackToday, {address, StartOfToday()});
    return Succeeded(count) && PQntuples(count.get()) == 1 ? static_cast<int>(Int64(count, 0, 0))
                                                           : 0;
}

// A dailyLimit of 0 or less stores without counting. Otherwise the count and the insert share one
// transaction under a lock per address, so two requests cannot both see limit−1 and both insert.
// Example: with limit 3 and 2 stored today, the count is 2 and the record is stored; the next
// request counts 3 and gets OverLimit.
Store::Feedback PostgresStore::addFeedback(const FeedbackRecord& record, int dailyLimit) {
    const auto lease = m_pool->take();
    if (!lease) return Feedback::Failed;
    Transaction transaction(lease.get());
    if (!transaction.begun()) return Feedback::Failed;
    if (dailyLimit > 0) {
        // Requests from one address take turns for the count and the insert, whichever
        // process they came through; other addresses do not wait.
        if (!Succeeded(Run(lease.get(), "SELECT pg_advisory_xact_lock(hashtext($1))",
                           {"feedback " + record.address})))
            return Feedback::Failed;
        const Result count = Run(lease.get(), kFeedbackToday, {record.address, StartOfToday()});
        if (!Succeeded(count) || PQntuples(count.get()) != 1) return Feedback::Failed;
        // Returning here rolls the transaction back, which releases the address's lock.
        if (Int64(count, 0, 0) >= dailyLimit) return Feedback::OverLimit;
    }
    const Result insert =
        Run(lease.get(),
            "INSERT INTO feedback(received,address,machine,appversion,contact,"
            "content,cpu,memory,os) VALUES($1,$2,$3,$4,$5,$6,$7,$8,$9)",
            {LocalTimeText(), record.address, Bytes(record.machine), Bytes(record.appVersion),
             Bytes(record.contact), Bytes(record.content), Bytes(record.cpu), Bytes(record.memory),
             Bytes(record.os)});
    if (!Succeeded(insert)) return Feedback::Failed;
    return transaction.commit() ? Feedback::Stored : Feedback::Failed;
}

// All feedback, oldest id first; received and address are TEXT, and the fields the client sent are
// BYTEA.
std::vector<FeedbackRecord> PostgresStore::listFeedback() const {
    std::vector<FeedbackRecord> records;
    const auto lease = m_pool->take();
    if (!lease) return records;
    const Result rows = Run(lease.get(),
                            "SELECT id,received,address,machine,appversion,contact,content,cpu,"
                            "memory,os FROM feedback ORDER BY id");
    if (!Succeeded(rows)) return records;
    for (int i = 0; i < PQntuples(rows.get()); ++i) {
        FeedbackRecord record;
        record.id = Int64(rows, i, 0);
        record.received = Text(rows, i, 1);
        record.address = Text(rows, i, 2);
        record.machine = ByteText(rows, i, 3);
        record.appVersion = ByteText(rows, i, 4);
        record.contact = ByteText(rows, i, 5);
        record.content = ByteText(rows, i, 6);
        record.cpu = ByteText(rows, i, 7);
        record.memory = ByteText(rows, i, 8);
        record.os = ByteText(rows, i, 9);
        records.push_back(std::move(record));
    }
    return records;
}

std::optional<UsageRecord> PostgresStore::addLoginReport(const std::string& address,
                                                         const std::string& machine,
                                                         const std::string& os) {
    // NewLoginRecord supplies the received time and accinfo; if it gives nothing, no row is
    // written.
    auto made = NewLoginRecord(address, machine, os);
    if (!made) return std::nullopt;
    UsageRecord& record = *made;
    const auto lease = m_pool->take();
    if (!lease) return std::nullopt;
    // The row's id is its ranklogid: taken from the sequence first, so one statement writes both.
    const Result inserted =
        Run(lease.get(),
            "WITH next AS (SELECT nextval(pg_get_serial_sequence('usage','id')) AS id) "
            "INSERT INTO usage(id,kind,received,address,machine,os,ranklogid,accinfo) "
            "SELECT id,'login',$1,$2,$3,$4,convert_to(id::text,'UTF8'),$5 FROM next RETURNING id",
            {record.received, address, Bytes(machine), Bytes(os), Bytes(record.accinfo)});
    // RETURNING gives the number drawn from the sequence, e.g. 42. It becomes record.id and, as
    // text, record.ranklogid, matching the bytes "42" stored in the row.
    if (!Succeeded(inserted) || PQntuples(inserted.get()) != 1) return std::nullopt;
    record.id = Int64(inserted, 0, 0);
    record.ranklogid = std::to_string(record.id);
    return record;
}

// The exit row is always written when the database answers. It is tied to a login (login_id and
// that login's machine) only when ranklogid parses and accinfo matches that login row. Otherwise
// loginId and machine stay as NewExitRecord left them.
std::optional<UsageRecord> PostgresStore::addExitReport(const std::string& address,
                                                        const std::string& os,
                                                        const std::string& ranklogid,
                                                        const std::string& accinfo) {
    UsageRecord record = NewExitRecord(address, os, ranklogid, accinfo);
    const auto lease = m_pool->take();
    if (!lease) return std::nullopt;
    // Only the pair from the start-up answer ties an exit to it: ids alone are easy to guess.
    if (const auto loginId = ParseReportId(ranklogid); loginId && !accinfo.empty()) {
        const Result start = Run(lease.get(),
                                 "SELECT machine FROM usage WHERE id=$1 AND kind='login' AND "
                                 "accinfo=$2",
                                 {std::to_string(*loginId), Bytes(accinfo)});
        // A failed query fails the whole report, while no matching row just leaves the exit
        // untied.
        if (!Succeeded(start)) return std::nullopt;
        if (PQntuples(start.get()) == 1) {
            record.loginId = *loginId;
            record.machine = ByteText(start, 0, 0);
        }
    }
    const Result inserted =
        Run(lease.get(),
            "INSERT INTO usage(kind,received,address,machine,os,ranklogid,"
            "accinfo,login_id) VALUES('exit',$1,$2,$3,$4,$5,$6,$7) RETURNING id",
            {record.received, address, Bytes(record.machine), Bytes(os), Bytes(ranklogid),
             Bytes(accinfo), std::to_string(record.loginId)});
    if (!Succeeded(inserted) || PQntuples(inserted.get()) != 1) return std::nullopt;
    record.id = Int64(inserted, 0, 0);
    return record;
}

// Every usage row, oldest id first, login and exit reports together; login_id is 0 for rows tied
// to no login.
std::vector<UsageRecord> PostgresStore::listUsage() const {
    std::vector<UsageRecord> records;
    const auto lease = m_pool->take();
    if (!lease) return records;
    const Result rows = Run(lease.get(),
                            "SELECT id,kind,received,address,machine,os,ranklogid,accinfo,"
                            "login_id FROM usage ORDER BY id");
    if (!Succeeded(rows)) return records;
    for (int i = 0; i < PQntuples(rows.get()); ++i) {
        UsageRecord record;
        record.id = Int64(rows, i, 0);
        record.kind = Text(rows, i, 1);
        record.received = Text(rows, i, 2);
        record.address = Text(rows, i, 3);
        record.machine = ByteText(rows, i, 4);
        record.os = ByteText(rows, i, 5);
        record.ranklogid = ByteText(rows, i, 6);
        record.accinfo = ByteText(rows, i, 7);
        record.loginId = Int64(rows, i, 8);
        records.push_back(std::move(record));
    }
    return records;
}

// Fails when no connection can be had as well as when the query fails.
bool PostgresStore::ping() const {
    const auto lease = m_pool->take();
    // A table, not "SELECT 1": a database that lost its tables or its rights must fail this.
    return lease && Succeeded(Run(lease.get(),
                                  "SELECT count(*) FROM (SELECT 1 FROM account "
                                  "LIMIT 1) AS probe"));
}

namespace {

// Durations go to SQL as a count of milliseconds, which the statements multiply by interval '1
// millisecond'.
std::string Milliseconds(std::chrono::milliseconds duration) {
    return std::to_string(duration.count());
}

// Login throttle kept in login_failure, one row per address with its failure count and last
// failure time, so every process reads and writes the same count. The delay allowed for a count
// comes from LoginThrottle::DelayAfter.
class PostgresLoginThrottle final : public LoginGate {
  public:
    PostgresLoginThrottle(std::shared_ptr<PostgresStore::ConnectionPool> pool,
                          LoginThrottle::Settings settings)
        : m_pool(std::move(pool)), m_settings(settings) {}

    // A database that does not answer lets the attempt through: the login itself then fails
    // on the account.
    bool mayTry(const std::string& address) override {
        const auto lease = m_pool->take();
        if (!lease) return true;
        // The time since the last failure is worked out with the server's clock (now() minus
        // last_failure), so processes whose clocks differ still agree.
        const Result row = Run(lease.get(),
                               "SELECT failures, (extract(epoch FROM now()-last_failure)*1000)"
                               "::bigint FROM login_failure WHERE address=$1",
                               {address});
        // No row means the address has no failures on record, so the attempt goes through.
        if (!Succeeded(row) || PQntuples(row.get()) != 1) return true;
        const std::chrono::milliseconds since(Int64(row, 0, 1));
        if (since >= m_settings.forgetAfter) return true;
        // Example: if DelayAfter gives 2000 ms for 3 failures, a row with 3 failures 1500 ms ago
        // refuses, and one 2000 ms ago lets through. Past forgetAfter the row is ignored even
        // before it is deleted.
        return since >= LoginThrottle::DelayAfter(m_settings, static_cast<int>(Int64(row, 0, 0)));
    }

    // First deletes up to kForgottenPerWrite rows quiet for longer than forgetAfter, then upserts
    // this address. Both results are ignored, so a failed write leaves the count as it was.
    // Example: with forgetAfter at 15 minutes, a count of 5 last raised 20 minutes ago becomes 1;
    // raised 1 minute ago, it becomes 6.
    void recordFailure(const std::string& address) override {
        const auto lease = m_pool->take();
        if (!lease) return;
        const std::string forgetAfter = Milliseconds(m_settings.forgetAfter);
        Run(lease.get(),
            "DELETE FROM login_failure WHERE ctid IN (SELECT ctid FROM login_failure WHERE "
            "last_failure < now() - $1::bigint * interval '1 millisecond' LIMIT $2 "
            "FOR UPDATE SKIP LOCKED)",
            {forgetAfter, kForgottenPerWrite});
        // One statement counts, so failures at the same moment through several processes all
        // count; a quiet spell longer than forgetAfter starts the count again.
        Run(lease.get(),
            "INSERT INTO login_failure(address,failures,last_failure) VALUES($1,1,now()) "
            "ON CONFLICT(address) DO UPDATE SET failures=CASE WHEN login_failure.last_failure "
            "< now() - $2::bigint * interval '1 millisecond' THEN 1 "
            "ELSE login_failure.failures+1 END, last_failure=now()",
            {address, forgetAfter});
    }

    // A success deletes the address's row, so its next failure starts the count at 1.
    void recordSuccess(const std::string& address) override {
        const auto lease = m_pool->take();
        if (lease) Run(lease.get(), "DELETE FROM login_failure WHERE address=$1", {address});
    }

  private:
    const std::shared_ptr<PostgresStore::ConnectionPool> m_pool;
    const LoginThrottle::Settings m_settings;
};

// Rate limit per kind and address in address_allowance: each allowance taken is a row with its
// time, and take() counts the rows within the window. Kinds share the table but are counted apart
// through m_kind.
class PostgresAllowance final : public AddressAllowance {
  public:
    PostgresAllowance(std::shared_ptr<PostgresStore::ConnectionPool> pool, std::string kind,
                      AddressRateLimit::Settings settings)
        : m_pool(std::move(pool)), m_kind(std::move(kind)), m_settings(settings) {}

    // A database that does not answer takes nothing: the write the allowance is for would
    // fail too.
    bool take(const std::string& address) override {
        // A limit of 0 or less means no limit: nothing is counted or stored.
        if (m_settings.limit <= 0) return true;
        const auto lease = m_pool->take();
        if (!lease) return false;
        // Here the window is in seconds, unlike the throttle's milliseconds.
        const std::string window = std::to_string(m_settings.window.count());
        // The prune runs before the transaction and touches only this kind; its result is ignored.
        Run(lease.get(),
            "DELETE FROM address_allowance WHERE ctid IN (SELECT ctid FROM address_allowance "
            "WHERE kind=$1 AND taken < now() - $2::bigint * interval '1 second' LIMIT $3 "
            "FOR UPDATE SKIP LOCKED)",
            {m_kind, window, kForgottenPerWrite});
        Transaction transaction(lease.get());
        // Takers for one address wait for each other, whichever process they came through.
        if (!transaction.begun() ||
            !Succeeded(Run(lease.get(), "SELECT pg_advisory_xact_lock(hashtext($1))",
                           {m_kind + " " + address})))
            return false;
        const Result count = Run(lease.get(),
                                 "SELECT count(*) FROM address_allowance WHERE kind=$1 AND "
                                 "address=$2 AND taken >= now() - $3::bigint * interval '1 second'",
                                 {m_kind, address, window});
        // Example: with limit 5 and window 60, five rows taken in the last 60 seconds make the
        // sixth take return false, and the rollback writes nothing.
        if (!Succeeded(count) || PQntuples(count.get()) != 1 ||
            Int64(count, 0, 0) >= m_settings.limit)
            return false;
        // An allowance counts as taken only when both the insert and the commit succeed; otherwise
        // nothing is committed.
        return Succeeded(Run(lease.get(),
                             "INSERT INTO address_allowance(kind,address,taken) "
                             "VALUES($1,$2,now())",
                             {m_kind, address})) &&
               transaction.commit();
    }

    // Deletes this kind and address's row with the highest id, whatever its age, and takes no
    // advisory lock. With no row the subquery gives NULL, which matches nothing.
    void giveBack(const std::string& address) override {
        if (m_settings.limit <= 0) return;
        const auto lease = m_pool->take();
        if (!lease) return;
        Run(lease.get(),
            "DELETE FROM address_allowance WHERE id=(SELECT max(id) FROM address_allowance "
            "WHERE kind=$1 AND address=$2)",
            {m_kind, address});
    }

  private:
    const std::shared_ptr<PostgresStore::ConnectionPool> m_pool;
    const std::string m_kind;
    const AddressRateLimit::Settings m_settings;
};

}  // namespace

// The gate gets its own share of the store's pool, so it uses the same idle connections and keeps
// the pool alive by itself.
std::unique_ptr<LoginGate> PostgresStore::sharedLoginThrottle(
    const LoginThrottle::Settings& settings) const {
    return std::make_unique<PostgresLoginThrottle>(m_pool, settings);
}

// Each allowance is bound to one kind and shares the store's pool.
std::unique_ptr<AddressAllowance> PostgresStore::sharedAllowance(
    const std::string& kind, const AddressRateLimit::Settings& settings) const {
    return std::make_unique<PostgresAllowance>(m_pool, kind, settings);
}

namespace {

// Release records kept in update_release with their package bytes. record() upserts by version,
// list() gives the records without their packages, and package() fetches the bytes for a file
// name.
class PostgresReleases final : public SharedReleases {
  public:
    explicit PostgresReleases(std::shared_ptr<PostgresStore::ConnectionPool> pool)
        : m_pool(std::move(pool)) {}

    bool record(const Release& release, const std::string& packagePath,
                std::string& error) override {
        // The whole package is read into memory before a connection is taken.
        std::ifstream in(packagePath, std::ios::binary);
        const std::string bytes((std::istreambuf_iterator<char>(in)),
                                std::istreambuf_iterator<char>());
        // Reading to the end sets eof, so an ended stream counts as a full read. A file that
        // cannot be opened, or a read error, leaves the stream neither good nor at eof and fails.
        if (!in.good() && !in.eof()) {
            error = "cannot read " + packagePath;
            return false;
        }
        const auto lease = m_pool->take(&error);
        if (!lease) return false;
        const std::string size = std::to_string(release.size);
        // The package goes as binary; everything else as text.
        const char* values[] = {release.version.c_str(),
                                release.appName.c_str(),
                                release.file.c_str(),
                                size.c_str(),
                                release.published.c_str(),
                                release.signature.c_str(),
                                bytes.data()};
        // libpq ignores the lengths of text values and reads them up to their NUL; only the
        // package's length is used.
        const int lengths[] = {0, 0, 0, 0, 0, 0, static_cast<int>(bytes.size())};
        const int formats[] = {0, 0, 0, 0, 0, 0, 1};
        // Recording a version again replaces every column, so one row per version holds the latest
        // package.
        const Result result(PQexecParams(
            lease.get(),
            "INSERT INTO update_release(version,appname,file,size,published,signature,package) "
            "VALUES($1,$2,$3,$4,$5,$6,$7) ON CONFLICT(version) DO UPDATE SET "
            "appname=excluded.appname, file=excluded.file, size=excluded.size, "
            "published=excluded.published, signature=excluded.signature, "
            "package=excluded.package",
            7, nullptr, values, lengths, formats, 0));
        if (!Succeeded(result)) {
            error = "cannot record the release: " + ErrorOf(lease.get());
            return false;
        }
        return true;
    }

    // Ordered by the published text and then by version; package bytes are left out, so listing
    // does not load them.
    std::vector<Release> list() const override {
        std::vector<Release> releases;
        const auto lease = m_pool->take();
        if (!lease) return releases;
        const Result rows = Run(lease.get(),
                                "SELECT version,appname,file,size,published,signature FROM "
                                "update_release ORDER BY published, version");
        if (!Succeeded(rows)) return releases;
        for (int i = 0; i < PQntuples(rows.get()); ++i)
            releases.push_back({Text(rows, i, 0), Text(rows, i, 1), Text(rows, i, 2),
                                Int64(rows, i, 3), Text(rows, i, 4), Text(rows, i, 5)});
        return releases;
    }

    // Several versions may name the same file; the one with the latest published text is served.
    std::optional<std::string> package(const std::string& file) const override {
        const auto lease = m_pool->take();
        if (!lease) return std::nullopt;
        const char* values[] = {file.c_str()};
        // Asked for in binary: the bytes as they are, not escaped as text.
        const Result row(PQexecParams(lease.get(),
                                      "SELECT package FROM update_release WHERE file=$1 "
                                      "ORDER BY published DESC LIMIT 1",
                                      1, nullptr, values, nullptr, nullptr, 1));
        if (!Succeeded(row) || PQntuples(row.get()) != 1) return std::nullopt;
        // With a binary result the field is the raw bytes with their length, so Text copies them
        // as they are, NULs included.
        return Text(row, 0, 0);
    }

  private:
    const std::shared_ptr<PostgresStore::ConnectionPool> m_pool;
};

}  // namespace

// Shared rather than unique, so several holders can use one object; it keeps the pool alive.
std::shared_ptr<SharedReleases> PostgresStore::sharedReleases() const {
    return std::make_shared<PostgresReleases>(m_pool);
}

namespace {

// Maps a guid to the user agent and headers handed over for it, kept for kUserAgentLife and to
// about kUserAgentsKept rows.
class PostgresUserAgents final : public UserAgentBook {
  public:
    explicit PostgresUserAgents(std::shared_ptr<PostgresStore::ConnectionPool> pool)
        : m_pool(std::move(pool)) {}

    bool put(const std::string& guid, const Entry& entry) override {
        const auto lease = m_pool->take();
        if (!lease) return false;
        // The life in whole seconds, for the interval arithmetic in SQL.
        const std::string life = std::to_string(
            std::chrono::duration_cast<std::chrono::seconds>(PostgresStore::kUserAgentLife)
                .count());
        // Expired ones go a few at a time, and so do the oldest beyond the number kept, so a
        // flood of guids leaves a table of bounded size behind.
        Run(lease.get(),
            "DELETE FROM user_agent WHERE ctid IN (SELECT ctid FROM user_agent WHERE recorded < "
            "now() - $1::bigint * interval '1 second' LIMIT $2 FOR UPDATE SKIP LOCKED)",
            {life, kForgottenPerWrite});
        // Skips the newest kUserAgentsKept−1 rows and deletes up to kForgottenPerWrite of the
        // rest, leaving room for the row inserted next. Both prunes ignore their results.
        Run(lease.get(),
            "DELETE FROM user_agent WHERE ctid IN (SELECT ctid FROM user_agent ORDER BY recorded "
            "DESC OFFSET $1 LIMIT $2 FOR UPDATE SKIP LOCKED)",
            {std::to_string(PostgresStore::kUserAgentsKept - 1), kForgottenPerWrite});
        // Putting a guid again replaces its agent and headers and resets recorded, which starts
        // its life over.
        return Succeeded(Run(lease.get(),
                             "INSERT INTO user_agent(guid,user_agent,headers,recorded) "
                             "VALUES($1,$2,$3,now()) ON CONFLICT(guid) DO UPDATE SET "
                             "user_agent=excluded.user_agent, headers=excluded.headers, "
                             "recorded=excluded.recorded",
                             {guid, Bytes(entry.userAgent), Bytes(entry.headers)}));
    }

    std::optional<Entry> find(const std::string& guid) const override {
        const auto lease = m_pool->take();
        if (!lease) return std::nullopt;
        // The age is checked again here, so an expired row not yet pruned is not returned.
        const Result row =
            Run(lease.get(),
                "SELECT user_agent, headers FROM user_agent WHERE guid=$1 AND "
                "recorded >= now() - $2::bigint * interval '1 second'",
                {guid, std::to_string(std::chrono::duration_cast<std::chrono::seconds>(
                                          PostgresStore::kUserAgentLife)
                                          .count())});
        if (!Succeeded(row) || PQntuples(row.get()) != 1) return std::nullopt;
        return Entry{ByteText(row, 0, 0), ByteText(row, 0, 1)};
    }

  private:
    const std::shared_ptr<PostgresStore::ConnectionPool> m_pool;
};

}  // namespace

// The book shares the store's pool and keeps it alive on its own.
std::unique_ptr<UserAgentBook> PostgresStore::sharedUserAgents() const {
    return std::make_unique<PostgresUserAgents>(m_pool);
}

}  // namespace velquist::service
