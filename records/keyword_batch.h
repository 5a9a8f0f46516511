#pragma once

// Helpers of the keyword adds and deletes; not part of the records interface.

#include <string>
#include <string_view>
#include <vector>

#include "core/database.h"

namespace velquist::records_detail {

bool IsBlank(std::string_view text);

// A keyword as it is stored, whoever hands it in (typed in the window, given to the command line
// or read from a file): trimmed and cut like an imported text (ImportedText); empty when blank.
std::string StoredKeyword(std::string_view keyword);
int CountStorableKeywords(const std::vector<std::string>& keywords);

enum class InsertResult { Inserted, Duplicate, Failed };

// Steps and resets a bound insert. Only a unique-index violation is a duplicate; any other
// failure, a trigger's or a check's included, fails the batch.
InsertResult StepInsert(DbConnection& db, DbStatement& insert);

// Steps and resets a write statement; true on success.
bool StepAndReset(DbStatement& statement);

}  // namespace velquist::records_detail
