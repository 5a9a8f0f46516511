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

}  // namespace
}  // namespace velquist
