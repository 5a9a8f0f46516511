/*
 * Text helpers used across the program: substring cutting and replacement, ASCII case-insensitive
 * search, form encoding, trimming, UTF-8 truncation, validation and cell width, strict and
 * forgiving decimal parsing, local time text, and escaping of control characters and markup. Each
 * function takes its input by value or view and returns a new string or value, with no shared
 * state. IsBlank is the one notion of whitespace for both TrimWhitespace and DecimalToInt.
 * Utf8Sequence is the one decoder that IsValidUtf8 and EscapeControls both rely on, so they agree
 * on what is malformed.
 */
#include "core/text.h"

#include <climits>
#include <ctime>

namespace velquist {

// An empty delimiter gives the whole text back. A missing start gives "", and a missing end runs
// to the end of the text. For example, ("a[b]c", "[", "]") gives "b".
std::string TextBetween(std::string_view text, std::string_view start, std::string_view end) {
    if (start.empty() || end.empty()) return std::string(text);
    const auto from = text.find(start);
    if (from == std::string_view::npos) return {};
    const auto rest = text.substr(from + start.size());
    const auto to = rest.find(end);
    return std::string(to == std::string_view::npos ? rest : rest.substr(0, to));
}

std::string ReplaceAll(std::string_view text, std::string_view what, std::string_view with) {
    // An empty `what` would be found at `pos` forever without advancing, so the text is returned
    // unchanged.
    if (what.empty()) return std::string(text);
    std::string out;
    out.reserve(text.size());
    std::size_t pos = 0;
    while (true) {
        const auto hit = text.find(what, pos);
        if (hit == std::string_view::npos) break;
        out.append(text.substr(pos, hit - pos));
        out.append(with);
        // The search resumes after the match in the input, so inserted `with` text is never
        // rescanned and matches never overlap.
        pos = hit + what.size();
    }
    out.append(text.substr(pos));
    return out;
}

namespace {
inline unsigned char FoldAscii(unsigned char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c + ('a' - 'A')) : c;
}
}  // namespace

bool FindNoCase(std::string_view text, std::string_view pattern) {
    // An empty pattern counts as not found; a pattern longer than the text cannot fit.
    if (pattern.empty() || pattern.size() > text.size()) return false;
    const unsigned char first = FoldAscii(static_cast<unsigned char>(pattern[0]));
    // `last` is the final start index where the whole pattern still fits, so `text[i + k]` stays
    // in range.
    const std::size_t last = text.size() - pattern.size();
    for (std::size_t i = 0; i <= last; ++i) {
        if (FoldAscii(static_cast<unsigned char>(text[i])) != first) continue;
        std::size_t k = 1;
        while (k < pattern.size() && FoldAscii(static_cast<unsigned char>(text[i + k])) ==
                                         FoldAscii(static_cast<unsigned char>(pattern[k])))
            ++k;
        if (k == pattern.size()) return true;
    }
    return false;
}

// Encodes as HTML forms do: space becomes '+', letters, digits and "-._" stay, and every other
// byte becomes uppercase %XX. For example, "a b/é" gives "a+b%2F%C3%A9".
std::string UrlEncodeForm(std::string_view bytes) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(bytes.size() * 3);
    for (const char ch : bytes) {
        const auto c = static_cast<unsigned char>(ch);
        if (c == ' ') {
            out.push_back('+');
        } else if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                   c == '-' || c == '.' || c == '_') {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 0x0F]);
        }
    }
    return out;
}

namespace {
inline bool IsBlank(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}
}  // namespace

std::string TrimWhitespace(std::string_view text) {
    std::size_t b = 0;
    std::size_t e = text.size();
    while (b < e && IsBlank(text[b])) ++b;
    while (e > b && IsBlank(text[e - 1])) --e;
    return std::string(text.substr(b, e - b));
}

std::string Utf8Prefix(std::string_view text, std::size_t maxBytes) {
    // `text[cut]` below is read only when `cut` is less than the size, which this early return
    // guarantees.
    if (text.size() <= maxBytes) return std::string(text);
    std::size_t cut = maxBytes;
    // Step back over continuation bytes to the lead byte of the character the cut would split.
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    // For example, "中文" (6 bytes) with maxBytes 4 backs up from index 4 to the lead byte at 3,
    // giving "中". The result is never longer than maxBytes.
    return std::string(text.substr(0, cut));
}

std::optional<int> NaturalRankPage(std::string_view rankText) {
    // "第" digits "名，第" digits "页", nothing before or after.
    std::string_view rest = rankText;
    const auto take = [&rest](std::string_view lead) {
        if (!rest.starts_with(lead)) return false;
        rest.remove_prefix(lead.size());
        return true;
    };
    const auto number = [&rest]() -> std::optional<int> {
        int value = 0;
        std::size_t count = 0;
        for (; count < rest.size() && rest[count] >= '0' && rest[count] <= '9'; ++count) {
            // Stopping once the value passes 100000 keeps `value * 10 + 9` far below INT_MAX;
            // longer numbers are rejected.
            if (value > 100'000) return std::nullopt;
            value = value * 10 + (rest[count] - '0');
        }
        if (count == 0) return std::nullopt;
        rest.remove_prefix(count);
        return value;
    };
    // The rank number must be present and well formed, but only the page is returned. For example,
    // "第3名，第1页" gives 1.
    if (!take("第") || !number() || !take("名，第")) return std::nullopt;
    const auto page = number();
    // Page 0 and any trailing text make the whole string invalid.
    if (!page || *page < 1 || !take("页") || !rest.empty()) return std::nullopt;
    return page;
}

std::optional<std::uint64_t> ParseDecimal(std::string_view text) {
    // Strict form: no sign, no blanks, and no leading zero except "0" itself, so each value has
    // one spelling.
    if (text.empty() || (text.size() > 1 && text[0] == '0')) return std::nullopt;
    std::uint64_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        const auto digit = static_cast<std::uint64_t>(c - '0');
        // This is the overflow test done before multiplying: value * 10 + digit must not exceed
        // UINT64_MAX.
        if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

// Forgiving atoi-style parse: leading blanks, an optional sign, then digits up to the first
// non-digit, saturating at the int range. "12abc" gives 12; "" and "abc" give 0.
int DecimalToInt(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size() && IsBlank(text[i])) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        ++i;
    }
    long long value = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        value = value * 10 + (text[i] - '0');
        // The value is clamped at INT_MAX + 1 rather than INT_MAX so "-2147483648" still reaches
        // INT_MIN. It also keeps the long long from overflowing on long digit runs.
        if (value > static_cast<long long>(INT_MAX) + 1)
            value = static_cast<long long>(INT_MAX) + 1;
    }
    if (negative) value = -value;
    if (value > INT_MAX) value = INT_MAX;
    if (value < INT_MIN) value = INT_MIN;
    return static_cast<int>(value);
}

std::string LocalTimeText() { return FormatLocalTime(std::time(nullptr)); }

std::string FormatLocalTime(std::int64_t time) {
    const std::time_t t = static_cast<std::time_t>(time);
    std::tm local{};
    // An unconvertible time gives "". strftime returns 0 if the text does not fit, which also
    // yields "".
    if (!localtime_r(&t, &local)) return {};
    char text[32];
    const std::size_t length = std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
    return std::string(text, length);
}

namespace {

// The length of the well-formed UTF-8 sequence at `at` and its code point, or 0 when the bytes
// there are no such sequence (overlong forms and surrogates included).
std::size_t Utf8Sequence(std::string_view text, std::size_t at, char32_t& codePoint) {
    const auto byte = [text](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(at);
    std::size_t length = 0;
    char32_t minimum = 0;
    // Lead bytes C0, C1 and F5 to FF are never valid, so they fall to the final branch.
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
    // A sequence cut off by the end of the text is malformed.
    if (at + length > text.size()) return 0;
    for (std::size_t i = 1; i < length; ++i) {
        if ((byte(at + i) & 0xC0) != 0x80) return 0;
        codePoint = (codePoint << 6) | (byte(at + i) & 0x3F);
    }
    // `minimum` rejects overlong encodings, such as E0 80 80 for U+0000. The other tests reject
    // code points past U+10FFFF and UTF-16 surrogates.
    if (codePoint < minimum || codePoint > 0x10FFFF || (codePoint >= 0xD800 && codePoint <= 0xDFFF))
        return 0;
    return length;
}

}  // namespace

// Empty text is valid. ASCII bytes are stepped over one at a time; other bytes must start a
// complete sequence.
bool IsValidUtf8(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        if (static_cast<unsigned char>(text[i]) < 0x80) {
            ++i;
            continue;
        }
        char32_t codePoint = 0;
        const std::size_t length = Utf8Sequence(text, i, codePoint);
        if (length == 0) return false;
        i += length;
    }
    return true;
}

namespace {

// East Asian wide and full-width characters, and the pictographs terminals draw two cells wide.
bool IsWideCharacter(char32_t cp) {
    return (cp >= 0x1100 && cp <= 0x115F) || (cp >= 0x2E80 && cp <= 0xA4CF) ||
           (cp >= 0xAC00 && cp <= 0xD7A3) || (cp >= 0xF900 && cp <= 0xFAFF) ||
           (cp >= 0xFE30 && cp <= 0xFE4F) || (cp >= 0xFF00 && cp <= 0xFF60) ||
           (cp >= 0xFFE0 && cp <= 0xFFE6) || (cp >= 0x1F300 && cp <= 0x1FAFF) ||
           (cp >= 0x20000 && cp <= 0x3FFFD);
}

}  // namespace

// The length is taken from the lead byte alone and continuation bytes are not checked. Each
// character counts 2 cells if IsWideCharacter says so, otherwise 1; a stray continuation byte
// counts 1.
std::size_t DisplayWidth(const std::string& utf8) {
    std::size_t width = 0;
    for (std::size_t i = 0; i < utf8.size();) {
        const auto c = static_cast<unsigned char>(utf8[i]);
        char32_t cp = c;
        std::size_t len = 1;
        if (c >= 0xF0) {
            len = 4;
            cp = c & 0x07;
        } else if (c >= 0xE0) {
            len = 3;
            cp = c & 0x0F;
        } else if (c >= 0xC0) {
            len = 2;
            cp = c & 0x1F;
        }
        for (std::size_t k = 1; k < len && i + k < utf8.size(); ++k)
            cp = (cp << 6) | (static_cast<unsigned char>(utf8[i + k]) & 0x3F);
        width += IsWideCharacter(cp) ? 2 : 1;
        i += len;
    }
    return width;
}

namespace {

// Writes the low byte of `value` as two lowercase hex digits after `prefix`.
void AppendHexEscape(std::string& out, const char* prefix, unsigned value) {
    static constexpr char kHex[] = "0123456789abcdef";
    out += prefix;
    out.push_back(kHex[(value >> 4) & 0x0F]);
    out.push_back(kHex[value & 0x0F]);
}

}  // namespace

std::string EscapeControls(std::string_view text, ControlEscapes form) {
    const bool json = form == ControlEscapes::Json;
    // A control character or DEL; in JSON a code point below U+0100 is written \u00NN.
    const char* const controlPrefix = json ? "\\u00" : "\\x";
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const auto byte = static_cast<unsigned char>(text[i]);
        if (byte >= 0x20 && byte < 0x7F) {
            // Only the Tsv form doubles a backslash, so its \t, \n and \r escapes cannot be
            // confused with literal text.
            if (byte == '\\' && form == ControlEscapes::Tsv) out += '\\';
            out.push_back(static_cast<char>(byte));
            ++i;
            continue;
        }
        if (byte == '\t' || byte == '\n' || byte == '\r') {
            // Screen turns these into a space and Tsv into backslash escapes. Json and any other
            // form keep the byte as it is.
            if (form == ControlEscapes::Screen)
                out.push_back(' ');
            else if (form == ControlEscapes::Tsv)
                out += byte == '\t' ? "\\t" : byte == '\n' ? "\\n" : "\\r";
            else
                out.push_back(static_cast<char>(byte));
            ++i;
            continue;
        }
        if (byte < 0x80) {  // the other C0 controls and DEL
            AppendHexEscape(out, controlPrefix, byte);
            ++i;
            continue;
        }
        char32_t codePoint = 0;
        const std::size_t length = Utf8Sequence(text, i, codePoint);
        if (length == 0) {
            AppendHexEscape(out, json ? "\\udc" : "\\x", byte);
            ++i;
        } else if (codePoint <= 0x9F) {  // C1 controls: U+0080 to U+009F
            AppendHexEscape(out, "\\u00", static_cast<unsigned>(codePoint));
            i += length;
        } else {
            out.append(text, i, length);
            i += length;
        }
    }
    return out;
}

// All characters are handled in one pass, so the '&' of an entity already written is never escaped
// again. `quotes` also escapes ' and ". For example, "a<b & 'c'" with quotes gives "a&lt;b &amp;
// &#39;c&#39;".
std::string EscapeMarkup(std::string_view text, bool quotes) {
    std::string escaped;
    escaped.reserve(text.size());
    for (const char c : text) {
        switch (c) {
            case '&':
                escaped += "&amp;";
                break;
            case '<':
                escaped += "&lt;";
                break;
            case '>':
                escaped += "&gt;";
                break;
            case '"':
                escaped += quotes ? "&quot;" : "\"";
                break;
            case '\'':
                escaped += quotes ? "&#39;" : "'";
                break;
            default:
                escaped.push_back(c);
        }
    }
    return escaped;
}

}  // namespace velquist
