#pragma once

#include <string>

#include "core/user_notifier.h"

namespace velquist {

class DbConnection;

// The built-in schema script: "begin;", the CREATE statements with bracketed names, "commit;".
const std::string& BuiltinSchemaScript();

inline constexpr int kSchemaFromText = 1;
inline constexpr int kSchemaFromFile = 2;

// Brings the database at `databasePath` up to the script: creates missing tables and indexes,
// adds columns an existing table lacks, never drops or changes anything. The script's own
// "begin;" and "commit;" are not run: a database that already has everything is only read (no
// write lock), and one that lacks something gets it in one write transaction. `mode` 1 takes
// `script` as the text, 2 as the path of a file holding it. False when the database cannot be
// opened ("数据库打开失败！" is shown), the file cannot be read, or adding a column failed.
bool SyncSchema(const std::string& databasePath, const std::string& script, int mode,
                UserNotifier& notifier);

// The start-up sequence for the database: data and database folders, schema sync, and a check
// that the database opens and can be read. On failure "数据库打开失败！" has reached `notifier`.
bool PrepareDatabase(const std::string& dataFolder, const std::string& databaseFolder,
                     const std::string& databasePath, UserNotifier& notifier);

// Creates the rank history tables (records/rank_history.h) when they are missing, and brings the
// tables of an older history up to date in place, every row kept. They live beside the
// product's tables, outside its script, so the sync never sees them; PrepareDatabase runs this
// after the sync. A database already up to date is only read. False when they could not be
// created or brought up to date (e.g. a read-only folder); an upgrade that fails changes nothing.
bool EnsureRankHistoryTables(const std::string& databasePath);
// The same on a connection the caller has open.
bool EnsureRankHistoryTables(DbConnection& db);

// The state the rank history stores for a site a check did not find when that check stopped
// before the page of the site's rank before it: "不在前N页", neither a rank nor a loss.
inline constexpr int kHistoryStateNotReached = 3;

inline constexpr const char* kDatabaseOpenFailed = "数据库打开失败！";

}  // namespace velquist
