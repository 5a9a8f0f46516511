/*
 * Stores and reads the natural-ranking keywords (table seokeyword) and their results (seorank).
 * Each write runs in a helper that owns its connection and transaction and returns before any
 * message is shown. Reads check the sort texts, then build a LEFT JOIN query whose columns 0 to 5
 * are keywordId, keyword, time, rank, url and rankNum. The shared grouped-row reader folds those
 * rows into one row per keyword, taking time, rank, url and rankNum from columns 2 to 5.
 */
#include "records/natural_records.h"

#include <fmt/format.h>
#include <sqlite3.h>

#include <algorithm>

#include "core/database.h"
#include "core/process_state.h"
#include "records/keyword_batch.h"
#include "records/list_reader.h"
#include "records/site_records.h"

namespace velquist {

namespace {

// Runs a statement that returns no rows; true when its one step succeeded.
bool RunSingle(DbConnection& db, const char* sql) {
    DbStatement statement(db, sql);
    return StepSucceeded(statement.step());
}

// The insert transaction alone, so that its statements, its lock and its connection are all
// gone when the caller shows a message. Counts into `outcome`; false when nothing was stored.
bool InsertNaturalKeywords(const std::string& dbPath, const std::vector<std::string>& keywords,
                           AddOutcome& outcome) {
    DbConnection db;
    if (!db.open(dbPath)) return false;
    WriteTransaction transaction(db);
    if (!transaction.begun()) return false;
    // Read inside the write lock, so two adders never hand out the same id.
    int lastId = ReadSingleInt(db, "SELECT max(keywordId) FROM seokeyword");
    DbStatement insert(db, "INSERT INTO seokeyword (keyword,keywordId) VALUES (?,?)");
    for (const std::string& given : keywords) {
        const std::string keyword = records_detail::StoredKeyword(given);
        if (keyword.empty()) continue;
        insert.bindText(1, keyword);
        // The id is taken before the step, so a duplicate still uses up its id, while a blank
        // keyword skipped above uses none. Example: max 10 with "a", an already stored "b" and "c"
        // gives 11, 12 (unused) and 13.
        insert.bindInt(2, ++lastId);
        const auto result = records_detail::StepInsert(db, insert);
        // Returning before the commit leaves the open transaction to WriteTransaction, so none of
        // this batch is kept.
        if (result == records_detail::InsertResult::Failed) return false;
        if (result == records_detail::InsertResult::Duplicate)
            ++outcome.skipped;
        else
            ++outcome.added;
    }
    return transaction.commit();
}

bool DeleteNaturalKeywordRows(const std::string& dbPath,
                              const std::vector<std::pair<int, std::string>>& keywords) {
    DbConnection db;
    if (!db.open(dbPath)) return false;
    WriteTransaction transaction(db);
    if (!transaction.begun()) return false;
    DbStatement deleteKeyword(db, "DELETE FROM seokeyword WHERE keyword=?");
    DbStatement deleteResults(db, "DELETE FROM seorank WHERE keywordId=?");
    // The keyword row goes by its text and its results go by its id, so both halves of a pair must
    // name the same keyword. Any failed step returns before the commit.
    for (const auto& [keywordId, keyword] : keywords) {
        deleteKeyword.bindText(1, keyword);
        if (!records_detail::StepAndReset(deleteKeyword)) return false;
        deleteResults.bindInt(1, keywordId);
        if (!records_detail::StepAndReset(deleteResults)) return false;
    }
    return transaction.commit();
}

// The list's keywords joined with their results, a keyword's rows together; the sort texts are
// checked by the caller.
std::string NaturalListQuery(std::string_view column, std::string_view direction) {
    // The query is the argument of "{0}, url ASC", not the format string, so braces in it are
    // never parsed. The result ends "ORDER BY column direction, url ASC".
    return fmt::format(
        "{0}, url ASC",
        std::string(
            "SELECT a.keywordId,a.keyword,a.time,b.rank,b.url,b.rankNum FROM seokeyword "
            "AS a \t\t\t\t\t\t  LEFT JOIN seorank AS b ON a.keywordId=b.keywordId ORDER BY ") +
            std::string(column) + " " + std::string(direction));
}

void StartNaturalRow(NaturalKeywordRow& row, const DbStatement& source) {
    row.keyword = source.columnText(1);
}

}  // namespace

void clearResults(const std::string& dbPath) {
    // The site column count is set even when the database then cannot be opened. The two deletes
    // run without a transaction: the second runs even if the first fails, and neither result is
    // reported.
    Process().siteColumnCount = ReloadSiteList(dbPath);
    DbConnection db;
    if (!db.open(dbPath)) return;
    RunSingle(db, "DELETE FROM seorank");
    RunSingle(db, "DELETE FROM semrank");
}

bool clearNaturalResults(const std::string& dbPath) {
    DbConnection db;
    if (!db.open(dbPath)) return false;
    return RunSingle(db, "DELETE FROM seorank");
}

// Messages are shown only once the transaction has ended: a message box waits for the user, and
// every worker and every other copy of the program would wait on the write lock with it.
AddOutcome addNaturalKeywords(const std::string& dbPath, const std::vector<std::string>& keywords,
                              UserNotifier& notifier, AddCommitted onCommitted) {
    AddOutcome outcome;
    outcome.requested = records_detail::CountStorableKeywords(keywords);
    if (!InsertNaturalKeywords(dbPath, keywords, outcome)) {
        notifier.showMessage(kAddFailed);
        // A fresh outcome, since the counts gathered so far describe rows that were not kept.
        AddOutcome failed;
        failed.requested = outcome.requested;
        return failed;
    }
    outcome.committed = true;
    if (onCommitted) onCommitted(outcome);
    notifier.showMessage(outcome.skipped == 0 ? kAddFinished : kAddPartlySkipped);
    return outcome;
}

std::optional<NaturalList> loadNaturalList(const std::string& dbPath,
                                           const std::vector<std::string>& siteColumns,
                                           std::string_view column, std::string_view direction) {
    if (!records_detail::IsSafeSortColumn(column) ||
        !records_detail::IsSafeSortDirection(direction))
        return std::nullopt;
    DbConnection db;
    if (!db.open(dbPath)) return std::nullopt;
    NaturalList list;
    const int count = ReadSingleInt(db, "SELECT COUNT(*) FROM seokeyword");
    // A count of zero or less gives an empty list with queriedCount 0, and the join never runs.
    if (count <= 0) return list;
    list.rows.reserve(static_cast<std::size_t>(count));

    DbStatement select(db, NaturalListQuery(column, direction));
    const records_detail::SitePlacer placer(siteColumns);
    const auto queried =
        records_detail::ReadGroupedRows(select, placer, 2, 3, 4, 5, list.rows, StartNaturalRow);
    // A failed or stopped read gives nullopt rather than a partial list.
    if (!queried) return std::nullopt;
    list.queriedCount = *queried;
    return list;
}

bool forEachNaturalRow(const std::string& dbPath, const std::vector<std::string>& siteColumns,
                       const std::function<bool(const NaturalKeywordRow&)>& use) {
    DbConnection db;
    if (!db.open(dbPath)) return false;
    DbStatement select(db, NaturalListQuery("id", "ASC"));
    const records_detail::SitePlacer placer(siteColumns);
    // The lambda only passes the reader's row on to `use` as const. has_value is false both on a
    // read error and when `use` returned false.
    return records_detail::StreamGroupedRows<NaturalKeywordRow>(
               select, placer, 2, 3, 4, 5, StartNaturalRow,
               [&use](const NaturalKeywordRow& row) { return use(row); })
        .has_value();
}

bool deleteNaturalKeywords(const std::string& dbPath,
                           const std::vector<std::pair<int, std::string>>& keywords,
                           UserNotifier& notifier) {
    if (DeleteNaturalKeywordRows(dbPath, keywords)) return true;
    notifier.showMessage(kDeleteKeywordsFailed);
    return false;
}

}  // namespace velquist
