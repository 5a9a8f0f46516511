// One XML part of an otherwise sound .xlsx package is the fuzzer's: its first byte picks the
// part (the worksheet, the shared texts or the workbook part; the high bit picks the paid
// import), the rest is the part's XML. The package is written (stored, not compressed) to a
// scratch file and read by the import's reader in this process.
#include <zip.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "records/keyword_import.h"
#include "records/sheet_keywords.h"
#include "workbook_fuzz_support.h"

namespace {

// The content types map the .rels and .xml extensions, so every part of the package is typed by
// its suffix.
constexpr std::string_view kContentTypes =
    R"(<?xml version="1.0" encoding="UTF-8"?><Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types"><Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/><Default Extension="xml" ContentType="application/xml"/></Types>)";
// The package relationship names xl/workbook.xml as the office document.
constexpr std::string_view kPackageRels =
    R"(<?xml version="1.0" encoding="UTF-8"?><Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships"><Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument" Target="xl/workbook.xml"/></Relationships>)";
// The workbook's relationships bind rId1 to sheet1 and rId2 to the shared texts; the sound
// workbook part refers to rId1.
constexpr std::string_view kWorkbookRels =
    R"(<?xml version="1.0" encoding="UTF-8"?><Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships"><Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/worksheet" Target="worksheets/sheet1.xml"/><Relationship Id="rId2" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/sharedStrings" Target="sharedStrings.xml"/></Relationships>)";
constexpr std::string_view kWorkbook =
    R"(<?xml version="1.0" encoding="UTF-8"?><workbook xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main" xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships"><sheets><sheet name="S1" sheetId="1" r:id="rId1"/></sheets></workbook>)";
// The sound sheet has a header row of shared texts 0 to 2, then a row with a shared keyword, an
// inline text in B2 and a number in C2, then A3. It also has B2:B3 merged, so the paid import
// meets a merged area.
constexpr std::string_view kSheet =
    R"(<?xml version="1.0" encoding="UTF-8"?><worksheet xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main"><sheetData><row r="1"><c r="A1" t="s"><v>0</v></c><c r="B1" t="s"><v>1</v></c><c r="C1" t="s"><v>2</v></c></row><row r="2"><c r="A2" t="s"><v>3</v></c><c r="B2" t="inlineStr"><is><t>P</t></is></c><c r="C2"><v>12</v></c></row><row r="3"><c r="A3" t="s"><v>4</v></c></row></sheetData><mergeCells count="1"><mergeCell ref="B2:B3"/></mergeCells></worksheet>)";
// There are five shared texts, indexed 0 to 4 by the sheet's cells; the last one is made of two
// runs.
constexpr std::string_view kSharedStrings =
    R"(<?xml version="1.0" encoding="UTF-8"?><sst xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main" count="5" uniqueCount="5"><si><t>关键词</t></si><si><t>推广计划</t></si><si><t>推广单元</t></si><si><t>鲜花</t></si><si><r><t>玫</t></r><r><t>瑰</t></r></si></sst>)";

// zip_source_buffer does not copy the content. After zip_file_add succeeds, the archive owns the
// source; only on failure is it freed here. Any failed step returns false.
bool Add(zip_t* archive, const char* name, std::string_view content) {
    zip_source_t* source = zip_source_buffer(archive, content.data(), content.size(), 0);
    if (!source) return false;
    const zip_int64_t index = zip_file_add(archive, name, source, ZIP_FL_OVERWRITE);
    if (index < 0) {
        zip_source_free(source);
        return false;
    }
    return zip_set_file_compression(archive, static_cast<zip_uint64_t>(index), ZIP_CM_STORE, 0) ==
           0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace velquist;
    // The first byte is the selector, so an empty input has nothing to test.
    if (size == 0) return 0;
    const std::uint8_t selector = data[0];
    const std::string_view part(reinterpret_cast<const char*>(data) + 1, size - 1);
    // Example: selector 0x85 gives 0x05 % 3 = 2, which is the workbook part, and its high bit
    // picks the paid import.
    const int which = (selector & 0x7F) % 3;
    const RankKind kind = (selector & 0x80) ? RankKind::Paid : RankKind::Natural;

    const std::string path = (fuzz::ScratchFolder() / "part.xlsx").string();
    int error = 0;
    // ZIP_TRUNCATE empties the file left by the previous input, so only this input's package is
    // read.
    zip_t* archive = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
    FUZZ_CHECK(archive != nullptr);
    // The buffers must outlive zip_close, which reads them.
    bool added = Add(archive, "[Content_Types].xml", kContentTypes) &&
                 Add(archive, "_rels/.rels", kPackageRels) &&
                 Add(archive, "xl/_rels/workbook.xml.rels", kWorkbookRels) &&
                 Add(archive, "xl/workbook.xml", which == 2 ? part : kWorkbook) &&
                 Add(archive, "xl/worksheets/sheet1.xml", which == 0 ? part : kSheet) &&
                 Add(archive, "xl/sharedStrings.xml", which == 1 ? part : kSharedStrings);
    // A package that cannot be built fails its check before the reader is ever reached.
    FUZZ_CHECK(added);
    FUZZ_CHECK(zip_close(archive) == 0);

    // Whatever the fuzzed part holds, the reader must refuse with nothing kept or give keywords
    // storable for the selected kind.
    fuzz::CheckKeywordFile(import_detail::ReadWorkbookHere(path, kind), kind);
    return 0;
}
