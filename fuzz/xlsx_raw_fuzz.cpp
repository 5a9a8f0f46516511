// The .xlsx reader on arbitrary file contents, in this process: the bytes are the workbook file.
#include <cstddef>
#include <cstdint>
#include <fstream>

#include "records/keyword_import.h"
#include "records/sheet_keywords.h"
#include "workbook_fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace velquist;
    const std::string path = (fuzz::ScratchFolder() / "raw.xlsx").string();
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
        FUZZ_CHECK(out.good());
    }
    const RankKind kind = size % 2 ? RankKind::Paid : RankKind::Natural;
    fuzz::CheckKeywordFile(import_detail::ReadWorkbookHere(path, kind), kind);
    return 0;
}
