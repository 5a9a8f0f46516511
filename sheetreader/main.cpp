// velquist-sheet-reader: reads the keywords of one workbook for the import and writes them on
// standard output in the answer format of records/sheet_reader_protocol.h. The import starts it
// for every .xls/.xlsx file, so that a hostile file can crash or exhaust only this process.
//   velquist-sheet-reader natural|paid MEMORY_BYTES CPU_SECONDS FILE
#include <climits>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <string_view>

#include "core/text.h"
#include "records/keyword_import.h"
#include "records/sheet_keywords.h"
#include "records/sheet_reader_process.h"
#include "records/sheet_reader_protocol.h"

int main(int argc, char** argv) {
    using namespace velquist;
    const std::string_view kindName = argc == 5 ? argv[1] : "";
    const auto memoryBytes = argc == 5 ? ParseDecimal(argv[2]) : std::nullopt;
    const auto cpuSeconds = argc == 5 ? ParseDecimal(argv[3]) : std::nullopt;
    if (argc != 5 || (kindName != "natural" && kindName != "paid") || !memoryBytes ||
        !cpuSeconds || *cpuSeconds == 0 || *cpuSeconds > UINT_MAX) {
        std::fprintf(stderr, "usage: %s natural|paid MEMORY_BYTES CPU_SECONDS FILE\n", argv[0]);
        return 2;
    }
    // Before anything of the file is touched.
    import_detail::ApplySheetReaderLimits(*memoryBytes, static_cast<unsigned>(*cpuSeconds));
    const RankKind kind = kindName == "paid" ? RankKind::Paid : RankKind::Natural;
    KeywordFile file;
    try {
        file = import_detail::ReadWorkbookHere(argv[4], kind);
    } catch (const std::bad_alloc&) {
        file = KeywordFile{};
        file.message = kImportUnreadable;
        file.reason = "the workbook needs more memory than its reader may use";
    }
    return import_detail::WriteAnswer(1, file, kind) ? 0 : 3;
}
