/*
 * Decodes the BIFF5/7 and BIFF8 workbook stream of an .xls file. open keeps the stream, checks its
 * leading BOF and version, then walks the workbook-wide records once. That walk collects the code
 * page, the date system, the format codes reduced to NumberShape values, the format number of each
 * XF, the first worksheet's offset and, in BIFF8, the shared text table. readSheet must follow a
 * successful open: it walks the records from that offset and hands each wanted cell to the caller
 * as text, using those tables to turn numbers into dates or times. Every record is reached through
 * RecordAt, so a length that runs past the stream ends a walk rather than reading beyond it.
 */
#include "records/xls_workbook.h"

#include <fmt/format.h>

#include <bit>
#include <cmath>
#include <cstring>

#include "records/biff_text.h"
#include "records/compound_file.h"
#include "records/text_decoding.h"

namespace velquist::import_detail {

namespace {

// Record types.
constexpr std::uint16_t kBof = 0x0809, kEof = 0x000A, kContinue = 0x003C, kFilePass = 0x002F,
                        kCodePage = 0x0042, kDateMode = 0x0022, kFormat = 0x041E, kXf = 0x00E0,
                        kBoundSheet = 0x0085, kSst = 0x00FC, kLabelSst = 0x00FD, kLabel = 0x0204,
                        kRString = 0x00D6, kNumber = 0x0203, kRk = 0x027E, kMulRk = 0x00BD,
                        kFormula = 0x0006, kString = 0x0207, kBoolErr = 0x0205,
                        kMergedCells = 0x00E5, kSharedFormula = 0x04BC, kArray = 0x0221;

// One record as RecordAt splits it: the 16-bit type and a view of its body inside the stream that
// was searched.
struct Record {
    std::uint16_t type = 0;
    std::string_view data;
};

// The record at `at`; false at the end of the stream or for a record that runs past it.
bool RecordAt(std::string_view stream, std::size_t at, Record& record) {
    // Each record starts with a four-byte header, the type and then the body length, both 16-bit.
    // Checking at against the size first keeps the subtraction from wrapping.
    if (at > stream.size() || stream.size() - at < 4) return false;
    const std::size_t length = LoadU16(stream, at + 2);
    // A body length that reaches past the stream ends the walk instead of yielding a short record.
    if (stream.size() - at - 4 < length) return false;
    record.type = LoadU16(stream, at);
    record.data = stream.substr(at + 4, length);
    return true;
}

// The offset of the next record is header plus body, so a record at 10 with a 6-byte body is
// followed by one at 20.
std::size_t After(std::size_t at, const Record& record) { return at + 4 + record.data.size(); }

double LoadDouble(std::string_view bytes, std::size_t at) {
    // Joins the eight little-endian bytes, low word first, and reinterprets them as a double.
    const std::uint64_t bits = static_cast<std::uint64_t>(LoadU32(bytes, at)) |
                               static_cast<std::uint64_t>(LoadU32(bytes, at + 4)) << 32;
    return std::bit_cast<double>(bits);
}

// An RK number: a 30-bit integer or the high bits of a double, maybe divided by 100.
double RkValue(std::uint32_t rk) {
    // Bit 1 selects a signed integer in the upper 30 bits, shifted down arithmetically; otherwise
    // those 30 bits become the top of a double whose low 34 bits are zero. Bit 0 then divides by
    // 100: 0x192 gives 402 >> 2 = 100, and 0x193 gives 1.
    double value = (rk & 0x02) != 0
                       ? static_cast<double>(static_cast<std::int32_t>(rk) >> 2)
                       : std::bit_cast<double>(static_cast<std::uint64_t>(rk & 0xFFFFFFFC) << 32);
    if (rk & 0x01) value /= 100;
    return value;
}

// Maps a cell error code to the text a spreadsheet shows for it; an unlisted code gives an empty
// text.
std::string ErrorText(std::uint8_t code) {
    switch (code) {
        case 0x00:
            return "#NULL!";
        case 0x07:
            return "#DIV/0!";
        case 0x0F:
            return "#VALUE!";
        case 0x17:
            return "#REF!";
        case 0x1D:
            return "#NAME?";
        case 0x24:
            return "#NUM!";
        case 0x2A:
            return "#N/A";
        default:
            return {};
    }
}

// The shapes of the formats every workbook has without defining them, Chinese dates among them.
NumberShape BuiltinShape(std::uint16_t format) {
    // Used only when the workbook does not define the format itself. For example, format 14 gives
    // Date, 22 gives DateTime, 20 gives Time, and any number outside the listed ranges gives a
    // plain Number.
    if ((format >= 14 && format <= 17) || (format >= 27 && format <= 36) ||
        (format >= 50 && format <= 58))
        return NumberShape::Date;
    if (format == 22) return NumberShape::DateTime;
    if ((format >= 18 && format <= 21) || (format >= 45 && format <= 47)) return NumberShape::Time;
    return NumberShape::Number;
}

// Days since 1970-01-01 as a calendar date (proleptic Gregorian).
void CivilFromDays(long long days, long long& year, unsigned& month, unsigned& day) {
    // Shifts the count so days run from a March 1 epoch, which puts each leap day at the end of
    // its year. Each 400-year era holds 146097 days, and the era is rounded toward negative
    // infinity for days before that epoch.
    days += 719468;
    const long long era = (days >= 0 ? days : days - 146096) / 146097;
    const unsigned dayOfEra = static_cast<unsigned>(days - era * 146097);
    const unsigned yearOfEra =
        (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
    const unsigned dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
    const unsigned mp = (5 * dayOfYear + 2) / 153;
    day = dayOfYear - (153 * mp + 2) / 5 + 1;
    // mp counts months from March, so mp 10 and 11 are January and February; these belong to the
    // next calendar year, hence the month <= 2 term.
    month = mp < 10 ? mp + 3 : mp - 9;
    year = static_cast<long long>(yearOfEra) + era * 400 + (month <= 2);
}

}  // namespace

// Defined here, where CodePageText is a complete type, so the unique_ptr member can destroy it.
XlsWorkbook::XlsWorkbook() = default;
XlsWorkbook::~XlsWorkbook() = default;

// Scans one character at a time, skipping quoted text, the character after a backslash, underscore
// or asterisk, and bracketed sections. Letters are lowercased by setting bit 0x20. For example,
// "h:mm" sets time and month, so the m counts as minutes and the result is Time, while "mmm d"
// gives Date.
NumberShape ShapeOfFormat(std::string_view code) {
    bool date = false;
    bool time = false;
    bool month = false;
    for (std::size_t i = 0; i < code.size(); ++i) {
        const char c = code[i];
        if (c == ';') break;  // the first section decides
        if (c == '"') {
            const auto end = code.find('"', i + 1);
            // An unclosed quote or bracket ends the scan, and what was seen so far decides.
            if (end == std::string_view::npos) break;
            i = end;
        } else if (c == '\\' || c == '_' || c == '*') {
            ++i;
        } else if (c == '[') {
            const auto end = code.find(']', i + 1);
            if (end == std::string_view::npos) break;
            // Elapsed time ([h], [mm], [ss]); anything else there is a colour or a condition.
            const char first = i + 1 < end ? static_cast<char>(code[i + 1] | 0x20) : '\0';
            if (first == 'h' || first == 'm' || first == 's') time = true;
            i = end;
        } else {
            const char lower = static_cast<char>(c | 0x20);
            if (lower == 'y' || lower == 'd') date = true;
            if (lower == 'h' || lower == 's') time = true;
            if (lower == 'm') month = true;
        }
    }
    // "m" beside hours or seconds is minutes; alone it is a month.
    if (month && !time) date = true;
    if (date && time) return NumberShape::DateTime;
    if (date) return NumberShape::Date;
    if (time) return NumberShape::Time;
    return NumberShape::Number;
}

std::string ShapedNumberText(double value, NumberShape shape, bool date1904) {
    constexpr double kLastSerial = 2958465;  // 9999-12-31
    // Plain NumberText is returned for the Number shape and for values no calendar date can show:
    // non-finite, negative, or past the last serial.
    if (shape == NumberShape::Number || !std::isfinite(value) || value < 0 ||
        value >= kLastSerial + 1)
        return NumberText(value);
    // Splits the serial into whole days and the day's fraction in seconds; 0.5 gives 43200
    // seconds, "12:00:00".
    long long days = static_cast<long long>(std::floor(value));
    long long seconds = std::llround((value - static_cast<double>(days)) * 86400);
    // Rounding can reach a full day, as with 0.9999999. That becomes midnight of the next day
    // instead of 24:00:00.
    if (seconds >= 86400) {
        ++days;
        seconds -= 86400;
    }
    const std::string time =
        fmt::format("{:02}:{:02}:{:02}", seconds / 3600, seconds / 60 % 60, seconds % 60);
    if (shape == NumberShape::Time) return time;
    std::string date;
    // Serial 0 in the 1900 system shows as day zero of January rather than as a real date.
    if (!date1904 && days == 0) {
        date = "1900-01-00";
    } else if (!date1904 && days == 60) {
        date = "1900-02-29";  // the leap day the 1900 date system counts, though it never was
    } else {
        // Day 0 is 1899-12-31 before that leap day and 1899-12-30 after it; 1904-01-01 on a Mac.
        const long long epoch = date1904 ? -24107 : days < 60 ? -25568 : -25569;
        long long year = 0;
        unsigned month = 0;
        unsigned day = 0;
        // In the 1900 system, serial 1 gives -25567 days from 1970-01-01, which is 1900-01-01, and
        // serial 61 gives -25508, which is 1900-03-01. In the 1904 system, serial 0 is 1904-01-01.
        CivilFromDays(epoch + days, year, month, day);
        date = fmt::format("{:04}-{:02}-{:02}", year, month, day);
    }
    return shape == NumberShape::Date ? date : date + " " + time;
}

// Takes ownership of the stream. Every Record view and stored offset later refers into m_stream,
// so it must not change after this. Excel 2 to 4 BOF types are recognised only so the reason can
// name them.
std::string XlsWorkbook::open(std::string stream) {
    m_stream = std::move(stream);
    const std::string_view s = m_stream;
    Record record;
    if (!RecordAt(s, 0, record)) return "the workbook stream is empty";
    if (record.type == 0x0009 || record.type == 0x0209 || record.type == 0x0409)
        return "it is an Excel 2 to 4 workbook, which cannot be read";
    if (record.type != kBof || record.data.size() < 4)
        return "the workbook stream does not start like a workbook";
    // biff8() later tests this version for 0x0600; only that value and 0x0500 are accepted.
    m_version = LoadU16(record.data, 0);
    if (m_version != 0x0600 && m_version != 0x0500)
        return fmt::format("the workbook's version ({:#06x}) cannot be read", m_version);
    // Has one slot for every 16-bit format number, so numberText can index it with any XF's format
    // without a range check. kUnknownShape marks formats the workbook does not define.
    m_formatShapes.assign(0x10000, kUnknownShape);
    bool sheetFound = false;
    for (std::size_t at = After(0, record); RecordAt(s, at, record);) {
        const std::string_view data = record.data;
        std::size_t next = After(at, record);
        switch (record.type) {
            case kEof:
                // Jumping to the stream's size makes the next RecordAt fail, ending the walk at
                // this EOF.
                next = s.size();
                break;
            case kFilePass:
                return "the workbook is protected by a password";
            case kCodePage:
                if (data.size() >= 2) m_codePage = LoadU16(data, 0);
                break;
            case kDateMode:
                if (data.size() >= 2) m_date1904 = LoadU16(data, 0) == 1;
                break;
            case kFormat:
                if (data.size() >= 2) {
                    std::string code;
                    // BIFF8 stores the code as a Unicode string after the 16-bit format number.
                    // Earlier versions store a byte string with a one-byte length, decoded through
                    // the code page.
                    if (biff8())
                        ContinuedReader({data.substr(2)}).unicodeString(code);
                    else
                        code = byteString(data, 2, true);
                    m_formatShapes[LoadU16(data, 0)] =
                        static_cast<std::int8_t>(ShapeOfFormat(code));
                }
                break;
            case kXf:
                // XF records are numbered by order, so a cell's XF number is its index here. A
                // short record still takes a slot, with format 0, to keep later numbers aligned.
                m_xfFormats.push_back(data.size() >= 4 ? LoadU16(data, 2) : 0);
                break;
            case kBoundSheet:
                // The first sheet that holds cells; chart and macro sheets are passed over.
                if (!sheetFound && data.size() >= 6 && data[5] == 0) {
                    m_sheetOffset = LoadU32(data, 0);
                    sheetFound = true;
                }
                break;
            case kSst:
                if (biff8()) {
                    // readSharedTexts moves at past the SST and its CONTINUE records, so next
                    // resumes at the first record after them.
                    if (std::string reason = readSharedTexts(at); !reason.empty()) return reason;
                    next = at;
                }
                break;
            default:
                break;
        }
        at = next;
    }
    if (!sheetFound) return "the workbook has no worksheet";
    return {};
}

// Gathers the SST body and every directly following CONTINUE body as segments, so ContinuedReader
// can read strings split across records. On return, at is the offset of the first record outside
// the table.
std::string XlsWorkbook::readSharedTexts(std::size_t& at) {
    const std::string_view s = m_stream;
    Record record;
    std::vector<std::string_view> segments;
    // open found an SST record at this offset, so this lookup succeeds.
    RecordAt(s, at, record);
    segments.push_back(record.data);
    for (at = After(at, record); RecordAt(s, at, record) && record.type == kContinue;
         at = After(at, record))
        segments.push_back(record.data);
    ContinuedReader reader(std::move(segments));
    std::uint32_t total = 0;
    std::uint32_t unique = 0;
    if (!reader.u32(total) || !reader.u32(unique)) return "the workbook's shared texts are damaged";
    // Counted before any is built: a few bytes claiming millions of texts must not become
    // millions of strings.
    if (unique > kMaxSharedTexts)
        return fmt::format("the workbook lists more than {} shared texts", kMaxSharedTexts);
    m_sharedTexts.clear();
    // The reservation is also bounded by the stream's size, so a large count in a small stream
    // does not reserve that many strings.
    m_sharedTexts.reserve(std::min<std::size_t>(unique, s.size() / 3));
    // Stops early when the segments run out, so a table claiming more texts than it holds is kept
    // short; a LABELSST index beyond it is refused in readSheet.
    for (std::uint32_t i = 0; i < unique && !reader.empty(); ++i) {
        std::string text;
        if (!reader.unicodeString(text)) return "the workbook's shared texts are damaged";
        // Kept as the import keeps texts: nothing else is read from them.
        m_sharedTexts.push_back(ImportedText(text));
    }
    return {};
}

// Reads a length of one byte or two at at, then up to that many bytes. substr clamps a length that
// overruns the record, and a record too short for the length gives an empty text.
std::string XlsWorkbook::byteString(std::string_view record, std::size_t at,
                                    bool countIsByte) const {
    const std::size_t head = countIsByte ? 1 : 2;
    if (record.size() < at + head) return {};
    const std::size_t count =
        countIsByte ? static_cast<unsigned char>(record[at]) : LoadU16(record, at);
    const std::string_view bytes = record.substr(at + head, count);
    // The decoder is built on first use, with the code page known by then, and then kept; the
    // member is mutable so const readers can build it.
    if (!m_codePageText) m_codePageText = std::make_unique<CodePageText>(m_codePage);
    return m_codePageText->decode(bytes);
}

// An XF number beyond the XF records shows the value as a plain number. Otherwise a shape the
// workbook defined for the XF's format wins over the built-in one.
std::string XlsWorkbook::numberText(double value, std::uint16_t xf) const {
    NumberShape shape = NumberShape::Number;
    if (xf < m_xfFormats.size()) {
        const std::uint16_t format = m_xfFormats[xf];
        const std::int8_t defined = m_formatShapes[format];
        shape = defined == kUnknownShape ? BuiltinShape(format) : static_cast<NumberShape>(defined);
    }
    return ShapedNumberText(value, shape, m_date1904);
}

std::string XlsWorkbook::readSheet(const WantsCell& wants, const TakeCell& take,
                                   std::vector<MergedArea>& merged) const {
    const std::string_view s = m_stream;
    Record record;
    // The walk starts at the BOF that open recorded. Any other record there, or a BOF whose second
    // field is not 0x0010, is refused.
    if (!RecordAt(s, m_sheetOffset, record) || record.type != kBof || record.data.size() < 4 ||
        LoadU16(record.data, 2) != 0x0010)
        return "the workbook's first worksheet cannot be found";
    // A formula's text result follows in a STRING record of its own.
    int pendingRow = -1;
    int pendingColumn = 0;
    for (std::size_t at = After(m_sheetOffset, record); RecordAt(s, at, record);
         at = After(at, record)) {
        const std::string_view data = record.data;
        if (record.type == kEof) break;
        // Only STRING, kSharedFormula, kArray and CONTINUE records may lie between a formula and
        // its STRING. Any other record drops the pending cell, so a stray STRING is not given to
        // an earlier formula.
        if (record.type != kString && record.type != kSharedFormula && record.type != kArray &&
            record.type != kContinue)
            pendingRow = -1;
        // Most cell records start with row, column and XF. A body too short for them reads as
        // zeros, and each case below checks its own full length first.
        const int row = data.size() >= 4 ? LoadU16(data, 0) : 0;
        const int column = data.size() >= 4 ? LoadU16(data, 2) : 0;
        const std::uint16_t xf = data.size() >= 6 ? LoadU16(data, 4) : 0;
        switch (record.type) {
            case kLabelSst:
                // The shared text index sits after the 6-byte head. Rows are 0-based here, so the
                // message adds 1.
                if (data.size() >= 10 && wants(row, column)) {
                    const std::uint32_t index = LoadU32(data, 6);
                    if (index >= m_sharedTexts.size())
                        return fmt::format("row {} refers to a shared text the workbook lacks",
                                           row + 1);
                    take(row, column, m_sharedTexts[index]);
                }
                break;
            case kLabel:
            case kRString:
                if (data.size() >= 8 && wants(row, column)) {
                    std::string text;
                    // Text starts after the 6-byte head: a Unicode string in BIFF8, a byte string
                    // with a 16-bit length before it.
                    if (biff8())
                        ContinuedReader({data.substr(6)}).unicodeString(text);
                    else
                        text = byteString(data, 6, false);
                    take(row, column, std::move(text));
                }
                break;
            case kNumber:
                if (data.size() >= 14 && wants(row, column))
                    take(row, column, numberText(LoadDouble(data, 6), xf));
                break;
            case kRk:
                if (data.size() >= 10 && wants(row, column))
                    take(row, column, numberText(RkValue(LoadU32(data, 6)), xf));
                break;
            case kMulRk:
                // MULRK holds row and first column, then 6-byte entries of XF and RK, then a last
                // column in its final 2 bytes. The size >= 6 test keeps size - 2 from wrapping. An
                // 18-byte body gives two entries, each with its own XF.
                for (std::size_t i = 0; data.size() >= 6 && 4 + 6 * (i + 1) <= data.size() - 2;
                     ++i) {
                    const int c = column + static_cast<int>(i);
                    if (wants(row, c))
                        take(row, c,
                             numberText(RkValue(LoadU32(data, 6 + 6 * i)),
                                        LoadU16(data, 4 + 6 * i)));
                }
                break;
            case kFormula:
                if (data.size() >= 14 && wants(row, column)) {
                    // Bytes 6 to 13 hold the result, a double unless bytes 12 and 13 are 0xFFFF.
                    // In that case byte 6 tells the kind and byte 8 carries a boolean or error
                    // code.
                    if (LoadU16(data, 12) != 0xFFFF) {
                        take(row, column, numberText(LoadDouble(data, 6), xf));
                    } else if (data[6] == 0) {
                        // A text result is not in this record, so the cell waits for the STRING
                        // that follows.
                        pendingRow = row;
                        pendingColumn = column;
                    } else if (data[6] == 1) {
                        take(row, column, data[8] != 0 ? "1" : "0");
                    } else if (data[6] == 2) {
                        take(row, column, ErrorText(static_cast<std::uint8_t>(data[8])));
                    }
                }
                break;
            case kString:
                if (pendingRow >= 0) {
                    std::string text;
                    if (biff8()) {
                        std::vector<std::string_view> segments{data};
                        Record more;
                        // A long text continues in following CONTINUE records, gathered here
                        // without moving at. The outer loop then passes over them, and they do not
                        // clear the pending cell.
                        for (std::size_t c = After(at, record);
                             RecordAt(s, c, more) && more.type == kContinue; c = After(c, more))
                            segments.push_back(more.data);
                        ContinuedReader(std::move(segments)).unicodeString(text);
                    } else {
                        text = byteString(data, 0, false);
                    }
                    take(pendingRow, pendingColumn, std::move(text));
                    pendingRow = -1;
                }
                break;
            case kBoolErr:
                // Byte 7 tells an error from a boolean; byte 6 holds the error code or the boolean
                // value.
                if (data.size() >= 8 && wants(row, column))
                    take(row, column,
                         data[7] != 0 ? ErrorText(static_cast<std::uint8_t>(data[6]))
                                      : (data[6] != 0 ? "1" : "0"));
                break;
            case kMergedCells:
                // The body holds a count, then 8-byte entries of first row, last row, first column
                // and last column. The loop stops at the count or at the body's end, whichever
                // comes first.
                for (std::size_t i = 0;
                     data.size() >= 2 && i < LoadU16(data, 0) && 2 + 8 * (i + 1) <= data.size();
                     ++i) {
                    const std::size_t ref = 2 + 8 * i;
                    // Rows become 1-based while columns stay 0-based, matching what
                    // ParseCellReference gives in the xlsx reader.
                    const MergedArea area{LoadU16(data, ref) + 1, LoadU16(data, ref + 2) + 1,
                                          LoadU16(data, ref + 4), LoadU16(data, ref + 6)};
                    if (area.firstRow <= area.lastRow && area.firstColumn <= area.lastColumn)
                        merged.push_back(area);
                }
                break;
            default:
                break;
        }
    }
    return {};
}

}  // namespace velquist::import_detail
