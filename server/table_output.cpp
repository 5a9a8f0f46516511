#include "server/table_output.h"

#include <algorithm>
#include <ostream>

#include "core/text.h"

namespace velquist::service {

namespace {

constexpr char kHex[] = "0123456789abcdef";

void AppendByteEscape(std::string& out, const char* prefix, unsigned value) {
    out += prefix;
    out.push_back(kHex[(value >> 4) & 0x0F]);
    out.push_back(kHex[value & 0x0F]);
}

// The length of the well-formed UTF-8 sequence at `at` and its code point, or 0 when the bytes
// there are no such sequence (overlong forms and surrogates included).
std::size_t Utf8Sequence(const std::string& text, std::size_t at, char32_t& codePoint) {
    const auto byte = [&text](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(at);
    std::size_t length = 0;
    char32_t minimum = 0;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        codePoint = lead & 0x1F;
        minimum = 0x80;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        codePoint = lead & 0x0F;
        minimum = 0x800;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        codePoint = lead & 0x07;
        minimum = 0x10000;
    } else {
        return 0;
    }
    if (at + length > text.size()) return 0;
    for (std::size_t i = 1; i < length; ++i) {
        if ((byte(at + i) & 0xC0) != 0x80) return 0;
        codePoint = (codePoint << 6) | (byte(at + i) & 0x3F);
    }
    if (codePoint < minimum || codePoint > 0x10FFFF || (codePoint >= 0xD800 && codePoint <= 0xDFFF))
        return 0;
    return length;
}

// A stored text fit for a terminal: whatever a terminal would act on (C0 and C1 controls, DEL)
// and bytes that are not UTF-8 become visible escapes, so a sender cannot retitle, clear or
// recolour the operator's screen, nor shift a listing's columns and rows. In TSV the backslash
// is doubled, so every cell reads back to its bytes; on screen tabs and line breaks are spaces.
std::string Printable(const std::string& value, TableFormat format) {
    const bool tsv = format == TableFormat::Tsv;
    std::string out;
    out.reserve(value.size());
    for (std::size_t i = 0; i < value.size();) {
        const auto byte = static_cast<unsigned char>(value[i]);
        if (byte >= 0x20 && byte < 0x7F) {
            if (byte == '\\' && tsv) out += '\\';
            out.push_back(static_cast<char>(byte));
            ++i;
            continue;
        }
        if (byte == '\t' || byte == '\n' || byte == '\r') {
            if (!tsv) {
                out.push_back(' ');
            } else {
                out += byte == '\t' ? "\\t" : byte == '\n' ? "\\n" : "\\r";
            }
            ++i;
            continue;
        }
        if (byte < 0x80) {  // the other C0 controls and DEL
            AppendByteEscape(out, "\\x", byte);
            ++i;
            continue;
        }
        char32_t codePoint = 0;
        const std::size_t length = Utf8Sequence(value, i, codePoint);
        if (length == 0) {
            AppendByteEscape(out, "\\x", byte);
            ++i;
        } else if (codePoint <= 0x9F) {  // C1 controls: U+0080 to U+009F
            AppendByteEscape(out, "\\u00", static_cast<unsigned>(codePoint));
            i += length;
        } else {
            out.append(value, i, length);
            i += length;
        }
    }
    return out;
}

}  // namespace

void PrintTable(std::ostream& out, const Table& table, TableFormat format) {
    const auto printable = [format](const std::vector<std::string>& values) {
        std::vector<std::string> shown;
        shown.reserve(values.size());
        for (const auto& value : values) shown.push_back(Printable(value, format));
        return shown;
    };
    if (format == TableFormat::Tsv) {
        const auto line = [&](const std::vector<std::string>& values) {
            const auto shown = printable(values);
            for (std::size_t i = 0; i < shown.size(); ++i) out << (i ? "\t" : "") << shown[i];
            out << '\n';
        };
        line(table.headings);
        for (const auto& row : table.rows) line(row);
        return;
    }
    std::vector<std::vector<std::string>> lines;
    lines.reserve(table.rows.size() + 1);
    lines.push_back(printable(table.headings));
    for (const auto& row : table.rows) lines.push_back(printable(row));
    std::vector<std::size_t> widths(table.headings.size(), 0);
    for (const auto& values : lines)
        for (std::size_t i = 0; i < values.size() && i < widths.size(); ++i)
            widths[i] = std::max(widths[i], DisplayWidth(values[i]));
    for (const auto& values : lines) {
        std::string text;
        for (std::size_t i = 0; i < values.size() && i < widths.size(); ++i) {
            text += values[i];
            if (i + 1 < values.size())
                text += std::string(widths[i] - DisplayWidth(values[i]) + 2, ' ');
        }
        out << text << '\n';
    }
}

}  // namespace velquist::service
