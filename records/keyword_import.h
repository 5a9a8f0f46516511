#pragma once

// Keyword import from .txt, .csv, .xls and .xlsx files. Reading needs no database and shows
// nothing, so a page can run it on a worker thread and hand the result to the add operation.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "core/user_notifier.h"
#include "records/keyword_file.h"
#include "records/paid_records.h"
#include "records/rank_types.h"
#include "records/record_types.h"

namespace velquist {

// True for the extensions the import takes: "txt", "csv", "xls", "xlsx", in lower case.
bool HasImportableExtension(const std::string& path);

// Workbooks (.xls/.xlsx) are read in the reader program velquist-sheet-reader, with limits on
// memory and time: a workbook that crashes it or runs past a limit is refused with
// kImportUnreadable (see records/sheet_reader_process.h).
KeywordFile ReadKeywordFile(const std::string& path, RankKind kind);

struct ImportOutcome {
    KeywordFile file;  // the lists are emptied once handed to the add
    std::size_t keywordsRead = 0;
    AddOutcome add;  // committed only when the file was read and the add succeeded
};

// Reads the file and adds its keywords in one transaction with the records' add operation. A
// refused file shows its message and adds nothing; otherwise the add shows its own messages and
// calls `onCommitted` with the outcome after the commit.
ImportOutcome ImportKeywordFile(const std::string& dbPath, const std::string& path, RankKind kind,
                                UserNotifier& notifier, AddCommitted onCommitted = {});

}  // namespace velquist
