/*
 * Small helpers shared by the keyword adds and deletes. They give a keyword's stored form through
 * ImportedText and count the keywords whose stored form is not empty. They also step a prepared
 * statement and reset it so it can be bound again, telling an insert's unique-index failure apart
 * from every other failure.
 */
#include "records/keyword_batch.h"

#include <sqlite3.h>

#include <algorithm>

#include "records/text_decoding.h"

namespace velquist::records_detail {

bool IsBlank(std::string_view text) {
    return text.find_first_not_of(" \t\r\n\v\f") == std::string_view::npos;
}

std::string StoredKeyword(std::string_view keyword) { return ImportedText(keyword); }

// Counts by the stored form, so a keyword whose stored form is empty is left out of the count.
int CountStorableKeywords(const std::vector<std::string>& keywords) {
    return static_cast<int>(
        std::count_if(keywords.begin(), keywords.end(),
                      [](const std::string& keyword) { return !StoredKeyword(keyword).empty(); }));
}

InsertResult StepInsert(DbConnection& db, DbStatement& insert) {
    const int rc = insert.step();
    // Read before the reset, which would replace the connection's error state.
    const int extended = sqlite3_extended_errcode(db.handle());
    insert.reset();
    if (StepSucceeded(rc)) return InsertResult::Inserted;
    if (rc == kSqliteConstraint && extended == SQLITE_CONSTRAINT_UNIQUE)
        return InsertResult::Duplicate;
    return InsertResult::Failed;
}

bool StepAndReset(DbStatement& statement) {
    const int rc = statement.step();
    statement.reset();
    return StepSucceeded(rc);
}

}  // namespace velquist::records_detail
