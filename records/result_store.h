#pragma once

// The results of one checked keyword, as a query run stores them: the live result rows of its
// kind (seorank or semrank), its query time and its rank history, in one transaction.

#include <memory>
#include <optional>
#include <string>
#include <vector>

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

// What a run owes: the column [unfinished] of the keyword rows of its kind (seokeyword or
// keyword) is 1 for each keyword the kind's last run has not given a result yet, or whose check
// failed in it. It lives with the keyword, so it survives the clearing of the live results at
// every start of the window, and goes with a deleted keyword instead of passing to a later one
// that reuses its keywordId.
//
// At the start of a run, in one transaction: a run that clears its kind's results clears them and
// the record, then marks its own keywords; a run that keeps them (a re-check of failed or
// unfinished keywords) only marks its own keywords, so what the earlier run still owes stays
// owed. Each keyword's store then settles its mark with its results (see StoreResults). False
// when nothing could be written.
bool BeginRunRecord(const std::string& databasePath, RankKind kind,
                    const std::vector<std::unique_ptr<STRUCT_WORD>>& items, bool clearResults);

// What a re-check of the unfinished keywords says when the last run owes nothing.
inline constexpr const char* kNothingUnfinished = "没有未完成的关键词";

// The keywords of `kind` the last run owes a result, in list order, as run items (id, keyword,
// plan and unit, time); nullopt when they cannot be read.
std::optional<std::vector<std::unique_ptr<STRUCT_WORD>>> LoadUnfinishedKeywords(
    const std::string& databasePath, RankKind kind);
// Whether the last run of `kind` owes any keyword a result; nullopt when that cannot be read.
std::optional<bool> HasUnfinishedKeywords(const std::string& databasePath, RankKind kind);

}  // namespace velquist
