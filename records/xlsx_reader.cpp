/*
 * Reads the first worksheet of an xlsx package for the keyword import. ReadXlsxSheet opens the zip
 * through WorkbookArchive and follows the package relationships to the workbook part. The
 * workbook's relationships then lead to its first worksheet in tab order and to the shared
 * strings, and each part is read whole under a size limit. The sheet's XML is checked once and
 * parsed twice: MergedAreasHandler collects merged ranges, then SheetRowsHandler passes the
 * heading row and each later row, gaps filled with empty rows, to the SheetKeywordCollector.
 * Failures travel as WorkbookError and become the returned reason; StopReading ends parsing early
 * and counts as success.
 */
#include "records/xlsx_reader.h"

#include <fmt/format.h>
#include <zip.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <memory>
#include <orcus/sax_parser.hpp>
#include <unordered_map>
#include <vector>

#include "records/keyword_import.h"
#include "records/sheet_keywords.h"
#include "records/text_decoding.h"
#include "records/xml_markup.h"

// The package is read with libzip and its XML parts with orcus' SAX parser. orcus' own xlsx
// import finds no worksheet in workbooks whose relationships name their parts by absolute path,
// as Python's writers do, and it keeps every cell of every sheet; the import needs three columns
// of one sheet.

namespace velquist::import_detail {

namespace {

// Why the workbook cannot be read, thrown from deep inside a parse.
struct WorkbookError {
    std::string reason;
};

// The keyword column has ended: the rest of the sheet is not needed.
struct StopReading {};

// Lets unique_ptr close the archive with zip_discard, which drops any changes; the archive is only
// read.
struct ZipDiscarder {
    void operator()(zip_t* archive) const noexcept { zip_discard(archive); }
};
struct ZipFileCloser {
    void operator()(zip_file_t* file) const noexcept { zip_fclose(file); }
};

// The workbook's zip container, opened read-only. One reader owns it; not shared between threads.
class WorkbookArchive {
  public:
    void open(const std::string& path) {
        int error = 0;
        // ZIP_CHECKCONS has libzip check the archive's consistency while opening. On failure the
        // error code is turned into a message before throwing.
        m_zip.reset(zip_open(path.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &error));
        if (m_zip) return;
        zip_error_t details;
        zip_error_init_with_code(&details, error);
        // The message is copied into failure before zip_error_fini releases the error.
        WorkbookError failure{std::string("it is not a readable xlsx (zip) file: ") +
                              zip_error_strerror(&details)};
        zip_error_fini(&details);
        throw failure;
    }

    bool has(const std::string& name) const {
        // Names are matched without regard to case, here and in read.
        return zip_name_locate(m_zip.get(), name.c_str(), ZIP_FL_NOCASE) >= 0;
    }

    // The unpacked part. Refuses one that unpacks to more than the part limit, whatever its
    // header claims, so a small hostile file cannot make the import allocate gigabytes.
    std::string read(const std::string& name) const {
        const zip_int64_t index = zip_name_locate(m_zip.get(), name.c_str(), ZIP_FL_NOCASE);
        if (index < 0) throw WorkbookError{fmt::format("the workbook lacks its part {}", name)};
        zip_stat_t stat;
        zip_stat_init(&stat);
        if (zip_stat_index(m_zip.get(), static_cast<zip_uint64_t>(index), 0, &stat) != 0)
            throw WorkbookError{fmt::format("its part {} cannot be read", name)};
        // A size from the zip header only lets an oversized part be refused before unpacking. The
        // loop below still counts the bytes actually unpacked.
        const bool sized = (stat.valid & ZIP_STAT_SIZE) != 0;
        if (sized && stat.size > kMaxWorkbookPartBytes) throw tooLarge(name);
        const std::unique_ptr<zip_file_t, ZipFileCloser> file(
            zip_fopen_index(m_zip.get(), static_cast<zip_uint64_t>(index), 0));
        if (!file)
            throw WorkbookError{
                fmt::format("its part {} cannot be unpacked: {}", name, zip_strerror(m_zip.get()))};
        // One byte beyond the claimed size lets a truthful part finish without growing, because
        // after size bytes the next read returns 0. A part without a size starts at 64 KiB.
        std::string content(sized ? stat.size + 1 : 1 << 16, '\0');
        std::size_t total = 0;
        for (;;) {
            // When full, the buffer doubles, up to one byte past the limit, and filling that last
            // size proves the part too large. A part claiming 100 bytes but holding 300 grows from
            // 101 to 202, then to 404.
            if (total == content.size()) {
                if (total > kMaxWorkbookPartBytes) throw tooLarge(name);
                content.resize(std::min<std::size_t>(total * 2, kMaxWorkbookPartBytes + 1));
            }
            const zip_int64_t n = zip_fread(file.get(), content.data() + total,
                                            static_cast<zip_uint64_t>(content.size() - total));
            if (n < 0)
                throw WorkbookError{
                    fmt::format("its part {} is damaged: {}", name, zip_file_strerror(file.get()))};
            // zip_fread returns 0 at the end of the part.
            if (n == 0) break;
            total += static_cast<std::size_t>(n);
        }
        if (total > kMaxWorkbookPartBytes) throw tooLarge(name);
        content.resize(total);
        return content;
    }

  private:
    static WorkbookError tooLarge(const std::string& name) {
        return {fmt::format("its part {} unpacks to more than {} MB", name,
                            kMaxWorkbookPartBytes >> 20)};
    }

    std::unique_ptr<zip_t, ZipDiscarder> m_zip;
};

// Refuses a part whose markup is cut off (see xml_markup.h); returns how often `countedElement`
// starts.
std::size_t CheckMarkup(const std::string& content, const std::string& part,
                        std::string_view countedElement = {}) {
    // Throws WorkbookError with the walk's problem; otherwise returns how often countedElement
    // starts.
    const MarkupWalk walk = WalkMarkup(content, countedElement);
    if (!walk.problem.empty())
        throw WorkbookError{
            fmt::format("its part {} is not well-formed XML: {}", part, walk.problem)};
    return walk.counted;
}

template <typename Handler>
void ParseXml(const std::string& content, Handler& handler, const std::string& part,
              bool checked = false) {
    // Callers that already ran CheckMarkup on this content pass checked to skip a second walk.
    if (!checked) CheckMarkup(content, part);
    orcus::sax_parser<Handler> parser(content.data(), content.size(), handler);
    try {
        parser.parse();
    } catch (const orcus::parse_error& e) {
        // The message may quote the byte at the error's offset: only one inside the part is
        // shown, and only as printable text.
        const auto offset = e.offset();
        // An offset outside the content means the input ran out, reported without quoting the
        // parser's message.
        if (offset < 0 || static_cast<std::size_t>(offset) >= content.size())
            throw WorkbookError{
                fmt::format("its part {} is not well-formed XML: it ends too early", part)};
        throw WorkbookError{
            fmt::format("its part {} is not well-formed XML: {}", part, PrintableAscii(e.what()))};
    }
}

// "xl/workbook.xml" gives "xl/"; a name without a slash lies in the root, whose folder is empty.
std::string FolderOf(std::string_view part) {
    const auto slash = part.rfind('/');
    return slash == std::string_view::npos ? std::string() : std::string(part.substr(0, slash + 1));
}

// "xl/workbook.xml" gives "xl/_rels/workbook.xml.rels", the part holding that part's
// relationships.
std::string RelationshipsOf(std::string_view part) {
    const std::string folder = FolderOf(part);
    return folder + "_rels/" + std::string(part.substr(folder.size())) + ".rels";
}

// A relationship target as a part name: relative to the source's folder, or absolute from the
// package root ("/xl/worksheets/sheet1.xml").
std::string ResolveTarget(std::string_view sourceFolder, std::string_view target) {
    // Joins the names, then rebuilds the result segment by segment: empty and "." segments vanish,
    // and ".." drops the previous one or is ignored at the root. Folder "xl/" with
    // "../docProps/app.xml" gives "docProps/app.xml", and "/xl/a.xml" gives "xl/a.xml".
    std::string joined = target.starts_with('/') ? std::string(target.substr(1))
                                                 : std::string(sourceFolder) + std::string(target);
    std::vector<std::string_view> segments;
    std::string_view rest = joined;
    while (!rest.empty()) {
        const auto slash = rest.find('/');
        const std::string_view segment = rest.substr(0, slash);
        rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
        if (segment == "..") {
            if (!segments.empty()) segments.pop_back();
        } else if (!segment.empty() && segment != ".") {
            segments.push_back(segment);
        }
    }
    std::string part;
    for (const auto segment : segments) {
        if (!part.empty()) part += '/';
        part += segment;
    }
    return part;
}

// "B12" → row 12 (1-based), column 1 (0-based). False when the text is no cell reference.
bool ParseCellReference(std::string_view text, int& row, int& column) {
    std::size_t i = 0;
    int col = 0;
    // Takes at most three letters, uppercased by clearing bit 0x20, as a base-26 number with A as
    // 1: "AB3" gives 1 * 26 + 2 = 28, so column 27 and row 3. A fourth letter reaches from_chars
    // and fails.
    while (i < text.size() && i < 3 &&
           ((text[i] >= 'A' && text[i] <= 'Z') || (text[i] >= 'a' && text[i] <= 'z'))) {
        col = col * 26 + ((text[i] & ~0x20) - 'A' + 1);
        ++i;
    }
    // No letters, or letters only, is not a reference.
    if (i == 0 || i == text.size()) return false;
    int number = 0;
    const auto [end, error] = std::from_chars(text.data() + i, text.data() + text.size(), number);
    // The row must be the whole rest of the text and lie from 1 to 1048576.
    if (error != std::errc() || end != text.data() + text.size() || number < 1 || number > 1048576)
        return false;
    row = number;
    column = col - 1;
    return true;
}

struct Relationship {
    std::string id;
    std::string type;
    std::string target;
};

// Relies on orcus reporting an element's attributes before its start_element. attribute fills
// m_pending, and start_element keeps it for a Relationship that is not external, then resets it
// for every element. end_declaration drops the XML declaration's attributes.
class RelationshipsHandler : public orcus::sax_handler {
  public:
    void end_declaration(std::string_view) { m_pending = {}; }
    void attribute(const orcus::sax::parser_attribute& a) {
        if (a.name == "Id") m_pending.id = a.value;
        if (a.name == "Type") m_pending.type = a.value;
        if (a.name == "Target") m_pending.target = a.value;
        if (a.name == "TargetMode") m_external = a.value == "External";
    }
    void start_element(const orcus::sax::parser_element& e) {
        if (e.name == "Relationship" && !m_external) relationships.push_back(m_pending);
        m_pending = {};
        m_external = false;
    }

    // Returns the first relationship whose type ends with the suffix, or null when none does.
    const Relationship* withType(std::string_view suffix) const {
        for (const auto& r : relationships)
            if (r.type.ends_with(suffix)) return &r;
        return nullptr;
    }
    // Returns the first relationship with exactly that id, or null when none has it.
    const Relationship* withId(std::string_view id) const {
        for (const auto& r : relationships)
            if (r.id == id) return &r;
        return nullptr;
    }

    std::vector<Relationship> relationships;

  private:
    Relationship m_pending;
    bool m_external = false;
};

// The relationship ids of the workbook's sheets, in tab order.
class WorkbookHandler : public orcus::sax_handler {
  public:
    void attribute(const orcus::sax::parser_attribute& a) {
        // Only a namespaced id attribute counts. start_element clears it for every element, so an
        // id is used only by the element that carries it.
        if (a.name == "id" && !a.ns.empty()) m_id = a.value;
    }
    void start_element(const orcus::sax::parser_element& e) {
        if (e.name == "sheet" && !m_id.empty()) sheetIds.push_back(m_id);
        m_id.clear();
    }

    std::vector<std::string> sheetIds;

  private:
    std::string m_id;
};

// Shared strings, already trimmed and cut as the import keeps them: nothing else is ever read
// from them, and a long text costs no more than 63 characters.
class SharedStringsHandler : public orcus::sax_handler {
  public:
    // Text is captured only inside t elements of an si and outside any rPh, so rich-text runs join
    // into one string. Each si adds exactly one entry, even an empty one, so indexes stay aligned
    // with the cells' s values.
    void start_element(const orcus::sax::parser_element& e) {
        if (e.name == "si") {
            m_text.clear();
            m_inItem = true;
        } else if (e.name == "rPh") {
            ++m_phonetic;  // reading aids shown above the text, not part of it
        } else if (e.name == "t") {
            m_capture = m_inItem && m_phonetic == 0;
        }
    }
    void end_element(const orcus::sax::parser_element& e) {
        if (e.name == "t") {
            m_capture = false;
        } else if (e.name == "rPh") {
            --m_phonetic;
        } else if (e.name == "si") {
            // ImportedText is applied once per item, after all of its runs are joined.
            strings.push_back(ImportedText(m_text));
            m_inItem = false;
        }
    }
    void characters(std::string_view text, bool) {
        if (m_capture) m_text.append(text);
    }

    std::vector<std::string> strings;

  private:
    std::string m_text;
    bool m_inItem = false;
    bool m_capture = false;
    int m_phonetic = 0;
};

// First pass over a sheet: its merged areas, which the file lists after the cells.
class MergedAreasHandler : public orcus::sax_handler {
  public:
    void attribute(const orcus::sax::parser_attribute& a) {
        // The ref attribute arrives before its element starts. start_element clears it for every
        // element, so only a mergeCell's own ref is used.
        if (a.name == "ref") m_ref = a.value;
    }
    void start_element(const orcus::sax::parser_element& e) {
        if (e.name == "mergeCell") add(m_ref);
        m_ref.clear();
    }

    std::vector<MergedArea> areas;

  private:
    // A ref without a colon, or with either end not a cell reference, is dropped. The ends are
    // swapped into order, so "C5:A2" becomes rows 2 to 5 and columns 0 to 2.
    void add(std::string_view ref) {
        const auto colon = ref.find(':');
        if (colon == std::string_view::npos) return;
        MergedArea area;
        if (!ParseCellReference(ref.substr(0, colon), area.firstRow, area.firstColumn) ||
            !ParseCellReference(ref.substr(colon + 1), area.lastRow, area.lastColumn))
            return;
        if (area.firstRow > area.lastRow) std::swap(area.firstRow, area.lastRow);
        if (area.firstColumn > area.lastColumn) std::swap(area.firstColumn, area.lastColumn);
        areas.push_back(area);
    }

    std::string m_ref;
};

// Second pass: the cells of the heading row and of the columns the import reads, row by row,
// with the value cells of the merged areas over those columns.
class SheetRowsHandler : public orcus::sax_handler {
  public:
    SheetRowsHandler(SheetKeywordCollector& sheet, const std::vector<std::string>& sharedStrings,
                     const std::vector<MergedArea>& merged)
        : m_sheet(sheet), m_sharedStrings(sharedStrings), m_merged(merged) {}

    void attribute(const orcus::sax::parser_attribute& a) {
        // Holds r and t for the element about to start; start_element clears them after every
        // element.
        if (a.name == "r") m_attrR = a.value;
        if (a.name == "t") m_attrT = a.value;
    }

    void start_element(const orcus::sax::parser_element& e) {
        const std::string_view name = e.name;
        if (name == "sheetData") {
            m_inData = true;
        } else if (m_inData && name == "row") {
            int row = 0;
            int unused = 0;
            // A row's number comes from r as a plain number, or failing that from a cell
            // reference; without either, it follows the last row seen.
            if (!ParseRowNumber(m_attrR, row) && !ParseCellReference(m_attrR, row, unused))
                row = m_lastRowSeen + 1;
            beginRow(row);
        } else if (m_inData && name == "c") {
            int cellRow = 0;
            int column = m_lastColumn + 1;  // kept when the cell has no reference
            ParseCellReference(m_attrR, cellRow, column);
            m_lastColumn = column;
            m_cellColumn = column;
            m_cellType = m_attrT;
            // Cells of a skipped row, and columns the handler does not want, are never captured.
            m_wantCell = !m_skipRow && wants(column);
            m_value.clear();
            m_inline.clear();
        } else if (name == "v") {
            m_captureValue = m_wantCell;
        } else if (name == "is") {
            m_inInline = true;
        } else if (name == "rPh") {
            ++m_phonetic;
        } else if (name == "t") {
            // Inline text counts only in t elements inside is and outside any rPh.
            m_captureInline = m_wantCell && m_inInline && m_phonetic == 0;
        }
        m_attrR.clear();
        m_attrT.clear();
    }

    void end_element(const orcus::sax::parser_element& e) {
        const std::string_view name = e.name;
        if (name == "v") {
            m_captureValue = false;
        } else if (name == "t") {
            m_captureInline = false;
        } else if (name == "is") {
            m_inInline = false;
        } else if (name == "rPh") {
            --m_phonetic;
        } else if (name == "c" && m_wantCell) {
            storeCell(m_cellColumn, cellText());
            m_wantCell = false;
        } else if (name == "row" && m_inData) {
            endRow();
        } else if (name == "sheetData") {
            m_inData = false;
        }
    }

    void characters(std::string_view text, bool) {
        if (m_captureValue)
            m_value.append(text);
        else if (m_captureInline)
            m_inline.append(text);
    }

    // After the whole sheet: a missing heading row breaks the rules; a merged keyword cell may
    // reach below the last row the file lists.
    void finish() {
        // No heading row was ever seen, so the collector gets an empty heading and nothing more.
        if (!m_headerTaken) {
            m_sheet.takeHeader({});
            return;
        }
        try {
            // Emits empty rows until the collector refuses one; that refusal, thrown as
            // StopReading, is the only way out of this loop.
            for (;;) emitRow(m_nextRow++, {});
        } catch (const StopReading&) {
        }
    }

  private:
    static bool ParseRowNumber(std::string_view text, int& row) {
        int number = 0;
        const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
        if (text.empty() || error != std::errc() || end != text.data() + text.size() ||
            number < 1 || number > 1048576)
            return false;
        row = number;
        return true;
    }

    // Before the heading is taken, every column below kHeadingColumns is read. After it, only the
    // collector's columns and the cells m_mergedCells reports as value cells are read.
    bool wants(int column) const {
        if (column < 0 || column >= kHeadingColumns) return false;
        if (!m_headerTaken) return true;
        return m_readColumn[column] || m_mergedCells.isValueCell(m_currentRow, column);
    }

    std::string cellText() const {
        // An s cell holds an index into the shared strings. An empty, unparsable or out-of-range
        // index fails the whole workbook.
        if (m_cellType == "s") {
            std::size_t index = 0;
            const auto [end, error] =
                std::from_chars(m_value.data(), m_value.data() + m_value.size(), index);
            if (m_value.empty() || error != std::errc() || index >= m_sharedStrings.size())
                throw WorkbookError{
                    fmt::format("row {} refers to a shared text the workbook lacks", m_currentRow)};
            return m_sharedStrings[index];
        }
        // Inline text is used when the type says so, or when there is no value at all.
        if (m_cellType == "inlineStr" || (m_value.empty() && !m_inline.empty())) return m_inline;
        if (m_cellType == "b") return m_value.empty() ? "" : m_value == "0" ? "FALSE" : "TRUE";
        // Text-like types and empty values pass through unchanged. Anything else that parses
        // wholly as a double goes through NumberText, so "1.50" becomes NumberText(1.5); text that
        // does not parse is kept as written.
        if (m_cellType == "str" || m_cellType == "e" || m_cellType == "d" || m_value.empty())
            return m_value;
        double number = 0;
        const auto [end, error] =
            std::from_chars(m_value.data(), m_value.data() + m_value.size(), number);
        if (error != std::errc() || end != m_value.data() + m_value.size()) return m_value;
        return NumberText(number);
    }

    void storeCell(int column, std::string text) {
        // After the heading, a merged value cell's text is also kept by row and column, because
        // its area may cover later rows that have no cell of their own.
        if (m_headerTaken && m_mergedCells.isValueCell(m_currentRow, column))
            m_mergedValues[MergedDataCells::Key(m_currentRow, column)] = text;
        m_cells[column] = std::move(text);
    }

    void beginRow(int row) {
        m_lastRowSeen = row;
        m_lastColumn = -1;
        m_skipRow = row < m_nextRow;  // a row listed twice or out of order
        if (m_skipRow) return;
        // A first listed row past row 1 means the sheet has no heading row, so an empty heading is
        // taken, which sets m_nextRow to 2. The loop below then emits an empty row for each number
        // skipped; for example, rows 2 to 4 go out empty before row 5.
        if (!m_headerTaken && row > 1) takeHeader({});
        while (m_nextRow < row) emitRow(m_nextRow++, {});
        m_currentRow = row;
        // Clears the previous row's cells, so columns this row lacks read as empty.
        for (auto& cell : m_cells) cell.clear();
    }

    void endRow() {
        if (m_skipRow) return;
        // The first row read becomes the heading when it is row 1; otherwise beginRow has already
        // taken an empty heading.
        if (!m_headerTaken) {
            takeHeader(m_cells);
            return;
        }
        emitRow(m_currentRow, m_cells);
        m_nextRow = m_currentRow + 1;
    }

    // m_nextRow becomes 2 because data rows follow the heading, and a refused heading stops the
    // parse. Negative entries in columns() are skipped. The merged cells are built only once those
    // columns are known.
    void takeHeader(const std::array<std::string, kHeadingColumns>& cells) {
        m_headerTaken = true;
        m_nextRow = 2;
        if (!m_sheet.takeHeader(cells)) throw StopReading{};
        for (const int column : m_sheet.columns())
            if (column >= 0) m_readColumn[column] = true;
        m_mergedCells.build(m_merged, m_sheet.columns());
    }

    // Builds one view per collector column. Each view is the row's cell text or, under a merged
    // area, the text stored for that area's top-left cell, empty if none was stored. The views
    // point into the cells, m_mergedValues or kNothing and are used only during takeRow. A column
    // below 0 stays empty.
    void emitRow(int row, const std::array<std::string, kHeadingColumns>& cells) {
        static const std::string kNothing;
        std::array<std::string_view, 3> values;
        for (std::size_t k = 0; k < 3; ++k) {
            const int column = m_sheet.columns()[k];
            if (column < 0) continue;
            values[k] = cells[column];
            if (const MergedArea* area = m_mergedCells.coveringArea(k, row)) {
                const auto value =
                    m_mergedValues.find(MergedDataCells::Key(area->firstRow, area->firstColumn));
                values[k] = value == m_mergedValues.end() ? kNothing : value->second;
            }
        }
        // A refusal ends the whole parse through StopReading.
        if (!m_sheet.takeRow(values)) throw StopReading{};
    }

    SheetKeywordCollector& m_sheet;
    const std::vector<std::string>& m_sharedStrings;
    const std::vector<MergedArea>& m_merged;

    std::string m_attrR;
    std::string m_attrT;
    bool m_inData = false;
    bool m_headerTaken = false;
    int m_nextRow = 1;
    int m_currentRow = 0;
    int m_lastRowSeen = 0;
    int m_lastColumn = -1;
    bool m_skipRow = false;

    int m_cellColumn = 0;
    std::string m_cellType;
    bool m_wantCell = false;
    bool m_captureValue = false;
    bool m_captureInline = false;
    bool m_inInline = false;
    int m_phonetic = 0;
    std::string m_value;
    std::string m_inline;

    // The texts of the current row's cells, cleared at each row's start.
    std::array<std::string, kHeadingColumns> m_cells;
    std::array<bool, kHeadingColumns> m_readColumn{};
    MergedDataCells m_mergedCells;
    // Texts of merged value cells, keyed by MergedDataCells::Key of row and column.
    std::unordered_map<std::uint64_t, std::string> m_mergedValues;
};

// Reads and parses one relationships part; a missing part throws WorkbookError through read.
RelationshipsHandler ReadRelationships(const WorkbookArchive& archive, const std::string& part) {
    RelationshipsHandler handler;
    const std::string content = archive.read(part);
    ParseXml(content, handler, part);
    return handler;
}

}  // namespace

std::string ReadXlsxSheet(const std::string& path, SheetKeywordCollector& sheet) {
    try {
        WorkbookArchive archive;
        archive.open(path);

        // Without package relationships, this part name is used. With them, the officeDocument
        // relationship decides, resolved from the package root.
        std::string workbookPart = "xl/workbook.xml";
        if (archive.has("_rels/.rels")) {
            const auto package = ReadRelationships(archive, "_rels/.rels");
            if (const Relationship* main = package.withType("/officeDocument"))
                workbookPart = ResolveTarget("", main->target);
        }
        const std::string workbookFolder = FolderOf(workbookPart);
        // The workbook's relationships are required, since read throws when the part is absent.
        const auto parts = ReadRelationships(archive, RelationshipsOf(workbookPart));

        WorkbookHandler workbook;
        ParseXml(archive.read(workbookPart), workbook, workbookPart);
        // The first worksheet in tab order; chart sheets hold no cells.
        std::string sheetPart;
        for (const std::string& id : workbook.sheetIds) {
            const Relationship* r = parts.withId(id);
            if (r && r->type.ends_with("/worksheet")) {
                sheetPart = ResolveTarget(workbookFolder, r->target);
                break;
            }
        }
        if (sheetPart.empty()) return "the workbook has no worksheet";

        SharedStringsHandler shared;
        if (const Relationship* r = parts.withType("/sharedStrings")) {
            const std::string part = ResolveTarget(workbookFolder, r->target);
            const std::string content = archive.read(part);
            // The si elements are counted while the markup is checked, before any string is built.
            // This lets a huge table be refused and the vector be reserved once, and the parse
            // then skips the second check.
            const std::size_t count = CheckMarkup(content, part, "si");
            if (count > kMaxSharedTexts)
                return fmt::format("its part {} lists more than {} shared texts", part,
                                   kMaxSharedTexts);
            shared.strings.reserve(count);
            ParseXml(content, shared, part, true);
        }

        // The sheet is read and checked once, then parsed twice, because the merged areas come
        // after the cells but must be known before the rows pass.
        const std::string content = archive.read(sheetPart);
        CheckMarkup(content, sheetPart);
        MergedAreasHandler merged;
        ParseXml(content, merged, sheetPart, true);
        SheetRowsHandler rows(sheet, shared.strings, merged.areas);
        // StopReading from the parse or from finish means the collector needs no more rows, which
        // counts as success.
        try {
            ParseXml(content, rows, sheetPart, true);
            rows.finish();
        } catch (const StopReading&) {
        }
        return {};
    } catch (const WorkbookError& e) {
        return e.reason;
    } catch (const std::bad_alloc&) {
        return "the workbook needs more memory than there is";
    } catch (const std::exception& e) {
        return std::string("the workbook is damaged: ") + e.what();
    }
}

}  // namespace velquist::import_detail
