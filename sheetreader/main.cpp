// velquist-sheet-reader: reads the keywords of one workbook for the import and writes them on
// standard output in the answer format of records/sheet_reader_protocol.h. The import starts it
// for every .xls/.xlsx file, so that a hostile file can crash or exhaust only this process.
//   velquist-sheet-reader natural|paid MEMORY_BYTES CPU_SECONDS FILE
#include <charconv>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <string_view>

#include "records/keyword_import.h"
#include "records/sheet_keywords.h"
#include "records/sheet_reader_process.h"
#include "records/sheet_reader_protocol.h"

namespace {

template <typename Number>
bool ParseNumber(std::string_view text, Number& value) {
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    return error == std::errc() && end == text.data() + text.size();
}

}  // namespace

int main(int argc, char** argv) {
    using namespace velquist;
    std::uint64_t memoryBytes = 0;
    unsigned cpuSeconds = 0;
    const std::string_view kindName = argc == 5 ? argv[1] : "";
    if (argc != 5 || (kindName != "natural" && kindName != "paid") ||
        !ParseNumber(argv[2], memoryBytes) || !ParseNumber(argv[3], cpuSeconds) ||
        cpuSeconds == 0) {
        std::fprintf(stderr, "usage: %s natural|paid MEMORY_BYTES CPU_SECONDS FILE\n", argv[0]);
        return 2;
    }
    // Before anything of the file is touched.
    import_detail::ApplySheetReaderLimits(memoryBytes, cpuSeconds);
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
