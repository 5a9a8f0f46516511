/*
 * Tests reading keyword files and importing them. ReadKeywordFile turns a txt, csv, xlsx or xls
 * file into keywords for natural ranks, or into keyword, unit and plan entries for paid ones. It
 * trims and cuts each value and refuses damaged, oversized or unsupported files with a message and
 * a reason. ImportKeywordFile adds what was read to the database and reports through the notifier.
 * Small helpers here build UTF-16 bytes and repeated text; the workbook helpers build xlsx and xls
 * files by running Python scripts in the test folder.
 */
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "records/keyword_import.h"
#include "records/sheet_keywords.h"
#include "records/text_decoding.h"
#include "records_test_support.h"
#include "workbook_test_support.h"

namespace velquist {
namespace {

using testing::FileText;
using testing::MakeXls;
using testing::MakeXlsx;
using testing::RecordingNotifier;
using testing::RunPython;
using testing::WriteFile;

using Rows = std::vector<std::vector<std::string>>;
using namespace std::string_literals;

// Prefixes a byte-order mark, then writes each UTF-16 unit in the chosen order: unit 0x0041 gives
// bytes 41 00 little-endian and 00 41 big-endian. Characters beyond 0xFFFF already arrive as two
// surrogate units in the u16string.
std::string Utf16(const std::u16string& text, bool bigEndian) {
    std::string bytes = bigEndian ? "\xFE\xFF" : "\xFF\xFE";
    for (const char16_t unit : text) {
        // The cast keeps only the low 8 bits of each value.
        const char high = static_cast<char>(unit >> 8);
        const char low = static_cast<char>(unit & 0xFF);
        bytes += bigEndian ? std::string{high, low} : std::string{low, high};
    }
    return bytes;
}

std::string Repeat(const std::string& text, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += text;
    return out;
}

class KeywordImport : public testing::RecordsTest {
  protected:
    // Writes bytes into the test folder and returns the full path.
    std::string file(const std::string& name, const std::string& bytes) {
        const std::string path = folder() + "/" + name;
        WriteFile(path, bytes);
        return path;
    }
    std::string path(const std::string& name) const { return folder() + "/" + name; }

    // The paid entries as (keyword, unit, plan) rows.
    static Rows Entries(const KeywordFile& read) {
        Rows rows;
        for (const auto& e : read.entries) rows.push_back({e.keyword, e.unit, e.plan});
        return rows;
    }
};

TEST_F(KeywordImport, TextFilesInEveryEncodingGiveOneTrimmedKeywordPerLine) {
    const std::string full = "\xE3\x80\x80";  // ideographic space
    // Byte marks are dropped and CRLF, LF and lone CR all end lines. Blank lines are skipped, and
    // csv commas and quotes are kept as text. Ideographic and no-break spaces trim like ASCII
    // ones.
    struct Case {
        std::string name;
        std::string bytes;
        std::vector<std::string> keywords;
    } cases[] = {
        {"bom_crlf.txt",
         "\xEF\xBB\xBF \xE9\xB2\x9C\xE8\x8A\xB1 \r\n\t玫瑰\r\n\r\n",
         {"鲜花", "玫瑰"}},
        {"utf16le.txt",
         Utf16(u"鲜花\r\n玫瑰 rose\r\n😀 emoji", false),
         {"鲜花", "玫瑰 rose", "😀 emoji"}},
        {"utf16be.txt", Utf16(u"鲜花\r\n玫瑰\r\n", true), {"鲜花", "玫瑰"}},
        // 鲜花, 玫瑰, a two-byte euro sign and a four-byte character, without a mark.
        {"gb18030.csv",
         "\xCF\xCA\xBB\xA8\r\n\xC3\xB5\xB9\xE5 \xA2\xE3\r\n\x95\x32\x82\x36",
         {"鲜花", "玫瑰 €", "𠀀"}},
        {"bare_lf.txt", "one\ntwo\n\nthree", {"one", "two", "three"}},
        {"lone_cr.txt", "one\rtwo\r\n", {"one", "two"}},
        {"lines.csv", "a,b,c\r\n\"quoted, kept\"\r\n", {"a,b,c", "\"quoted, kept\""}},
        {"wide_spaces.txt", full + "词" + full + "\r\n\xC2\xA0nbsp\xC2\xA0\n", {"词", "nbsp"}},
        // Cut at 63 characters, never inside one, and trimmed again after the cut.
        {"long.txt",
         Repeat("长", 70) + "\n" + std::string(62, 'a') + "😀😀\n" + std::string(62, 'b') + " c",
         {Repeat("长", 63), std::string(62, 'a') + "😀", std::string(62, 'b')}},
    };
    // In long.txt, 70 repeats cut to 63. 62 a's plus two emoji keep one emoji, which counts as one
    // character. 62 b's, a space and c cut to 63 end on the space, which the second trim removes.
    for (const auto& c : cases) {
        const KeywordFile read = ReadKeywordFile(file(c.name, c.bytes), RankKind::Natural);
        EXPECT_TRUE(read.ok()) << c.name << ": " << read.message << " " << read.reason;
        EXPECT_EQ(read.keywords, c.keywords) << c.name;
    }
}

TEST_F(KeywordImport, RefusedFilesShowTheirMessageAndAddNothing) {
    // A folder named like a text file, to test refusal of anything that is not a regular file.
    std::filesystem::create_directory(path("folder.txt"));
    struct Case {
        std::string name;
        std::string bytes;  // not written when empty and the name is a folder or missing
        std::string message;
        std::string reason;  // part of the reason
    } cases[] = {
        {"blank.txt", "\r\n   \r\n\t\n\xE3\x80\x80\n", kImportEmpty, "no keyword"},
        {"empty.csv", "", kImportEmpty, "no keyword"},
        {"nul.txt", "fine\r\nbro\0ken\r\n"s, kImportUnreadable, "line 2 holds a NUL byte"},
        {"utf16_no_mark.txt", "a\0b\0"s, kImportUnreadable, "NUL"},
        {"bad_utf8.txt", "\xEF\xBB\xBFok\r\n\xFF\xFE\xFD", kImportUnreadable, "not UTF-8"},
        {"odd_utf16.txt",
         "\xFF\xFE"
         "a\0b"s,
         kImportUnreadable, "middle of a character"},
        {"lone_surrogate.txt",
         Utf16(u"ok\r\n", false) + "\x3D\xD8"
                                   "a\0"s,
         kImportUnreadable, "broken UTF-16"},
        {"upper.TXT", "x", kImportBadExtension, ".txt, .csv"},
        {"mixed.Xlsx", "x", kImportBadExtension, ".txt, .csv"},
        {"keywords.txt.bak", "x", kImportBadExtension, ".txt, .csv"},
        {"no_extension", "x", kImportBadExtension, ".txt, .csv"},
        {"missing.txt", "", kImportUnreadable, "cannot be opened"},
        {"folder.txt", "", kImportUnreadable, "not a regular file"},
        {"text.xls", "关键词\r\n鲜花\r\n", kImportUnreadable, "neither an xlsx nor an xls"},
        {"text.xlsx", "关键词\r\n鲜花\r\n", kImportUnreadable, "neither an xlsx nor an xls"},
        {"fake_zip.xlsx", "PK\x03\x04 and no zip after", kImportUnreadable, "not a readable xlsx"},
    };
    for (const auto& c : cases) {
        std::string target = path(c.name);
        // Files are written only when there are bytes, except the empty case, which needs a
        // zero-length file; missing.txt and folder.txt keep only their path.
        if (!c.bytes.empty() || c.name.starts_with("empty")) target = file(c.name, c.bytes);
        // Each file must be refused the same way for both kinds.
        for (const RankKind kind : {RankKind::Natural, RankKind::Paid}) {
            RecordingNotifier notifier;
            const ImportOutcome outcome = ImportKeywordFile(dbPath(), target, kind, notifier);
            EXPECT_FALSE(outcome.add.committed) << c.name;
            EXPECT_EQ(notifier.messages, std::vector<std::string>{c.message}) << c.name;
            EXPECT_EQ(notifier.captions, std::vector<std::string>{"提示"}) << c.name;
            // Only part of the reason is compared, since a reason can carry more detail, such as
            // which line.
            EXPECT_NE(outcome.file.reason.find(c.reason), std::string::npos)
                << c.name << ": " << outcome.file.reason;
        }
    }
    // No refusal wrote anything to any of the four tables.
    EXPECT_EQ(count("seokeyword") + count("keyword") + count("plan") + count("unit"), 0);
}

TEST_F(KeywordImport, PaidTextImportFilesEveryKeywordUnderTheDefaultPlanAndUnit) {
    RecordingNotifier notifier;
    // Set by the callback from the add outcome; staying -1 would mean it never ran.
    int committed = -1;
    const ImportOutcome outcome =
        ImportKeywordFile(dbPath(), file("paid.txt", "鲜花\r\n玫瑰\r\n鲜花\r\n"), RankKind::Paid,
                          notifier, [&](const AddOutcome& outcome) { committed = outcome.added; });
    EXPECT_TRUE(outcome.add.committed);
    // Three lines read, the repeated keyword skipped, so two are added.
    EXPECT_EQ(outcome.keywordsRead, 3u);
    EXPECT_EQ(committed, 2);
    EXPECT_EQ(rows("SELECT keyword, unit, plan FROM keyword ORDER BY keywordId"),
              (Rows{{"鲜花", "默认", "默认"}, {"玫瑰", "默认", "默认"}}));
    // Only the default plan was created.
    EXPECT_EQ(rows("SELECT plan FROM plan"), Rows{{"默认"}});
    EXPECT_EQ(notifier.messages,
              std::vector<std::string>{"您添加的内容包含已有的或重复的项，其余项已添加完毕"});
}

TEST_F(KeywordImport, HugeTextFilesAreRefusedBeforeTheyTakeMemory) {
    // A sparse file: its size is past the limit without using the disk.
    const std::string big = path("huge.txt");
    WriteFile(big, "a\n");
    // kMaxTextFileBytes + 1 is the smallest size past the limit; the file holds two written bytes
    // and the rest is a hole.
    ASSERT_EQ(truncate(big.c_str(), static_cast<off_t>(kMaxTextFileBytes + 1)), 0);
    KeywordFile read = ReadKeywordFile(big, RankKind::Natural);
    EXPECT_EQ(read.message, kImportUnreadable);
    EXPECT_NE(read.reason.find("larger than 64 MB"), std::string::npos) << read.reason;

    std::string lines;
    // i runs to kMaxImportKeywords inclusive, one line more than allowed.
    for (std::size_t i = 0; i <= kMaxImportKeywords; ++i) lines += "k" + std::to_string(i) + "\n";
    read = ReadKeywordFile(file("many.txt", lines), RankKind::Natural);
    EXPECT_EQ(read.message, kImportUnreadable);
    EXPECT_NE(read.reason.find("more than 1000000 keywords"), std::string::npos) << read.reason;
    // Past the count nothing is returned, not a list cut short.
    EXPECT_TRUE(read.keywords.empty());
}

// A named pipe under a keyword file's name is no file: it is refused at once, not waited on.
TEST_F(KeywordImport, APipeNamedLikeAKeywordFileIsRefusedWithoutWaiting) {
    for (const char* name : {"pipe.txt", "pipe.xlsx"}) {
        SCOPED_TRACE(name);
        // Opening a pipe for reading blocks until a writer appears, so the test would hang if the
        // file were opened before its type was checked.
        ASSERT_EQ(mkfifo(path(name).c_str(), 0600), 0);
        const KeywordFile read = ReadKeywordFile(path(name), RankKind::Natural);
        EXPECT_EQ(read.message, kImportUnreadable);
        EXPECT_EQ(read.reason, "it is not a regular file");
    }
}

TEST(ImportedNumbers, ShowAsASpreadsheetShowsThem) {
    const std::pair<double, const char*> cases[] = {
        {12345, "12345"}, {1.5, "1.5"}, {0.1 + 0.2, "0.3"}, {13800138000, "13800138000"},
        {1e20, "1E+20"},  {-0.0, "0"},  {-42, "-42"},
    };
    // 0.1 + 0.2 is 0.30000000000000004 as a double but must show as 0.3; whole numbers stay whole,
    // 1e20 takes exponent form and negative zero shows as 0.
    for (const auto& [value, shown] : cases) EXPECT_EQ(import_detail::NumberText(value), shown);
}

TEST_F(KeywordImport, XlsxHeadingsFromAToZNumbersAndTheEndOfTheData) {
    // Headings may sit in any column from A to Z and are trimmed: Z1 is the keyword heading, Y1
    // the unit and A1 the plan. Whitespace-only Z8 counts as blank and ends the data, so Z9 is
    // never read.
    MakeXlsx(folder(), path("z.xlsx"), R"(
ws['Y1'] = '推广单元'
ws['Z1'] = ' 关键词 '
ws['A1'] = '推广计划'
ws['Z2'] = 12345
ws['Z3'] = 1.5
ws['Z4'] = 0.1 + 0.2
ws['Z5'] = 13800138000
ws['Z6'] = True
ws['Z7'] = '  文本  '
ws['A7'] = 'P'
ws['Y7'] = 'U'
ws['Z8'] = '   '
ws['Z9'] = 'after the gap'
)");
    KeywordFile read = ReadKeywordFile(path("z.xlsx"), RankKind::Natural);
    ASSERT_TRUE(read.ok()) << read.reason;
    EXPECT_EQ(read.keywords,
              (std::vector<std::string>{"12345", "1.5", "0.3", "13800138000", "TRUE", "文本"}));
    // Rows without unit or plan get the default names.
    read = ReadKeywordFile(path("z.xlsx"), RankKind::Paid);
    ASSERT_TRUE(read.ok()) << read.reason;
    EXPECT_EQ(Entries(read).back(), (std::vector<std::string>{"文本", "U", "P"}));
    EXPECT_EQ(Entries(read).front(), (std::vector<std::string>{"12345", "默认", "默认"}));

    // AA1 is past Z, a heading on row 2 is not on the heading row, and an empty sheet has none, so
    // all are bad workbooks; a heading whose column has no data is empty.
    struct Refused {
        std::string name;
        std::string body;
        std::string message;
    } refused[] = {
        {"aa.xlsx", "ws['AA1'] = '关键词'\nws['AA2'] = 'x'", kImportBadWorkbook},
        {"second_row.xlsx", "ws['A2'] = '关键词'\nws['A3'] = 'x'", kImportBadWorkbook},
        {"empty_sheet.xlsx", "", kImportBadWorkbook},
        {"heading_only.xlsx", "ws['B1'] = '关键词'\nws['C2'] = 'beside'", kImportEmpty},
        // A heading merged downwards is a heading, not data.
        {"tall_heading.xlsx", "ws['A1'] = '关键词'\nws.merge_cells('A1:A3')\nws['A5'] = 'x'",
         kImportEmpty},
    };
    for (const auto& r : refused) {
        MakeXlsx(folder(), path(r.name), r.body);
        RecordingNotifier notifier;
        const auto outcome = ImportKeywordFile(dbPath(), path(r.name), RankKind::Paid, notifier);
        EXPECT_EQ(notifier.messages, std::vector<std::string>{r.message}) << r.name;
    }
    EXPECT_EQ(count("keyword"), 0);
}

TEST_F(KeywordImport, MergedCellsCountInEveryRowTheyCover) {
    // A merged value counts in each row it covers. P1 spans rows 2 to 4 and U1 rows 2 to 3, so kw3
    // gets the default unit. kw4 spans rows 5 to 7, giving three identical entries, and the gap at
    // row 8 ends the data. The heading merged over C1:D1 still marks column C.
    const std::string sheet = R"(
ws['A1'] = '推广计划'
ws['B1'] = '关键词'
ws['C1'] = '推广单元'
ws.merge_cells('C1:D1')
ws['A2'] = 'P1'
ws.merge_cells('A2:A4')
ws['B2'] = 'kw1'
ws['B3'] = 'kw2'
ws['B4'] = 'kw3'
ws['C2'] = 'U1'
ws.merge_cells('C2:C3')
ws['B5'] = 'kw4'
ws.merge_cells('B5:B7')
ws['B9'] = 'after the gap'
)";
    const Rows expected = {{"kw1", "U1", "P1"},     {"kw2", "U1", "P1"},
                           {"kw3", "默认", "P1"},   {"kw4", "默认", "默认"},
                           {"kw4", "默认", "默认"}, {"kw4", "默认", "默认"}};
    MakeXlsx(folder(), path("merged.xlsx"), sheet);
    // xlwt numbers rows and columns from 0: write_merge(first row, last row, first col, last col).
    MakeXls(folder(), path("merged.xls"), R"(
ws.write(0, 0, '推广计划')
ws.write(0, 1, '关键词')
ws.write_merge(0, 0, 2, 3, '推广单元')
ws.write_merge(1, 3, 0, 0, 'P1')
ws.write(1, 1, 'kw1')
ws.write(2, 1, 'kw2')
ws.write(3, 1, 'kw3')
ws.write_merge(1, 2, 2, 2, 'U1')
ws.write_merge(4, 6, 1, 1, 'kw4')
ws.write(8, 1, 'after the gap')
)");
    // The xlsx and xls forms of the same sheet must give the same entries.
    for (const std::string name : {"merged.xlsx", "merged.xls"}) {
        const KeywordFile read = ReadKeywordFile(path(name), RankKind::Paid);
        ASSERT_TRUE(read.ok()) << name << ": " << read.reason;
        EXPECT_EQ(Entries(read), expected) << name;
    }
    RecordingNotifier notifier;
    const auto outcome = ImportKeywordFile(dbPath(), path("merged.xls"), RankKind::Paid, notifier);
    // Of six entries the two repeated kw4 ones are skipped, so four are added.
    EXPECT_EQ(outcome.add.added, 4);
    EXPECT_EQ(outcome.add.skipped, 2);
    // Three units: U1 and the default unit under P1, and the default unit under the default plan.
    EXPECT_EQ(rows("SELECT plan, unit FROM unit JOIN plan USING (planid) ORDER BY unitid"),
              (Rows{{"P1", "U1"}, {"P1", "默认"}, {"默认", "默认"}}));
}

TEST_F(KeywordImport, XlsNumbersDatesAndTheFirstSheetOnly) {
    // Column 25 is Z. The cell with a date number format reads back as formatted date text, and
    // the second sheet is ignored.
    MakeXls(folder(), path("numbers.xls"), R"(
import datetime
style = xlwt.easyxf(num_format_str='YYYY-MM-DD')
ws.write(0, 25, '关键词')
ws.write(1, 25, 12345)
ws.write(2, 25, 1.5)
ws.write(3, 25, datetime.date(2024, 1, 5), style)
ws.write(4, 25, ' 文本 ')
other = wb.add_sheet('S2')
other.write(0, 0, '关键词')
other.write(1, 0, 'not this sheet')
)");
    const KeywordFile read = ReadKeywordFile(path("numbers.xls"), RankKind::Natural);
    ASSERT_TRUE(read.ok()) << read.reason;
    EXPECT_EQ(read.keywords, (std::vector<std::string>{"12345", "1.5", "2024-01-05", "文本"}));
}

// What Excel itself writes: relative part names, prefixed element names, shared strings with
// rich text and reading aids, cells without references, a missing row inside a merged area.
TEST_F(KeywordImport, HandWrittenXlsxLikeExcelsOwn) {
    RunPython(folder(), R"(
import sys, zipfile
ns = 'xmlns:x="http://schemas.openxmlformats.org/spreadsheetml/2006/main" xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships"'
rel = 'http://schemas.openxmlformats.org/officeDocument/2006/relationships/'
z = zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_DEFLATED)
z.writestr('[Content_Types].xml', '<Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types"/>')
z.writestr('_rels/.rels', '<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships"><Relationship Id="rId1" Type="' + rel + 'officeDocument" Target="xl/book.xml"/></Relationships>')
z.writestr('xl/_rels/book.xml.rels', '<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships"><Relationship Id="c" Type="' + rel + 'chartsheet" Target="charts/c.xml"/><Relationship Id="w" Type="' + rel + 'worksheet" Target="./sheets/../sheets/data.xml"/><Relationship Id="s" Type="' + rel + 'sharedStrings" Target="strings.xml"/><Relationship Id="h" Type="' + rel + 'hyperlink" Target="http://example.com" TargetMode="External"/></Relationships>')
z.writestr('xl/book.xml', '<?xml version="1.0" encoding="UTF-8"?><x:workbook ' + ns + '><x:sheets><x:sheet name="Chart" sheetId="2" r:id="c"/><x:sheet name="Data" sheetId="1" r:id="w"/></x:sheets></x:workbook>')
z.writestr('xl/strings.xml', '<x:sst ' + ns + '><x:si><x:t>关键词</x:t></x:si><x:si><x:r><x:t>红</x:t></x:r><x:r><x:rPr/><x:t xml:space="preserve">玫瑰 </x:t></x:r><x:rPh><x:t>ほうもん</x:t></x:rPh></x:si><x:si><x:t>A&amp;B &lt;tag&gt; &#x1F600;</x:t></x:si><x:si><x:t>合并</x:t></x:si></x:sst>')
z.writestr('xl/sheets/data.xml', '<x:worksheet ' + ns + '><x:dimension ref="A1:B6"/><x:sheetData>'
  '<x:row r="1"><x:c t="s"><x:v>0</x:v></x:c></x:row>'
  '<x:row r="2"><x:c r="A2" t="s"><x:v>1</x:v></x:c></x:row>'
  '<x:row r="3"><x:c r="A3" t="s"><x:v>2</x:v></x:c></x:row>'
  '<x:row><x:c r="A4"><x:f>SUM(1,2)</x:f><x:v>3</x:v></x:c></x:row>'
  '<x:row r="5"><x:c r="A5" t="str"><x:f>"x"</x:f><x:v>formula text</x:v></x:c></x:row>'
  '<x:row r="6"><x:c r="A6" t="s"><x:v>3</x:v></x:c></x:row>'
  '<x:row r="8"><x:c r="B8" t="inlineStr"><x:is><x:t>beside</x:t></x:is></x:c></x:row>'
  '</x:sheetData><x:mergeCells count="1"><x:mergeCell ref="A6:A8"/></x:mergeCells></x:worksheet>')
z.close()
)",
              {path("excel.xlsx")});
    // Rich-text runs join and the reading-aid run is dropped, then the trailing space is trimmed.
    // Entities and character references decode. A formula cell gives its cached value. Cells and
    // rows without references take their position. The merge A6:A8 covers missing row 7. B8 is
    // outside the keyword column.
    const KeywordFile read = ReadKeywordFile(path("excel.xlsx"), RankKind::Natural);
    ASSERT_TRUE(read.ok()) << read.reason;
    EXPECT_EQ(read.keywords, (std::vector<std::string>{"红玫瑰", "A&B <tag> 😀", "3", "formula text",
                                                       "合并", "合并", "合并"}));
}

TEST_F(KeywordImport, DamagedWorkbooksAreRefusedAsUnreadable) {
    MakeXlsx(folder(), path("good.xlsx"), "ws['A1'] = '关键词'\nws['A2'] = 'x'");
    const std::string good = FileText(path("good.xlsx"));
    // Half the file loses the zip's central directory, which sits at its end.
    WriteFile(path("truncated.xlsx"), good.substr(0, good.size() / 2));
    // Cutting 10 bytes already breaks the end-of-central-directory record, which takes at least 22
    // bytes.
    WriteFile(path("cut_short.xlsx"), good.substr(0, good.size() - 10));
    // The sheet claims little and unpacks to 300 MB of blanks.
    RunPython(folder(), R"(
import sys, zipfile
src = zipfile.ZipFile(sys.argv[1])
out = zipfile.ZipFile(sys.argv[2], 'w', zipfile.ZIP_DEFLATED, compresslevel=1)
for item in src.infolist():
    data = src.read(item.filename)
    if item.filename.endswith('sheet1.xml'):
        data = data.replace(b'<sheetData>', b'<sheetData>' + b' ' * (300 << 20))
    out.writestr(item.filename, data)
out.close()
)",
              {path("good.xlsx"), path("bomb.xlsx")});
    // A character reference to NUL, which no keyword may hold.
    RunPython(folder(), R"(
import sys, zipfile
src = zipfile.ZipFile(sys.argv[1])
out = zipfile.ZipFile(sys.argv[2], 'w')
for item in src.infolist():
    data = src.read(item.filename)
    if item.filename.endswith('sheet1.xml'):
        data = data.replace(b'<t>x</t>', b'<t>x&#0;y</t>')
    out.writestr(item.filename, data)
out.close()
)",
              {path("good.xlsx"), path("nul_cell.xlsx")});
    MakeXls(folder(), path("good.xls"), "ws.write(0, 0, '关键词')\nws.write(1, 0, 'x')");
    const std::string xls = FileText(path("good.xls"));
    WriteFile(path("truncated.xls"), xls.substr(0, xls.size() / 2));

    // bomb.xlsx packs 300 MB of spaces into a small part, over the 256 MB unpacked limit; nul_cell
    // puts a NUL reference in row 2.
    const std::pair<const char*, const char*> cases[] = {
        {"truncated.xlsx", "not a readable xlsx"},
        {"cut_short.xlsx", "not a readable xlsx"},
        {"bomb.xlsx", "unpacks to more than 256 MB"},
        {"nul_cell.xlsx", "row 2 holds text that cannot be stored"},
        {"truncated.xls", "damaged"},
    };
    for (const auto& [name, reason] : cases) {
        const KeywordFile read = ReadKeywordFile(path(name), RankKind::Natural);
        EXPECT_EQ(read.message, kImportUnreadable) << name;
        EXPECT_NE(read.reason.find(reason), std::string::npos) << name << ": " << read.reason;
        EXPECT_TRUE(read.keywords.empty()) << name;
    }
    // A workbook saved under the other extension is still read.
    std::filesystem::copy_file(path("good.xlsx"), path("really_xlsx.xls"));
    std::filesystem::copy_file(path("good.xls"), path("really_xls.xlsx"));
    for (const std::string name : {"really_xlsx.xls", "really_xls.xlsx"})
        EXPECT_EQ(ReadKeywordFile(path(name), RankKind::Natural).keywords,
                  std::vector<std::string>{"x"})
            << name;
}

TEST_F(KeywordImport, HundredThousandRowsOfXlsxAndSixtyThousandOfXls) {
    MakeXlsx(folder(), path("big.xlsx"), R"(
ws['B1'] = '关键词'
for i in range(100000):
    ws.cell(row=i + 2, column=2, value='关键词%d' % i)
)");
    // Enough rows that the merged areas sit in large sectors of the file.
    MakeXls(folder(), path("big.xls"), R"(
ws.write(0, 0, '关键词')
for i in range(60000):
    ws.write(i + 1, 0, 'kw%d' % i)
ws.write_merge(60001, 60003, 0, 0, 'merged at the end')
)");
    // The timer covers reading and adding all 100000 rows.
    const auto start = std::chrono::steady_clock::now();
    RecordingNotifier notifier;
    const auto outcome = ImportKeywordFile(dbPath(), path("big.xlsx"), RankKind::Natural, notifier);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(outcome.add.added, 100000);
    EXPECT_LT(seconds, 30.0);
    // keywordIds run from 1 in row order, so ids 1 and 100000 are the first and last rows.
    EXPECT_EQ(rows("SELECT keyword FROM seokeyword WHERE keywordId IN (1, 100000)"),
              (Rows{{"关键词0"}, {"关键词99999"}}));

    const KeywordFile read = ReadKeywordFile(path("big.xls"), RankKind::Natural);
    ASSERT_TRUE(read.ok()) << read.reason;
    // 60000 rows plus the three rows the merged cell covers.
    ASSERT_EQ(read.keywords.size(), 60003u);
    EXPECT_EQ(read.keywords[59999], "kw59999");
    EXPECT_EQ(read.keywords.back(), "merged at the end");
}

}  // namespace
}  // namespace velquist
