/*
 * Wraps the SQLite C API in owning types that report failures as values. DbConnection opens a
 * database once the library is in multi-thread mode. DbStatement prepares text on a connection,
 * then binds, steps and reads through it. WriteTransaction brackets writes in BEGIN IMMEDIATE and
 * then COMMIT or ROLLBACK. A statement keeps a pointer to its connection, so the connection must
 * outlive it. The bind, step and column methods check for a null handle first, so a failed prepare
 * gives empty reads and a SQLITE_MISUSE step.
 */
#include "core/database.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "core/unique_fd.h"

namespace velquist {

namespace {
void ConfigureLibraryOnce() {
    // Multi-thread mode: each connection is used by one thread at a time, which the
    // connection-per-operation rule guarantees. It only takes effect before the library
    // initialises, so it is done once, ahead of the first open.
    static std::once_flag once;
    std::call_once(once, [] { sqlite3_config(SQLITE_CONFIG_MULTITHREAD); });
}
}  // namespace

// The lambda takes errno at once, before any std::string work can change it; a null `error` only
// skips building the text.
bool KeepDatabaseFilesPrivate(const std::string& databasePath, std::string* error) {
    const auto fail = [error](const char* what, const std::string& path) {
        const int code = errno;
        if (error) *error = std::string(what) + " " + path + ": " + std::strerror(code);
        return false;
    };
    // O_EXCL: never truncates, and leaves a file another copy just made alone.
    const UniqueFd made =
        AdoptFd(::open(databasePath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    // EEXIST means the database is already there, which is the usual case, and its side files are
    // still checked below.
    if (!made && errno != EEXIST) return fail("cannot create", databasePath);
    for (const char* suffix : {"", "-journal", "-wal", "-shm"}) {
        const std::string path = databasePath + suffix;
        struct stat status {};
        if (::stat(path.c_str(), &status) != 0) continue;
        const mode_t mode = status.st_mode & 07777;
        // Only the owner's read and write bits survive: 0644 becomes 0600, while 0400 already
        // equals its narrowed mode and gets no chmod, so no bit is ever added.
        const mode_t privateMode = mode & (S_IRUSR | S_IWUSR);
        if (mode != privateMode && ::chmod(path.c_str(), privateMode) != 0)
            return fail("cannot make this private to its owner:", path);
    }
    return true;
}

void DbConnection::Closer::operator()(sqlite3* db) const noexcept { sqlite3_close(db); }

bool DbConnection::open(const std::string& path) {
    ConfigureLibraryOnce();
    close();
    sqlite3* raw = nullptr;
    const int rc = sqlite3_open(path.c_str(), &raw);
    if (rc != SQLITE_OK) {
        // sqlite3_open hands back a handle even on failure; it must still be closed.
        sqlite3_close(raw);
        return false;
    }
    m_handle.reset(raw);
    // While the database is locked, a statement waits up to kBusyTimeoutMs (900000 ms) before
    // giving up with SQLITE_BUSY.
    sqlite3_busy_timeout(raw, kBusyTimeoutMs);
    return true;
}

void DbConnection::close() { m_handle.reset(); }

std::string DbConnection::errorMessage() const {
    if (!m_handle) return "no connection";
    return sqlite3_errmsg(m_handle.get());
}

std::string DbConnection::writeProblem() const {
    if (!m_handle) return "数据库无法打开";
    const char* cause = "数据库写入失败";
    // The mask keeps the primary result code, so an extended code such as SQLITE_IOERR_WRITE still
    // lands on the SQLITE_IOERR case; codes not listed keep the generic write-failure cause.
    switch (sqlite3_errcode(m_handle.get()) & 0xff) {
        case SQLITE_FULL:
            cause = "磁盘空间不足";
            break;
        case SQLITE_READONLY:
        case SQLITE_PERM:
            cause = "数据库只读，无法写入";
            break;
        case SQLITE_IOERR:
            cause = "磁盘读写错误";
            break;
        case SQLITE_BUSY:
        case SQLITE_LOCKED:
            cause = "数据库被占用";
            break;
        case SQLITE_CORRUPT:
        case SQLITE_NOTADB:
            cause = "数据库已损坏";
            break;
        case SQLITE_CANTOPEN:
            cause = "数据库无法打开";
            break;
        default:
            break;
    }
    return std::string(cause) + "（" + sqlite3_errmsg(m_handle.get()) + "）";
}

int DbConnection::execute(const char* sql) {
    // SQLITE_MISUSE without a connection, so a caller comparing against SQLITE_OK sees a failure.
    if (!m_handle) return SQLITE_MISUSE;
    return sqlite3_exec(m_handle.get(), sql, nullptr, nullptr, nullptr);
}

void DbStatement::Finalizer::operator()(sqlite3_stmt* stmt) const noexcept {
    sqlite3_finalize(stmt);
}

DbStatement::DbStatement(DbConnection& connection, std::string_view sql)
    : m_connection(&connection) {
    reprepare(sql);
}

int DbStatement::reprepare(std::string_view sql) {
    // Finalize runs whatever the code, so a non-OK code returns with the handle already released
    // and the statement left unprepared.
    const int rc = m_handle ? sqlite3_finalize(m_handle.release()) : SQLITE_OK;
    if (rc != SQLITE_OK) return rc;
    // Without an open connection the statement stays unprepared, and its first step returns
    // SQLITE_MISUSE.
    if (!m_connection->handle()) return rc;
    sqlite3_stmt* raw = nullptr;
    if (sqlite3_prepare_v2(m_connection->handle(), sql.data(), static_cast<int>(sql.size()), &raw,
                           nullptr) == SQLITE_OK)
        m_handle.reset(raw);
    else
        sqlite3_finalize(raw);
    return rc;
}

void DbStatement::finish() { m_handle.reset(); }

void DbStatement::bindText(int position, std::string_view text) {
    if (!m_handle) return;
    sqlite3_bind_text(m_handle.get(), position, text.data(), static_cast<int>(text.size()),
                      SQLITE_TRANSIENT);
}

void DbStatement::bindText(const char* parameterName, std::string_view text) {
    if (!m_handle) return;
    // An unknown name gives index 0, which SQLite refuses as out of range; as with every bind
    // here, the result code is not returned.
    bindText(sqlite3_bind_parameter_index(m_handle.get(), parameterName), text);
}

void DbStatement::bindInt(int position, int value) {
    if (!m_handle) return;
    sqlite3_bind_int(m_handle.get(), position, value);
}

void DbStatement::bindInt64(int position, std::int64_t value) {
    if (!m_handle) return;
    sqlite3_bind_int64(m_handle.get(), position, value);
}

int DbStatement::step() {
    if (!m_handle) return SQLITE_MISUSE;
    return sqlite3_step(m_handle.get());
}

void DbStatement::reset() {
    if (!m_handle) return;
    // Reset rewinds the statement for another run, and clear_bindings sets every parameter back to
    // NULL, so a value bound for an earlier run cannot carry into the next.
    sqlite3_reset(m_handle.get());
    sqlite3_clear_bindings(m_handle.get());
}

std::string DbStatement::columnText(int column) const { return std::string(columnView(column)); }

void DbStatement::bindBlob(int position, std::string_view bytes) {
    if (!m_handle) return;
    // SQLite binds NULL when the data pointer is null, and an empty view may carry a null pointer;
    // pointing at this byte with length 0 keeps it a zero-length blob.
    static const char kNoBytes = 0;
    sqlite3_bind_blob(m_handle.get(), position, bytes.empty() ? &kNoBytes : bytes.data(),
                      static_cast<int>(bytes.size()), SQLITE_TRANSIENT);
}

std::string_view DbStatement::columnBlob(int column) const {
    if (!m_handle) return {};
    const auto* bytes = sqlite3_column_blob(m_handle.get(), column);
    if (!bytes) return {};
    return {static_cast<const char*>(bytes),
            static_cast<std::size_t>(sqlite3_column_bytes(m_handle.get(), column))};
}

std::string_view DbStatement::columnView(int column) const {
    if (!m_handle) return {};
    // column_text is called before column_bytes, so the byte count is that of the UTF-8 text just
    // produced.
    const auto* text = sqlite3_column_text(m_handle.get(), column);
    if (!text) return {};
    return {reinterpret_cast<const char*>(text),
            static_cast<std::size_t>(sqlite3_column_bytes(m_handle.get(), column))};
}

int DbStatement::columnInt(int column) const {
    if (!m_handle) return 0;
    return sqlite3_column_int(m_handle.get(), column);
}

std::int64_t DbStatement::columnInt64(int column) const {
    if (!m_handle) return 0;
    return sqlite3_column_int64(m_handle.get(), column);
}

bool DbStatement::columnIsNull(int column) const {
    if (!m_handle) return true;
    return sqlite3_column_type(m_handle.get(), column) == SQLITE_NULL;
}

int ReadSingleInt(DbStatement& statement) {
    return statement.step() == SQLITE_ROW ? statement.columnInt(0) : 0;
}

int ReadSingleInt(DbConnection& connection, std::string_view sql) {
    DbStatement statement(connection, sql);
    return ReadSingleInt(statement);
}

WriteTransaction::WriteTransaction(DbConnection& connection) : m_connection(connection) {
    // IMMEDIATE takes the write lock at once, so any wait on another writer happens here, under
    // the busy timeout, and not partway through the writes.
    m_begun = m_connection.execute("BEGIN IMMEDIATE") == SQLITE_OK;
    if (!m_begun) m_problem = m_connection.writeProblem();
}

WriteTransaction::~WriteTransaction() {
    if (!m_done) rollback();
}

bool WriteTransaction::commit() {
    // Set first, so the destructor never issues a second ROLLBACK, whatever happens below.
    m_done = true;
    if (!m_begun) return false;
    if (m_connection.execute("COMMIT") == SQLITE_OK) return true;
    m_problem = m_connection.writeProblem();  // before the rollback clears it
    // A failed COMMIT can leave the transaction open, so it is rolled back here.
    m_connection.execute("ROLLBACK");
    return false;
}

void WriteTransaction::rollback() {
    m_done = true;
    if (m_begun) m_connection.execute("ROLLBACK");
}

}  // namespace velquist
