#pragma once

// Workbooks are read in a small program of our own, velquist-sheet-reader, started for each
// import: the libraries that unpack and parse a workbook then run with limits on memory and
// processor time, and a hostile file that crashes them or makes them run away costs the import
// a refusal, not the program (the window's threads among it). Not part of the records interface.

#include <chrono>
#include <cstdint>
#include <string>

#include "records/keyword_file.h"

namespace velquist::import_detail {

inline constexpr const char* kSheetReaderName = "velquist-sheet-reader";
// Names another reader program; used by tests and by installations that keep it elsewhere.
inline constexpr const char* kSheetReaderVariable = "VELQUIST_SHEET_READER";

struct SheetReaderLimits {
    // Address space: a workbook part is held whole (up to kMaxWorkbookPartBytes), with its
    // shared texts and up to kMaxImportKeywords rows of three texts; 2 GB holds all of that.
    std::uint64_t memoryBytes = std::uint64_t{2} << 30;
    // A million rows take a few seconds; far more means a file built to keep the reader busy.
    unsigned cpuSeconds = 60;
    // Also covers a reader that waits instead of computing.
    std::chrono::milliseconds deadline = std::chrono::seconds(120);
};

// The reader program: $VELQUIST_SHEET_READER when set; else the one beside the running program;
// else the one of the build tree this program was built in. "" when none is there.
std::string FindSheetReader();

// Reads the workbook at `path` in the reader program. Whatever goes wrong there (a crash, a limit,
// the deadline, an answer that is not understood, a missing program) is a refusal with
// kImportUnreadable and a reason saying what happened.
KeywordFile ReadWorkbookInChild(const std::string& path, RankKind kind,
                                const SheetReaderLimits& limits = {});

// Sets the limits on the calling process (the reader applies them to itself at its start).
// Under AddressSanitizer and ThreadSanitizer, which reserve terabytes of address space for
// their shadow memory, the address-space limit is left out.
void ApplySheetReaderLimits(std::uint64_t memoryBytes, unsigned cpuSeconds);

}  // namespace velquist::import_detail
