#include "core/schema.h"

#include <fmt/format.h>

#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/database.h"
#include "core/kept_entry_list.h"
#include "core/paths.h"
#include "core/text.h"

namespace velquist {

const std::string& BuiltinSchemaScript() {
    // [unfinished] of a keyword row is 1 while the last run of its kind owes it a result (its
    // check failed, or the run ended before it); records/result_store.h keeps it.
    static const std::string script =
        "begin;\n"
        "CREATE TABLE [keyword] (\t[id] INTEGER PRIMARY KEY AUTOINCREMENT,\t[keyword] "
        "VARCHAR(1024),"
        "\t[unit] VARCHAR(1024),\t[plan] VARCHAR(1024),\t[time] VARCHAR(64),\t[keywordId] INTEGER,"
        "\t[unitid] INTEGER,\t[unfinished] INTEGER);\n"
        "CREATE UNIQUE INDEX keywordIndex ON keyword (keyword,unit,plan);\n"
        "CREATE TABLE [seokeyword] (\t[id] INTEGER PRIMARY KEY AUTOINCREMENT,"
        "\t[keyword] VARCHAR(1024),\t[time] VARCHAR(64),\t[keywordId] INTEGER,"
        "\t[unfinished] INTEGER);\n"
        "CREATE UNIQUE INDEX keywordOly ON seokeyword (keyword);\n"
        "CREATE TABLE [app] (\t[appid] INT NOT NULL,\t[version] VARCHAR(64),"
        "\t[updatetime] DATETIME,\t[appname] VARCHAR(100));\n"
        "CREATE TABLE [unit] (\t[id] INTEGER PRIMARY KEY AUTOINCREMENT,\t[unit] VARCHAR(1024),"
        "\t[unitid] INTEGER,\t[planid] INTEGER);\n"
        "CREATE TABLE [plan] (\t[id] INTEGER PRIMARY KEY AUTOINCREMENT,\t[plan] VARCHAR(1024),"
        "\t[planid] INTEGER);\n"
        "CREATE TABLE [seorank] (\t[rankid] INTEGER PRIMARY KEY AUTOINCREMENT,"
        "\t[rank] VARCHAR(1024),\t[rankNum] INTEGER,\t[url] VARCHAR(1024),\t[keywordId] INTEGER);\n"
        "CREATE TABLE [semrank] (\t[rankid] INTEGER PRIMARY KEY AUTOINCREMENT,"
        "\t[rank] VARCHAR(1024),\t[rankNum] INTEGER,\t[url] VARCHAR(1024),\t[keywordId] INTEGER);\n"
        "CREATE TABLE [website] (\t[urlid] INTEGER PRIMARY KEY AUTOINCREMENT,"
        "\t[url] VARCHAR(1024),\t[selected] INTEGER);\n"
        "CREATE TABLE [ZQLaccount] (\t[accname] VARCHAR(64),\t[accpwd] VARCHAR(64),"
        "\t[autologin] INT NOT NULL DEFAULT (0),\t[lasttime] DATETIME,"
        "\tCONSTRAINT [sqlite_autoindex_account_1] PRIMARY KEY ([accname]));\n"
        "commit;\n";
    return script;
}

namespace {

std::vector<std::string> Split(const std::string& text, char separator) {
    std::vector<std::string> pieces;
    std::string::size_type from = 0;
    while (true) {
        const auto at = text.find(separator, from);
        pieces.push_back(
            text.substr(from, at == std::string::npos ? std::string::npos : at - from));
        if (at == std::string::npos) break;
        from = at + 1;
    }
    return pieces;
}

std::string FilterScriptLines(const std::string& script) {
    static const char* kDropped[] = {"/*", "begin transaction", "commit transaction", "drop table",
                                     "pragma"};
    std::string joined;
    for (const auto& line : Split(script, '\n')) {
        if (line.empty()) continue;
        bool drop = false;
        for (const char* marker : kDropped) drop = drop || line.find(marker) != std::string::npos;
        if (!drop) joined += line;
    }
    std::string clean;
    clean.reserve(joined.size());
    for (const char c : joined)
        if (c != '\r' && c != '\n') clean.push_back(c);
    return clean;
}

std::string AsciiLower(std::string_view text) {
    std::string lower(text);
    for (char& c : lower)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return lower;
}

// A name as SQL writes it, without the [ ], " " or ` ` around it.
std::string Unquoted(std::string_view name) {
    if (name.size() >= 2 && ((name.front() == '[' && name.back() == ']') ||
                             (name.front() == '"' && name.back() == '"') ||
                             (name.front() == '`' && name.back() == '`')))
        name = name.substr(1, name.size() - 2);
    return std::string(name);
}

// The words of a statement's head, up to the first "(": quoted names stay whole.
std::vector<std::string> HeadWords(std::string_view statement) {
    std::vector<std::string> words;
    std::size_t at = 0;
    while (at < statement.size() && statement[at] != '(') {
        const char c = statement[at];
        if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
            ++at;
            continue;
        }
        std::size_t end = at + 1;
        const char close = c == '[' ? ']' : (c == '"' || c == '`') ? c : '\0';
        if (close) {
            while (end < statement.size() && statement[end] != close) ++end;
            if (end < statement.size()) ++end;
        } else {
            while (end < statement.size() && statement[end] != ' ' && statement[end] != '\t' &&
                   statement[end] != '(' && statement[end] != '\r' && statement[end] != '\n')
                ++end;
        }
        words.emplace_back(statement.substr(at, end - at));
        at = end;
    }
    return words;
}

// The object a CREATE statement makes: "table" or "index" and its name; empty for anything else.
struct CreatedObject {
    std::string type;
    std::string name;
};

CreatedObject CreatedBy(std::string_view statement) {
    const std::vector<std::string> words = HeadWords(statement);
    std::size_t at = 0;
    const auto word = [&](std::size_t index) {
        return index < words.size() ? AsciiLower(words[index]) : std::string();
    };
    if (word(at) != "create") return {};
    ++at;
    if (word(at) == "unique" || word(at) == "temp" || word(at) == "temporary") ++at;
    const std::string type = word(at);
    if (type != "table" && type != "index") return {};
    ++at;
    if (word(at) == "if" && word(at + 1) == "not" && word(at + 2) == "exists") at += 3;
    if (at >= words.size()) return {};
    return {type, Unquoted(words[at])};
}

// The column definitions of a CREATE TABLE statement, by name; table constraints are left out.
std::vector<std::pair<std::string, std::string>> ColumnDefinitions(std::string_view statement) {
    std::vector<std::pair<std::string, std::string>> columns;
    const auto open = statement.find('(');
    if (open == std::string_view::npos) return columns;
    int depth = 0;
    std::size_t pieceStart = open + 1;
    for (std::size_t at = open; at < statement.size(); ++at) {
        const char c = statement[at];
        const bool last = c == ')' && depth == 1;
        if (c == '(') {
            ++depth;
            continue;
        }
        if (c == ')') --depth;
        if (!last && !(c == ',' && depth == 1)) continue;
        const std::string piece = TrimWhitespace(statement.substr(pieceStart, at - pieceStart));
        pieceStart = at + 1;
        const std::vector<std::string> words = HeadWords(piece);
        if (!words.empty()) {
            const std::string first = AsciiLower(words.front());
            if (first != "constraint" && first != "primary" && first != "unique" &&
                first != "check" && first != "foreign")
                columns.emplace_back(Unquoted(words.front()), piece);
        }
        if (last) break;
    }
    return columns;
}

// "begin;" and "commit;" of a script bracket its statements; the sync makes its own transaction.
bool IsTransactionControl(std::string_view statement) {
    const std::vector<std::string> words = HeadWords(statement);
    if (words.empty()) return false;
    const std::string first = AsciiLower(words.front());
    return first == "begin" || first == "commit" || first == "end" || first == "rollback";
}

// The database's tables and indexes, and the columns of the tables `described` names, read in
// two queries, so that checking a script of a few dozen statements does not prepare a query
// for each table, index and column. Names compare as SQLite compares them: ASCII letters
// without regard to case.
class Catalogue {
  public:
    Catalogue(DbConnection& db, const std::vector<std::string>& described) : m_db(db) {
        DbStatement objects(db,
                            "SELECT type, name FROM sqlite_master WHERE type IN ('table','index')");
        while (objects.step() == kSqliteRow)
            (objects.columnView(0) == "table" ? m_tables : m_indexes)
                .insert(AsciiLower(objects.columnView(1)));
        // Each table's columns cost SQLite a statement of its own: only those asked about.
        std::string names = "\n";
        for (const std::string& table : described) names += AsciiLower(table) + '\n';
        DbStatement columns(db,
                            "SELECT m.name, p.name FROM sqlite_master AS m, "
                            "pragma_table_info(m.name) AS p WHERE m.type='table' AND "
                            "instr(?, char(10) || lower(m.name) || char(10)) > 0");
        columns.bindText(1, names);
        int rc;
        while ((rc = columns.step()) == kSqliteRow)
            m_columns.insert(AsciiLower(columns.columnView(0)) + '\0' +
                             AsciiLower(columns.columnView(1)));
        m_allColumnsRead = rc == kSqliteDone;
    }

    bool hasTable(const std::string& table) const { return m_tables.count(AsciiLower(table)); }
    bool hasIndex(const std::string& index) const { return m_indexes.count(AsciiLower(index)); }

    bool hasColumn(const std::string& table, const std::string& column) const {
        if (m_columns.count(AsciiLower(table) + '\0' + AsciiLower(column))) return true;
        if (!m_allColumnsRead) {
            // One table SQLite cannot describe ends the read of all: ask for this one alone.
            DbStatement named(m_db,
                              "SELECT COUNT(*) FROM pragma_table_info(?) WHERE name=? COLLATE "
                              "NOCASE");
            named.bindText(1, table);
            named.bindText(2, column);
            if (ReadSingleInt(named) != 0) return true;
        }
        // Databases have always been synchronised by looking for "[column]" in the table's text,
        // which a table named like the column passes too; such a table keeps counting as
        // complete.
        DbStatement mentioned(m_db,
                              "SELECT COUNT(*) FROM sqlite_master WHERE tbl_name=? AND "
                              "type='table' AND sql LIKE ?");
        mentioned.bindText(1, table);
        mentioned.bindText(2, "%[" + column + "]%");
        return ReadSingleInt(mentioned) != 0;
    }

  private:
    DbConnection& m_db;
    std::unordered_set<std::string> m_tables;
    std::unordered_set<std::string> m_indexes;
    std::unordered_set<std::string> m_columns;  // "table\0column"
    bool m_allColumnsRead = false;
};

// One change the database needs to match its statements.
struct SchemaStep {
    std::string sql;
    bool mustSucceed = false;  // an added column; a failure stops the sync
};

// What the database lacks of `statements`: missing tables and indexes, the missing columns of
// tables that exist, and every statement that is not a CREATE. Read only.
std::vector<SchemaStep> MissingSteps(DbConnection& db, const std::vector<std::string>& statements) {
    std::vector<std::string> tables;
    for (const std::string& statement : statements)
        if (const CreatedObject object = CreatedBy(statement); object.type == "table")
            tables.push_back(object.name);
    const Catalogue catalogue(db, tables);
    std::vector<SchemaStep> steps;
    for (const std::string& statement : statements) {
        const CreatedObject object = CreatedBy(statement);
        if (object.type == "table") {
            if (!catalogue.hasTable(object.name)) {
                steps.push_back({statement, false});
                continue;
            }
            for (const auto& [column, definition] : ColumnDefinitions(statement))
                if (!catalogue.hasColumn(object.name, column))
                    steps.push_back(
                        {fmt::format("ALTER TABLE [{0}] ADD {1}", object.name, definition), true});
        } else if (object.type == "index") {
            if (!catalogue.hasIndex(object.name)) steps.push_back({statement, false});
        } else {
            steps.push_back({statement, false});
        }
    }
    return steps;
}

// Runs `read` (queries only) in one read transaction: one shared lock and one look at the
// catalogue for all its queries instead of one each. Without a transaction (BEGIN failed) the
// queries run one by one as before.
template <typename Read>
bool ReadInOneTransaction(DbConnection& db, Read read) {
    const bool begun = db.execute("BEGIN") == kSqliteOk;
    const bool result = read();
    if (begun) db.execute("COMMIT");
    return result;
}

// Brings the database up to `statements`. A database that has everything is only read: no
// write lock is taken, so a start never waits for, or blocks, another copy's work. Otherwise the
// changes go in one write transaction; a failing table or index statement is skipped, a failing
// column add ends the sync with false, keeping what was done before it.
bool ApplySchema(DbConnection& db, const std::vector<std::string>& statements) {
    if (ReadInOneTransaction(db, [&] { return MissingSteps(db, statements).empty(); }))
        return true;
    WriteTransaction transaction(db);
    if (!transaction.begun()) return false;
    // Read again under the lock: another copy may have done some of it meanwhile.
    bool complete = true;
    for (const SchemaStep& step : MissingSteps(db, statements)) {
        DbStatement statement(db, step.sql);
        if (StepSucceeded(statement.step())) continue;
        if (step.mustSucceed) {
            complete = false;
            break;
        }
    }
    return transaction.commit() && complete;
}

std::vector<std::string> ScriptStatements(const std::string& clean) {
    std::vector<std::string> statements;
    for (const auto& piece : Split(clean, ';')) {
        std::string statement = TrimWhitespace(piece);
        if (statement.empty() || IsTransactionControl(statement)) continue;
        statements.push_back(std::move(statement));
    }
    return statements;
}

}  // namespace

namespace {

// The script's statements, from `script` as `mode` says; nullopt when there is no such text.
std::optional<std::vector<std::string>> SchemaStatements(const std::string& script, int mode) {
    std::string text;
    if (mode == kSchemaFromText) {
        text = script;
    } else if (mode == kSchemaFromFile) {
        std::ifstream file(script, std::ios::binary);
        if (!file) return std::nullopt;
        std::ostringstream content;
        content << file.rdbuf();
        if (file.bad()) return std::nullopt;
        text = content.str();
    } else {
        return std::nullopt;
    }
    return ScriptStatements(FilterScriptLines(text));
}

}  // namespace

bool SyncSchema(const std::string& databasePath, const std::string& script, int mode,
                UserNotifier& notifier) {
    const auto statements = SchemaStatements(script, mode);
    if (!statements) return false;
    DbConnection db;
    if (!db.open(databasePath)) {
        notifier.showMessage(kDatabaseOpenFailed, "");
        return false;
    }
    return ApplySchema(db, *statements);
}

bool EnsureRankHistoryTables(const std::string& databasePath) {
    DbConnection db;
    return db.open(databasePath) && EnsureRankHistoryTables(db);
}

namespace {

bool HasColumn(DbConnection& db, const char* table, const char* column) {
    DbStatement count(db, "SELECT COUNT(*) FROM pragma_table_info(?) WHERE name=?");
    count.bindText(1, table);
    count.bindText(2, column);
    return ReadSingleInt(count) == 1;
}

bool HasTable(DbConnection& db, const char* table) {
    DbStatement count(db, "SELECT COUNT(*) FROM sqlite_master WHERE type='table' AND name=?");
    count.bindText(1, table);
    return ReadSingleInt(count) == 1;
}

// Checks stored before the history kept how many pages each one read have no depth (NULL), and
// no record says what it was: RankSettings.ini holds only today's page count. A natural check
// that finished read the first page at least, so one that did not find a site ranked on page 1
// before it did lose it; after a rank on a later page it may never have got there. Those checks
// are marked not reached, never read as a drop. Paid checks read one page, where every paid
// slot is. One pass in time order per keyword, on the caller's write transaction.
bool MarkOldChecksNotReached(DbConnection& db) {
    std::unordered_map<std::int64_t, int> pageOfRank;  // rank texts past page 1
    {
        DbStatement ranks(db, "SELECT id, rank FROM historyrank");
        int rc;
        while ((rc = ranks.step()) == kSqliteRow)
            if (const auto page = NaturalRankPage(ranks.columnView(1)); page && *page > 1)
                pageOfRank.emplace(ranks.columnInt64(0), *page);
        if (rc != kSqliteDone) return false;
    }
    if (pageOfRank.empty()) return true;
    std::vector<std::int64_t> keywords;
    {
        DbStatement natural(db, "SELECT id FROM historykeyword WHERE kind=0");
        int rc;
        while ((rc = natural.step()) == kSqliteRow) keywords.push_back(natural.columnInt64(0));
        if (rc != kSqliteDone) return false;
    }
    DbStatement checks(db,
                       "SELECT time, siteId, rankId, state FROM rankhistory WHERE "
                       "historyKeywordId=? AND pagesRead IS NULL ORDER BY time");
    DbStatement mark(db,
                     "UPDATE rankhistory SET state=? WHERE historyKeywordId=? AND time=? AND "
                     "siteId=?");
    struct Row {
        std::int64_t time;
        std::int64_t siteId;
    };
    std::vector<Row> notReached;
    std::unordered_map<std::int64_t, int> standingPage;  // by site; 0: none, or not found
    for (const std::int64_t keyword : keywords) {
        notReached.clear();
        standingPage.clear();
        checks.bindInt64(1, keyword);
        int rc;
        while ((rc = checks.step()) == kSqliteRow) {
            const std::int64_t siteId = checks.columnInt64(1);
            switch (checks.columnInt(3)) {
                case 0: {  // ranked
                    const auto page = pageOfRank.find(checks.columnInt64(2));
                    standingPage[siteId] = page == pageOfRank.end() ? 1 : page->second;
                    break;
                }
                case 1:  // not found
                    if (standingPage[siteId] > 1)
                        notReached.push_back({checks.columnInt64(0), siteId});
                    else
                        standingPage[siteId] = 0;
                    break;
                default:  // failed: says nothing
                    break;
            }
        }
        checks.reset();
        if (rc != kSqliteDone) return false;
        for (const Row& row : notReached) {
            mark.bindInt(1, kHistoryStateNotReached);
            mark.bindInt64(2, keyword);
            mark.bindInt64(3, row.time);
            mark.bindInt64(4, row.siteId);
            const int marked = mark.step();
            mark.reset();
            if (!StepSucceeded(marked)) return false;
        }
    }
    return true;
}

// Kept pages stored a row per entry (serpentry) go into their checks' packed lists, every entry
// with its place and address, and the rows' table goes. Rows without a check row were shown by
// no reader and go with it. On the caller's write transaction.
bool PackKeptEntryRows(DbConnection& db) {
    {
        DbStatement rows(db,
                         "SELECT checkId, page, position, addressId FROM serpentry ORDER BY "
                         "checkId, page, position");
        DbStatement store(db, "UPDATE serpcheck SET entryCount=?2, entries=?3 WHERE id=?1");
        std::vector<PackedKeptEntry> entries;
        std::int64_t checkId = 0;
        const auto storeCheck = [&] {
            if (entries.empty()) return true;
            const auto packed = PackKeptEntries(entries);
            if (!packed) return false;
            store.bindInt64(1, checkId);
            store.bindInt64(2, static_cast<std::int64_t>(entries.size()));
            store.bindBlob(3, *packed);
            const int rc = store.step();
            store.reset();
            entries.clear();
            return StepSucceeded(rc);
        };
        int rc;
        while ((rc = rows.step()) == kSqliteRow) {
            if (rows.columnInt64(0) != checkId && !storeCheck()) return false;
            checkId = rows.columnInt64(0);
            entries.push_back({rows.columnInt64(3), rows.columnInt(1), rows.columnInt(2)});
        }
        if (rc != kSqliteDone || !storeCheck()) return false;
    }
    DbStatement drop(db, "DROP TABLE serpentry");
    return StepSucceeded(drop.step());
}

}  // namespace

bool EnsureRankHistoryTables(DbConnection& db) {
    // Keywords are kept by name, so a keyword deleted and added again continues its history and
    // a reused keywordId never inherits another keyword's. Rows are keyed keyword, time, site:
    // one keyword's checks lie together in time order, and a run's append touches one page.
    static const char* const kTables[] = {
        "CREATE TABLE IF NOT EXISTS historykeyword (id INTEGER PRIMARY KEY, kind INTEGER NOT NULL, "
        "keyword TEXT NOT NULL, plan TEXT NOT NULL, unit TEXT NOT NULL, "
        "UNIQUE (kind, keyword, plan, unit))",
        "CREATE TABLE IF NOT EXISTS historysite (id INTEGER PRIMARY KEY, url TEXT NOT NULL UNIQUE)",
        "CREATE TABLE IF NOT EXISTS historyrank (id INTEGER PRIMARY KEY, rank TEXT NOT NULL "
        "UNIQUE)",
        "CREATE TABLE IF NOT EXISTS rankhistory (historyKeywordId INTEGER NOT NULL, "
        "time INTEGER NOT NULL, siteId INTEGER NOT NULL, rankId INTEGER NOT NULL, "
        "rankNum INTEGER NOT NULL, state INTEGER NOT NULL, pagesRead INTEGER, "
        "computed INTEGER NOT NULL DEFAULT 0, "
        "PRIMARY KEY (historyKeywordId, time, siteId)) WITHOUT ROWID",
        // The result pages of succeeded checks (records/kept_pages.h). Addresses and domains are
        // stored once: a year of daily checks lists the same few thousand many million times.
        "CREATE TABLE IF NOT EXISTS serpdomain (id INTEGER PRIMARY KEY, domain TEXT NOT NULL "
        "UNIQUE)",
        "CREATE TABLE IF NOT EXISTS serpaddress (id INTEGER PRIMARY KEY, address TEXT NOT NULL "
        "UNIQUE, domainId INTEGER NOT NULL)",
        // A check's entries are one packed list in its row (core/kept_entry_list.h): a row per
        // entry cost three times the bytes.
        "CREATE TABLE IF NOT EXISTS serpcheck (id INTEGER PRIMARY KEY, "
        "historyKeywordId INTEGER NOT NULL, time INTEGER NOT NULL, pagesRead INTEGER NOT NULL, "
        "entryCount INTEGER NOT NULL DEFAULT 0, entries BLOB NOT NULL DEFAULT x'', "
        "UNIQUE (historyKeywordId, time))",
        // A period's checks, for the competitors and the passes of a month out of a year.
        "CREATE INDEX IF NOT EXISTS serpcheck_time ON serpcheck (time)",
    };
    // One query, as it runs at every start.
    const auto current = [&db] {
        return ReadSingleInt(
                   db,
                   "SELECT (SELECT COUNT(*) FROM sqlite_master WHERE type='table' AND name IN "
                   "('historykeyword','historysite','historyrank','rankhistory','serpdomain',"
                   "'serpaddress','serpcheck')) = 7 AND "
                   "(SELECT COUNT(*) FROM sqlite_master WHERE type='table' AND "
                   "name='serpentry') = 0 AND "
                   "(SELECT COUNT(*) FROM sqlite_master WHERE type='index' AND "
                   "name='serpcheck_time') = 1 AND "
                   "(SELECT COUNT(*) FROM pragma_table_info('rankhistory') WHERE name IN "
                   "('pagesRead','computed')) = 2 AND "
                   "(SELECT COUNT(*) FROM pragma_table_info('serpcheck') WHERE name IN "
                   "('entryCount','entries')) = 2") == 1;
    };
    // Only a database that lacks them takes the write lock, so a start never waits on a run.
    if (current()) return true;
    WriteTransaction transaction(db);
    if (!transaction.begun()) return false;
    // Another start may have brought it up to date while this one waited for the lock.
    if (current()) return true;
    for (const char* sql : kTables) {
        DbStatement statement(db, sql);
        if (!StepSucceeded(statement.step())) return false;
    }
    if (!HasColumn(db, "rankhistory", "pagesRead")) {
        // A history from before depths were kept: its rows keep a NULL depth, unknown.
        DbStatement add(db, "ALTER TABLE rankhistory ADD COLUMN pagesRead INTEGER");
        if (!StepSucceeded(add.step())) return false;
        if (!MarkOldChecksNotReached(db)) return false;
    }
    if (!HasColumn(db, "rankhistory", "computed")) {
        // Every row stored before was read from a result page by a check of its own.
        DbStatement add(db,
                        "ALTER TABLE rankhistory ADD COLUMN computed INTEGER NOT NULL DEFAULT 0");
        if (!StepSucceeded(add.step())) return false;
    }
    if (!HasColumn(db, "serpcheck", "entries")) {
        for (const char* sql :
             {"ALTER TABLE serpcheck ADD COLUMN entryCount INTEGER NOT NULL DEFAULT 0",
              "ALTER TABLE serpcheck ADD COLUMN entries BLOB NOT NULL DEFAULT x''"}) {
            DbStatement add(db, sql);
            if (!StepSucceeded(add.step())) return false;
        }
    }
    if (HasTable(db, "serpentry") && !PackKeptEntryRows(db)) return false;
    return transaction.commit();
}

bool PrepareDatabase(const std::string& dataFolder, const std::string& databaseFolder,
                     const std::string& databasePath, UserNotifier& notifier) {
    EnsurePrivateFolder(dataFolder);
    EnsurePrivateFolder(databaseFolder);
    // Before the first open, so SQLite never makes the file with the umask's mode.
    KeepDatabaseFilesPrivate(databasePath);
    // One connection for the sync, the check and the history tables: the file is opened and
    // its schema read once. A failing sync (a column that could not be added) does not stop
    // the start; the check below decides.
    DbConnection db;
    if (!db.open(databasePath)) {
        notifier.showMessage(kDatabaseOpenFailed, "");
        return false;
    }
    static const std::vector<std::string> kBuiltinStatements =
        *SchemaStatements(BuiltinSchemaScript(), kSchemaFromText);
    ApplySchema(db, kBuiltinStatements);
    // A file that is not a database opens lazily; reading the catalogue shows it.
    DbStatement probe(db,
                      "SELECT COUNT(*) FROM sqlite_master WHERE type='table' AND "
                      "name='seokeyword'");
    const bool usable = probe.step() == kSqliteRow && probe.columnInt(0) == 1;
    probe.finish();
    if (!usable) {
        notifier.showMessage(kDatabaseOpenFailed, "");
        return false;
    }
    // A database that cannot take the history tables still serves reads; its stores fail then.
    EnsureRankHistoryTables(db);
    return true;
}

}  // namespace velquist
