// The .xls reader on arbitrary file contents, in this process: the container, the workbook
// stream and the sheet's cells are all read from the fuzzer's bytes.
#include <cstddef>
#include <cstdint>
#include <string>

#include "records/keyword_import.h"
#include "records/sheet_keywords.h"
#include "records/xls_reader.h"
#include "workbook_fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace velquist;
    // Both lists: the paid import reads three columns and their merged areas.
    for (const RankKind kind : {RankKind::Natural, RankKind::Paid}) {
        KeywordFile file;
        import_detail::SheetKeywordCollector sheet(kind, file);
        const std::string reason = import_detail::ReadXlsBytes(
            std::string(reinterpret_cast<const char*>(data), size), sheet);
        if (!reason.empty()) {
            FUZZ_CHECK(IsValidUtf8(reason));
            continue;
        }
        if (file.ok()) sheet.finish();
        if (!file.ok()) {
            file.keywords.clear();
            file.entries.clear();
        }
        fuzz::CheckKeywordFile(file, kind);
    }
    return 0;
}
