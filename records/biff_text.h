#pragma once

// Texts of .xls (BIFF) workbooks: the byte reader that follows a record into its CONTINUE
// records, and the conversions of the three ways a workbook stores characters (Latin-1,
// UTF-16LE, a code page) to UTF-8. Not part of the records interface.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace velquist::import_detail {

// Appends the 8-bit ("compressed") characters, which are the first 256 code points.
void AppendLatin1(std::string_view bytes, std::string& utf8);

// Appends UTF-16LE code units; an unpaired surrogate becomes U+FFFD.
void AppendUtf16(std::string_view bytes, std::string& utf8);

// The bytes of a record and the CONTINUE records after it as one sequence. Every read is
// checked: false means the data ran out.
class ContinuedReader {
  public:
    explicit ContinuedReader(std::vector<std::string_view> segments)
        : m_segments(std::move(segments)) {}

    bool u8(std::uint8_t& value);
    bool u16(std::uint16_t& value);
    bool u32(std::uint32_t& value);
    bool skip(std::uint64_t count);
    // True when nothing is left.
    bool empty();

    // `count` characters of a BIFF8 string, 8-bit or UTF-16 as `wide` says, appended as UTF-8.
    // Where the characters cross into the next record, that record starts with a new flags
    // byte telling whether the rest is 8-bit or UTF-16.
    bool chars(std::size_t count, bool wide, std::string& utf8);

    // A BIFF8 string: count, flags, optional rich-text runs and phonetic data, characters.
    bool unicodeString(std::string& utf8, bool countIsByte = false);

  private:
    // Moves past ended segments; false when none is left.
    bool settle();

    std::vector<std::string_view> m_segments;
    std::size_t m_segment = 0;
    std::size_t m_pos = 0;
};

// Bytes in a workbook's code page (BIFF5 and older strings) as UTF-8. A code page iconv does not
// know reads as Latin-1; a byte that is no character becomes U+FFFD.
class CodePageText {
  public:
    explicit CodePageText(std::uint16_t codePage);
    ~CodePageText();
    CodePageText(const CodePageText&) = delete;
    CodePageText& operator=(const CodePageText&) = delete;

    std::string decode(std::string_view bytes) const;

  private:
    void* m_converter = nullptr;  // iconv_t
    bool m_utf16 = false;
};

}  // namespace velquist::import_detail
