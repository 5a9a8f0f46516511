#pragma once

// The workbook stream of an .xls file (BIFF8, and BIFF5/7 through its code page): the
// workbook-wide records the cells need (shared texts, number formats, the date system, the first
// worksheet's place), then the cells of that worksheet as the texts a person sees. Every record
// is bounds-checked; nothing is thrown. Not part of the records interface.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "records/sheet_keywords.h"

namespace velquist::import_detail {

class CodePageText;

// How a number format shows a number.
enum class NumberShape { Number, Date, DateTime, Time };

// The shape of a format code such as "yyyy-mm-dd" or "0.00%": dates and times are told by
// their letters outside quoted text, escapes and [colour] sections.
NumberShape ShapeOfFormat(std::string_view code);

// A number as the given shape shows it: "2024-01-05", "2024-01-05 13:45:30", "13:45:30", or
// the plain number. `date1904` selects the Macintosh date system.
std::string ShapedNumberText(double value, NumberShape shape, bool date1904);

class XlsWorkbook {
  public:
    XlsWorkbook();
    ~XlsWorkbook();

    // Reads the workbook stream's workbook-wide part. "" when read, else why not.
    std::string open(std::string stream);

    using WantsCell = std::function<bool(int row, int column)>;
    using TakeCell = std::function<void(int row, int column, std::string text)>;

    // Walks the first worksheet: every cell that `wants` (row and column 0-based) is handed to
    // `take` with its text, and the merged areas are gathered. "" when read, else why not.
    std::string readSheet(const WantsCell& wants, const TakeCell& take,
                          std::vector<MergedArea>& merged) const;

  private:
    std::string numberText(double value, std::uint16_t xf) const;
    std::string byteString(std::string_view record, std::size_t at, bool countIsByte) const;
    std::string readSharedTexts(std::size_t& at);
    bool biff8() const { return m_version == 0x0600; }

    std::string m_stream;
    std::uint16_t m_version = 0;
    std::uint16_t m_codePage = 1252;
    bool m_date1904 = false;
    std::vector<std::uint16_t> m_xfFormats;  // the format number of each cell style
    // The shapes of the formats the workbook defines, by format number.
    static constexpr std::int8_t kUnknownShape = -1;
    std::vector<std::int8_t> m_formatShapes;
    mutable std::unique_ptr<CodePageText> m_codePageText;
    std::vector<std::string> m_sharedTexts;
    std::size_t m_sheetOffset = 0;
};

}  // namespace velquist::import_detail
