#include "core/schema.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <fstream>
#include <set>

#include "core/database.h"
#include "recording_notifier.h"
#include "temp_folder.h"

namespace velquist {
namespace {

using testing::RecordingNotifier;
using testing::TempFolder;

std::set<std::string> Names(const std::string& db, const char* type) {
    DbConnection c(db);
    DbStatement s(c, std::string("SELECT name FROM sqlite_master WHERE type='") + type + "'");
    std::set<std::string> names;
    while (s.step() == kSqliteRow) names.insert(s.columnText(0));
    return names;
}

std::string TableSql(const std::string& db, const std::string& table) {
    DbConnection c(db);
    DbStatement s(c, "SELECT sql FROM sqlite_master WHERE type='table' AND name=?");
    s.bindText(1, table);
    return s.step() == kSqliteRow ? s.columnText(0) : std::string();
}

std::string Dump(const std::string& db) {
    DbConnection c(db);
    DbStatement s(c, "SELECT type||name||coalesce(sql,'') FROM sqlite_master ORDER BY name");
    std::string all;
    while (s.step() == kSqliteRow) all += s.columnText(0) + "\n";
    return all;
}

// Counts the write locks SQLite takes on the files it opens while it is in place: a VFS over the
// default one, made the default for its lifetime, that passes everything through.
class WriteLockCounter {
  public:
    WriteLockCounter() : m_base(sqlite3_vfs_find(nullptr)) {
        m_vfs = *m_base;
        m_vfs.zName = "write-lock-counter";
        m_vfs.szOsFile = static_cast<int>(sizeof(File)) + m_base->szOsFile;
        m_vfs.pAppData = this;
        m_vfs.xOpen = &Open;
        sqlite3_vfs_register(&m_vfs, 1);
    }
    ~WriteLockCounter() {
        sqlite3_vfs_unregister(&m_vfs);
        sqlite3_vfs_register(m_base, 1);
    }
    WriteLockCounter(const WriteLockCounter&) = delete;
    WriteLockCounter& operator=(const WriteLockCounter&) = delete;

    int reserved() const { return m_reserved; }
    int exclusive() const { return m_exclusive; }
    void reset() { m_reserved = m_exclusive = 0; }

  private:
    struct File {
        sqlite3_file base;
        WriteLockCounter* owner;
        sqlite3_file* real() { return reinterpret_cast<sqlite3_file*>(this + 1); }
    };
    static sqlite3_file* Real(sqlite3_file* file) { return reinterpret_cast<File*>(file)->real(); }

    static int Open(sqlite3_vfs* vfs, sqlite3_filename name, sqlite3_file* file, int flags,
                    int* outFlags) {
        auto* self = static_cast<WriteLockCounter*>(vfs->pAppData);
        auto* shim = reinterpret_cast<File*>(file);
        shim->owner = self;
        const int rc = self->m_base->xOpen(self->m_base, name, shim->real(), flags, outFlags);
        // SQLite closes a file whose methods are set, also after a failed open.
        shim->base.pMethods = shim->real()->pMethods ? &kMethods : nullptr;
        return rc;
    }
    static int Lock(sqlite3_file* file, int level) {
        WriteLockCounter* owner = reinterpret_cast<File*>(file)->owner;
        if (level == SQLITE_LOCK_RESERVED) ++owner->m_reserved;
        if (level == SQLITE_LOCK_EXCLUSIVE) ++owner->m_exclusive;
        return Real(file)->pMethods->xLock(Real(file), level);
    }

    static const sqlite3_io_methods kMethods;

    sqlite3_vfs* m_base;
    sqlite3_vfs m_vfs{};
    int m_reserved = 0;
    int m_exclusive = 0;
};

const sqlite3_io_methods WriteLockCounter::kMethods = {
    3,
    [](sqlite3_file* f) { return Real(f)->pMethods->xClose(Real(f)); },
    [](sqlite3_file* f, void* data, int amount, sqlite3_int64 offset) {
        return Real(f)->pMethods->xRead(Real(f), data, amount, offset);
    },
    [](sqlite3_file* f, const void* data, int amount, sqlite3_int64 offset) {
        return Real(f)->pMethods->xWrite(Real(f), data, amount, offset);
    },
    [](sqlite3_file* f, sqlite3_int64 size) { return Real(f)->pMethods->xTruncate(Real(f), size); },
    [](sqlite3_file* f, int flags) { return Real(f)->pMethods->xSync(Real(f), flags); },
    [](sqlite3_file* f, sqlite3_int64* size) {
        return Real(f)->pMethods->xFileSize(Real(f), size);
    },
    &WriteLockCounter::Lock,
    [](sqlite3_file* f, int level) { return Real(f)->pMethods->xUnlock(Real(f), level); },
    [](sqlite3_file* f, int* out) { return Real(f)->pMethods->xCheckReservedLock(Real(f), out); },
    [](sqlite3_file* f, int op, void* arg) {
        return Real(f)->pMethods->xFileControl(Real(f), op, arg);
    },
    [](sqlite3_file* f) { return Real(f)->pMethods->xSectorSize(Real(f)); },
    [](sqlite3_file* f) { return Real(f)->pMethods->xDeviceCharacteristics(Real(f)); },
    [](sqlite3_file* f, int page, int size, int extend, void volatile** out) {
        return Real(f)->pMethods->xShmMap(Real(f), page, size, extend, out);
    },
    [](sqlite3_file* f, int offset, int n, int flags) {
        return Real(f)->pMethods->xShmLock(Real(f), offset, n, flags);
    },
    [](sqlite3_file* f) { Real(f)->pMethods->xShmBarrier(Real(f)); },
    [](sqlite3_file* f, int deleteFlag) { return Real(f)->pMethods->xShmUnmap(Real(f), deleteFlag); },
    [](sqlite3_file* f, sqlite3_int64 offset, int amount, void** out) {
        return Real(f)->pMethods->xFetch(Real(f), offset, amount, out);
    },
    [](sqlite3_file* f, sqlite3_int64 offset, void* page) {
        return Real(f)->pMethods->xUnfetch(Real(f), offset, page);
    },
};

TEST(SchemaSync, NewDatabaseGetsAllTablesAndIndexesAndASecondRunChangesNothing) {
    TempFolder dir;
    RecordingNotifier notifier;
    const auto db = dir.file("main_360.db");
    ASSERT_TRUE(SyncSchema(db, BuiltinSchemaScript(), kSchemaFromText, notifier));
    const std::set<std::string> tables = {"keyword", "seokeyword", "app",     "unit",      "plan",
                                          "seorank", "semrank",    "website", "ZQLaccount"};
    auto found = Names(db, "table");
    found.erase("sqlite_sequence");
    EXPECT_EQ(found, tables);
    const auto indexes = Names(db, "index");
    EXPECT_TRUE(indexes.count("keywordIndex"));
    EXPECT_TRUE(indexes.count("keywordOly"));

    const std::string before = Dump(db);
    ASSERT_TRUE(SyncSchema(db, BuiltinSchemaScript(), kSchemaFromText, notifier));
    EXPECT_EQ(Dump(db), before);
    EXPECT_TRUE(notifier.messages.empty());
}

TEST(SchemaSync, AddsAMissingColumnToAnOlderTable) {
    TempFolder dir;
    RecordingNotifier notifier;
    const auto db = dir.file("old.db");
    {
        DbConnection c(db);
        DbStatement s(c,
                      "CREATE TABLE [seokeyword] ([id] INTEGER PRIMARY KEY AUTOINCREMENT, "
                      "[keyword] VARCHAR(1024), [keywordId] INTEGER)");
        ASSERT_EQ(s.step(), kSqliteDone);
        DbStatement ins(c, "INSERT INTO seokeyword (keyword,keywordId) VALUES ('kept',1)");
        ASSERT_EQ(ins.step(), kSqliteDone);
    }
    ASSERT_TRUE(SyncSchema(db, BuiltinSchemaScript(), kSchemaFromText, notifier));
    EXPECT_NE(TableSql(db, "seokeyword").find("[time] VARCHAR(64)"), std::string::npos);
    DbConnection c(db);
    DbStatement s(c, "SELECT keyword, time FROM seokeyword");
    ASSERT_EQ(s.step(), kSqliteRow);
    EXPECT_EQ(s.columnText(0), "kept");
    EXPECT_TRUE(s.columnIsNull(1));
}

TEST(SchemaSync, ColumnNamedLikeItsTableAlwaysCountsAsPresent) {
    // The LIKE test finds "[unit]" in the table's own name, so a unit table lacking its unit
    // column never gains it; kept because stored databases were synchronised this way.
    TempFolder dir;
    RecordingNotifier notifier;
    const auto db = dir.file("quirk.db");
    {
        DbConnection c(db);
        DbStatement s(c, "CREATE TABLE [unit] ([id] INTEGER PRIMARY KEY AUTOINCREMENT)");
        ASSERT_EQ(s.step(), kSqliteDone);
    }
    ASSERT_TRUE(SyncSchema(db, BuiltinSchemaScript(), kSchemaFromText, notifier));
    const auto sql = TableSql(db, "unit");
    EXPECT_EQ(sql.find("VARCHAR"), std::string::npos);
    EXPECT_NE(sql.find("[unitid] INTEGER"), std::string::npos);
    EXPECT_NE(sql.find("[planid] INTEGER"), std::string::npos);
}

TEST(SchemaSync, FilteredLinesNeverReachTheDatabaseAndBadModesFail) {
    TempFolder dir;
    RecordingNotifier notifier;
    const auto db = dir.file("f.db");
    const auto script = dir.file("script.sql");
    {
        std::ofstream out(script);
        out << "CREATE TABLE [a] ([x] INTEGER);\n"
               "drop table a;\n"
               "pragma user_version=7;\n"
               "/* comment */ CREATE TABLE [b] ([y] INTEGER);\n"
               "CREATE TABLE [c] ([z] INTEGER);\n";
    }
    ASSERT_TRUE(SyncSchema(db, script, kSchemaFromFile, notifier));
    const auto tables = Names(db, "table");
    EXPECT_TRUE(tables.count("a"));
    EXPECT_FALSE(tables.count("b"));
    EXPECT_TRUE(tables.count("c"));
    DbConnection c(db);
    EXPECT_EQ(ReadSingleInt(c, "PRAGMA user_version"), 0);

    EXPECT_FALSE(SyncSchema(db, dir.file("missing.sql"), kSchemaFromFile, notifier));
    EXPECT_FALSE(SyncSchema(db, BuiltinSchemaScript(), 3, notifier));
}

TEST(SchemaSync, FailedColumnAddStopsTheSync) {
    TempFolder dir;
    RecordingNotifier notifier;
    const auto db = dir.file("stop.db");
    {
        DbConnection c(db);
        DbStatement s(c, "CREATE TABLE [t] ([a] INTEGER)");
        ASSERT_EQ(s.step(), kSqliteDone);
    }
    // A PRIMARY KEY column cannot be added by ALTER TABLE.
    const std::string script =
        "CREATE TABLE [t] ([a] INTEGER,\t[b] INTEGER PRIMARY KEY);\nCREATE TABLE [later] ([x] "
        "INT);";
    EXPECT_FALSE(SyncSchema(db, script, kSchemaFromText, notifier));
    EXPECT_FALSE(Names(db, "table").count("later"));
}

TEST(PrepareDatabase, UnopenableDatabaseReportsTheMessageOnce) {
    TempFolder dir;
    {
        std::ofstream blocker(dir.file("file"));
        blocker << "x";
    }
    struct Case {
        std::string data;
        std::string dbFolder;
        std::string dbPath;
    };
    // A data folder below a regular file cannot be made; a database file full of junk opens
    // lazily but cannot be read.
    const std::string junkFolder = dir.file("junk");
    std::filesystem::create_directories(junkFolder + "/database");
    {
        std::ofstream junk(junkFolder + "/database/main_360.db");
        junk << std::string(4096, 'j');
    }
    const Case cases[] = {
        {dir.file("file/Velquist"), dir.file("file/Velquist/database"),
         dir.file("file/Velquist/database/main_360.db")},
        {junkFolder, junkFolder + "/database", junkFolder + "/database/main_360.db"},
    };
    for (const auto& c : cases) {
        RecordingNotifier notifier;
        EXPECT_FALSE(PrepareDatabase(c.data, c.dbFolder, c.dbPath, notifier)) << c.data;
        ASSERT_EQ(notifier.messages.size(), 1u) << c.data;
        EXPECT_EQ(notifier.messages[0], kDatabaseOpenFailed);
    }
}

mode_t ModeOf(const std::string& path) {
    struct stat status {};
    EXPECT_EQ(::stat(path.c_str(), &status), 0) << path;
    return status.st_mode & 07777;
}

// The usual umask, whatever the test runner's: it is what made the files readable by others.
class Umask022 {
  public:
    Umask022() : m_old(::umask(022)) {}
    ~Umask022() { ::umask(m_old); }

  private:
    mode_t m_old;
};

// The database holds the remembered account: the folders the program makes for it and the
// files themselves are its user's alone, from the first byte on.
TEST(PrepareDatabase, CreatesFoldersAndDatabaseReadableByTheOwnerAlone) {
    const Umask022 usual;
    TempFolder dir;
    RecordingNotifier notifier;
    const auto data = dir.file("docs/Velquist");
    const auto db = data + "/database/main_360.db";
    ASSERT_TRUE(PrepareDatabase(data, data + "/database", db, notifier));
    EXPECT_TRUE(notifier.messages.empty());
    EXPECT_EQ(ModeOf(data), 0700u);
    EXPECT_EQ(ModeOf(data + "/database"), 0700u);
    EXPECT_EQ(ModeOf(dir.file("docs")), 0755u);  // a parent made on the way is no data folder
    EXPECT_EQ(ModeOf(db), 0600u);

    // SQLite gives the journal of a write the database's mode.
    DbConnection connection(db);
    ASSERT_EQ(connection.execute("PRAGMA journal_mode=PERSIST"), kSqliteOk);
    ASSERT_EQ(connection.execute("INSERT INTO seokeyword (keyword) VALUES ('k')"), kSqliteOk);
    EXPECT_EQ(ModeOf(db + "-journal"), 0600u);
}

// Files of an older version, made with the umask's mode, are tightened at the next start; a
// mode tighter than 0600 stays, and a folder the user made keeps its own mode.
TEST(PrepareDatabase, TightensAnExistingDatabaseAndNeverLoosens) {
    const Umask022 usual;
    TempFolder dir;
    const auto data = dir.file("Velquist");
    const auto db = data + "/database/main_360.db";
    std::filesystem::create_directories(data + "/database");
    RecordingNotifier notifier;
    ASSERT_TRUE(PrepareDatabase(data, data + "/database", db, notifier));
    struct Case {
        const char* file;
        mode_t before;
        mode_t after;
    };
    const Case cases[] = {
        {"", 0644, 0600}, {"-journal", 0666, 0600}, {"-wal", 0640, 0600}, {"-shm", 0604, 0600}};
    for (const Case& c : cases) {
        std::ofstream(db + c.file, std::ios::app).flush();
        ASSERT_EQ(::chmod((db + c.file).c_str(), c.before), 0);
    }
    ASSERT_TRUE(PrepareDatabase(data, data + "/database", db, notifier));
    for (const Case& c : cases) EXPECT_EQ(ModeOf(db + c.file), c.after) << c.file;
    EXPECT_EQ(ModeOf(data), 0755u);

    ASSERT_EQ(::chmod(db.c_str(), 0400), 0);
    EXPECT_TRUE(KeepDatabaseFilesPrivate(db));
    EXPECT_EQ(ModeOf(db), 0400u);
}

// A start whose database is complete only reads it: no write lock, so plain readers of another
// copy beside it are never refused, and a start never waits for another copy's write.
TEST(PrepareDatabase, ACompleteDatabaseIsOnlyRead) {
    TempFolder dir;
    RecordingNotifier notifier;
    const auto data = dir.file("Velquist");
    const auto db = data + "/database/main_360.db";
    ASSERT_TRUE(PrepareDatabase(data, data + "/database", db, notifier));
    const std::string before = Dump(db);

    WriteLockCounter locks;
    ASSERT_TRUE(PrepareDatabase(data, data + "/database", db, notifier));
    EXPECT_EQ(locks.reserved(), 0);
    EXPECT_EQ(locks.exclusive(), 0);
    EXPECT_EQ(Dump(db), before);
    EXPECT_TRUE(notifier.messages.empty());
}

// Whatever part is missing, the start puts it back (and only then writes); the next start
// finds the database complete and only reads it.
TEST(PrepareDatabase, AnIncompleteDatabaseIsCompletedOnce) {
    struct Case {
        const char* what;
        const char* removal;
    };
    const Case cases[] = {
        {"a unique index of the script", "DROP INDEX keywordIndex"},
        {"a table of the script", "DROP TABLE website"},
        {"a column of the script", "ALTER TABLE seokeyword DROP COLUMN time"},
        {"a history table", "DROP TABLE historysite"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempFolder dir;
        RecordingNotifier notifier;
        const auto data = dir.file("Velquist");
        const auto db = data + "/database/main_360.db";
        ASSERT_TRUE(PrepareDatabase(data, data + "/database", db, notifier));
        const std::string complete = Dump(db);
        {
            DbConnection connection(db);
            ASSERT_EQ(connection.execute(c.removal), kSqliteOk);
        }
        ASSERT_NE(Dump(db), complete);

        WriteLockCounter locks;
        ASSERT_TRUE(PrepareDatabase(data, data + "/database", db, notifier));
        EXPECT_GE(locks.reserved(), 1);
        // The same objects as a fresh database (a column added later stands at the end of its
        // table's text, so the tables are compared by their columns).
        for (const char* type : {"table", "index"}) {
            std::set<std::string> fresh;
            {
                TempFolder other;
                RecordingNotifier quiet;
                const auto otherDb = other.file("d/database/main_360.db");
                ASSERT_TRUE(PrepareDatabase(other.file("d"), other.file("d/database"), otherDb,
                                            quiet));
                fresh = Names(otherDb, type);
            }
            EXPECT_EQ(Names(db, type), fresh) << type;
        }
        DbConnection connection(db);
        EXPECT_EQ(ReadSingleInt(connection,
                                "SELECT COUNT(*) FROM pragma_table_info('seokeyword') WHERE "
                                "name='time'"),
                  1);

        locks.reset();
        ASSERT_TRUE(PrepareDatabase(data, data + "/database", db, notifier));
        EXPECT_EQ(locks.reserved(), 0);
        EXPECT_EQ(locks.exclusive(), 0);
        EXPECT_TRUE(notifier.messages.empty());
    }
}

// The sync compares what a script names with what exists, whatever way the script writes the
// names: bracketed or not, with IF NOT EXISTS, in another case; the script's own begin and
// commit are no statements of its own.
TEST(SchemaSync, AScriptAlreadyInPlaceIsOnlyRead) {
    TempFolder dir;
    RecordingNotifier notifier;
    const auto db = dir.file("s.db");
    const std::string script =
        "begin;\n"
        "CREATE TABLE [t] (\t[a] INTEGER,\t[b] NUMERIC(10,2),\tCONSTRAINT [pk] PRIMARY KEY ([a]));\n"
        "CREATE INDEX [tb] ON t (b);\n"
        "CREATE UNIQUE INDEX IF NOT EXISTS plain ON t (a, b);\n"
        "CREATE TABLE IF NOT EXISTS u (x TEXT NOT NULL, y INTEGER, UNIQUE (x, y));\n"
        "commit;\n";
    ASSERT_TRUE(SyncSchema(db, script, kSchemaFromText, notifier));
    EXPECT_EQ(Names(db, "index").count("tb"), 1u);
    EXPECT_EQ(Names(db, "index").count("plain"), 1u);
    EXPECT_EQ(Names(db, "table"), (std::set<std::string>{"t", "u"}));

    WriteLockCounter locks;
    ASSERT_TRUE(SyncSchema(db, script, kSchemaFromText, notifier));
    EXPECT_TRUE(SyncSchema(db, "CREATE TABLE [T] ([A] INTEGER);\nCREATE INDEX PLAIN ON t (a);",
                           kSchemaFromText, notifier));
    EXPECT_EQ(locks.reserved(), 0);
    EXPECT_EQ(locks.exclusive(), 0);

    // A column the table lacks is added, also where the script writes it without brackets.
    ASSERT_TRUE(SyncSchema(db, "CREATE TABLE IF NOT EXISTS u (x TEXT, z INTEGER DEFAULT 3);",
                           kSchemaFromText, notifier));
    EXPECT_GE(locks.reserved(), 1);
    DbConnection connection(db);
    EXPECT_EQ(ReadSingleInt(connection, "SELECT COUNT(*) FROM pragma_table_info('u')"), 3);
    EXPECT_TRUE(notifier.messages.empty());
}

}  // namespace
}  // namespace velquist
