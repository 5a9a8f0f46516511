/*
 * Decodes the text in records into UTF-8. ContinuedReader walks data split into consecutive
 * segments, reading little-endian integers and strings whose characters can switch between
 * one-byte and two-byte form at a segment boundary. CodePageText turns a code page number into an
 * iconv converter, or into built-in UTF-16 or Latin-1 decoding, and converts byte strings with it.
 */
#include "records/biff_text.h"

#include <fmt/format.h>
#include <iconv.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace velquist::import_detail {

namespace {

// Encodes one code point as one to four UTF-8 bytes. For example, U+00E9 gives 0xC3 (0xC0 | 3) and
// 0xA9 (0x80 | 0x29). Callers pass at most 0x10FFFF.
void AppendCodePoint(char32_t c, std::string& out) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

constexpr char32_t kReplacement = 0xFFFD;

}  // namespace

void AppendLatin1(std::string_view bytes, std::string& utf8) {
    // Each byte is its own code point, so bytes from 0x80 to 0xFF become two UTF-8 bytes each.
    for (const char b : bytes) AppendCodePoint(static_cast<unsigned char>(b), utf8);
}

void AppendUtf16(std::string_view bytes, std::string& utf8) {
    // Units are read low byte first, and an odd trailing byte is ignored.
    const std::size_t units = bytes.size() / 2;
    auto unit = [&](std::size_t i) {
        return static_cast<char16_t>(static_cast<unsigned char>(bytes[2 * i]) |
                                     static_cast<unsigned char>(bytes[2 * i + 1]) << 8);
    };
    for (std::size_t i = 0; i < units; ++i) {
        const char16_t u = unit(i);
        // A high surrogate followed by a low one forms one code point. For example, 0xD83D then
        // 0xDE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600.
        if (u >= 0xD800 && u <= 0xDBFF && i + 1 < units && unit(i + 1) >= 0xDC00 &&
            unit(i + 1) <= 0xDFFF) {
            AppendCodePoint(0x10000 + ((char32_t{u} - 0xD800) << 10) + (unit(i + 1) - 0xDC00),
                            utf8);
            ++i;
        } else if (u >= 0xD800 && u <= 0xDFFF) {
            AppendCodePoint(kReplacement, utf8);
        } else {
            AppendCodePoint(u, utf8);
        }
    }
}

// Steps past used-up and empty segments so m_pos always indexes a real byte. Returns false once
// every segment is used.
bool ContinuedReader::settle() {
    while (m_segment < m_segments.size() && m_pos == m_segments[m_segment].size()) {
        ++m_segment;
        m_pos = 0;
    }
    return m_segment < m_segments.size();
}

bool ContinuedReader::empty() { return !settle(); }

bool ContinuedReader::u8(std::uint8_t& value) {
    if (!settle()) return false;
    value = static_cast<std::uint8_t>(m_segments[m_segment][m_pos++]);
    return true;
}

// Built from two u8 calls, so a value may straddle a segment boundary.
bool ContinuedReader::u16(std::uint16_t& value) {
    std::uint8_t low = 0;
    std::uint8_t high = 0;
    if (!u8(low) || !u8(high)) return false;
    value = static_cast<std::uint16_t>(low | high << 8);
    return true;
}

bool ContinuedReader::u32(std::uint32_t& value) {
    std::uint16_t low = 0;
    std::uint16_t high = 0;
    if (!u16(low) || !u16(high)) return false;
    value = static_cast<std::uint32_t>(low) | static_cast<std::uint32_t>(high) << 16;
    return true;
}

// Fails when the data runs out before count bytes are passed, leaving the reader at the end.
bool ContinuedReader::skip(std::uint64_t count) {
    while (count > 0) {
        if (!settle()) return false;
        const std::size_t take = static_cast<std::size_t>(
            std::min<std::uint64_t>(count, m_segments[m_segment].size() - m_pos));
        m_pos += take;
        count -= take;
    }
    return true;
}

// count is in characters, not bytes. At a segment boundary, the next segment opens with a flags
// byte whose bit 0 sets the width for the rest of the string.
bool ContinuedReader::chars(std::size_t count, bool wide, std::string& utf8) {
    while (count > 0) {
        if (m_segment < m_segments.size() && m_pos == m_segments[m_segment].size()) {
            // The characters go on in the next record, behind a flags byte of their own.
            if (++m_segment == m_segments.size()) return false;
            m_pos = 0;
            std::uint8_t flags = 0;
            if (!u8(flags)) return false;
            wide = (flags & 0x01) != 0;
        } else if (m_segment >= m_segments.size()) {
            return false;
        }
        const std::string_view segment = m_segments[m_segment];
        const std::size_t width = wide ? 2 : 1;
        // Only whole characters are taken. For example, with 5 bytes left, wide and count 10, two
        // characters are read, and the byte that remains then fails the next pass.
        const std::size_t take = std::min(count, (segment.size() - m_pos) / width);
        // Half a UTF-16 unit at the end of a record cannot be read.
        if (take == 0 && m_pos < segment.size()) return false;
        const std::string_view bytes = segment.substr(m_pos, take * width);
        if (wide)
            AppendUtf16(bytes, utf8);
        else
            AppendLatin1(bytes, utf8);
        m_pos += take * width;
        count -= take;
    }
    return true;
}

// Reads a character count (one or two bytes), a flags byte, a run count when bit 0x08 is set and a
// phonetic size when bit 0x04 is set, then the characters. It skips the 4-byte runs and the
// phonetic bytes that follow.
bool ContinuedReader::unicodeString(std::string& utf8, bool countIsByte) {
    std::uint16_t count = 0;
    std::uint8_t countByte = 0;
    std::uint8_t flags = 0;
    if (countIsByte ? !u8(countByte) : !u16(count)) return false;
    if (countIsByte) count = countByte;
    if (!u8(flags)) return false;
    std::uint16_t runs = 0;
    std::uint32_t phoneticBytes = 0;
    if ((flags & 0x08) && !u16(runs)) return false;
    if ((flags & 0x04) && !u32(phoneticBytes)) return false;
    if (!chars(count, (flags & 0x01) != 0, utf8)) return false;
    // The sum is taken in 64 bits because phoneticBytes alone can reach 0xFFFFFFFF.
    return skip(std::uint64_t{runs} * 4 + phoneticBytes);
}

// Code page 1200 is decoded by AppendUtf16 with no converter. Other code pages are mapped to an
// iconv name, and a converter is stored only when iconv_open succeeds. Without one, decode falls
// back to Latin-1.
CodePageText::CodePageText(std::uint16_t codePage) {
    if (codePage == 1200) {
        m_utf16 = true;
        return;
    }
    std::string name;
    switch (codePage) {
        case 367:
            name = "ASCII";
            break;
        case 936:
            name = "GB18030";
            break;  // a superset of the GBK code page
        case 10000:
        case 32768:
            name = "MACINTOSH";
            break;
        case 32769:
            name = "CP1252";
            break;
        case 65001:
            name = "UTF-8";
            break;
        default:
            // Any other number goes to iconv as "CP" followed by it, for example 1251 gives
            // "CP1251".
            name = fmt::format("CP{}", codePage);
            break;
    }
    const iconv_t opened = iconv_open("UTF-8", name.c_str());
    if (opened != reinterpret_cast<iconv_t>(-1)) m_converter = opened;
}

CodePageText::~CodePageText() {
    if (m_converter) iconv_close(static_cast<iconv_t>(m_converter));
}

std::string CodePageText::decode(std::string_view bytes) const {
    std::string utf8;
    if (m_utf16) {
        AppendUtf16(bytes, utf8);
        return utf8;
    }
    if (!m_converter) {
        AppendLatin1(bytes, utf8);
        return utf8;
    }
    const iconv_t cd = static_cast<iconv_t>(m_converter);
    // Resets the converter's shift state so each call starts fresh.
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
    std::string out(bytes.size() * 4 + 4, '\0');
    char* in = const_cast<char*>(bytes.data());
    std::size_t inLeft = bytes.size();
    char* next = out.data();
    std::size_t outLeft = out.size();
    // Four bytes of output per input byte always suffice, so only a byte that is no character
    // stops the conversion: it is replaced and skipped.
    while (inLeft > 0) {
        // A result other than -1 means all the input was converted.
        if (iconv(cd, &in, &inLeft, &next, &outLeft) != static_cast<std::size_t>(-1)) break;
        // An invalid or incomplete sequence costs one input byte, which is written as U+FFFD.
        // E2BIG, or too little room left for the replacement, ends the conversion instead.
        if (errno == E2BIG || outLeft < 3) break;
        std::memcpy(next, "\xEF\xBF\xBD", 3);
        next += 3;
        outLeft -= 3;
        ++in;
        --inLeft;
        // Resets the state again so nothing from the broken sequence carries into the next byte.
        iconv(cd, nullptr, nullptr, nullptr, nullptr);
    }
    // Trims the buffer to the bytes actually written.
    out.resize(static_cast<std::size_t>(next - out.data()));
    return out;
}

}  // namespace velquist::import_detail
