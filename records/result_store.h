#pragma once

// The results of one checked keyword, as a query run stores them: the live result rows of its
// kind (seorank or semrank), its query time and its rank history, in one transaction.

#include <string>

#include "core/database.h"
#include "records/rank_types.h"

namespace velquist {

// Stores one finished keyword's results: its query time, its old rows and the new ones change
// in one transaction, so a failure keeps the old results; nothing is written when the
// transaction cannot begin, and nothing for a keyword that no longer exists (true: nothing was
// due). False when nothing could be stored.
bool StoreNaturalResults(const std::string& databasePath, const STRUCT_WORD& item);
bool StorePaidResults(const std::string& databasePath, const STRUCT_WORD& item);
// The same on a connection the caller opened. When nothing could be stored, `problem` (when
// given) says why in the user's words: "磁盘空间不足（database or disk is full）".
bool StoreNaturalResults(DbConnection& db, const STRUCT_WORD& item, std::string* problem = nullptr);
bool StorePaidResults(DbConnection& db, const STRUCT_WORD& item, std::string* problem = nullptr);
// The store of `kind`, with the reason as above.
bool StoreCheckedKeyword(const std::string& databasePath, RankKind kind, const STRUCT_WORD& item,
                         std::string* problem = nullptr);

}  // namespace velquist
