#include "records/xml_markup.h"

#include <cstdint>
#include <cstring>

namespace velquist::import_detail {

namespace {

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Names as XML allows them, with any non-ASCII byte taken as a letter.
bool IsNameStart(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || c == ':' ||
           static_cast<unsigned char>(c) >= 0x80;
}
bool IsNameChar(char c) { return IsNameStart(c) || (c >= '0' && c <= '9') || c == '-' || c == '.'; }

// Control characters may stand nowhere in XML; orcus' parser skips them like spaces, past the
// end of its buffer.
bool HoldsControlCharacter(std::string_view xml) {
    for (const char c : xml) {
        const auto b = static_cast<unsigned char>(c);
        if (b < 0x20 && b != '\t' && b != '\n' && b != '\r') return true;
    }
    return false;
}

// Every '&' in text and attribute values must start a reference that ends with ';' right after
// its name or number: orcus looks for the ';' wherever it is, out of an attribute value and past
// the end of its buffer. A character reference must lie within Unicode, or orcus asserts; "&#0;"
// stays, for the keyword rules to refuse.
bool ReferencesAreSound(std::string_view text) {
    for (std::size_t i = text.find('&'); i != std::string_view::npos; i = text.find('&', i)) {
        std::size_t j = i + 1;
        if (j < text.size() && text[j] == '#') {
            const bool hex = ++j < text.size() && (text[j] == 'x' || text[j] == 'X');
            if (hex) ++j;
            std::uint32_t value = 0;
            std::size_t digits = 0;
            for (; j < text.size() && digits <= 8; ++j, ++digits) {
                const char d = text[j];
                int digit = -1;
                if (d >= '0' && d <= '9') digit = d - '0';
                if (hex && d >= 'a' && d <= 'f') digit = d - 'a' + 10;
                if (hex && d >= 'A' && d <= 'F') digit = d - 'A' + 10;
                if (digit < 0) break;
                value = value * (hex ? 16 : 10) + static_cast<std::uint32_t>(digit);
            }
            if (digits == 0 || digits > 8 || value > 0x10FFFF) return false;
        } else {
            const std::size_t start = j;
            while (j < text.size() && j - start <= 64 && IsNameChar(text[j])) ++j;
            if (j == start || j - start > 64) return false;
        }
        if (j >= text.size() || text[j] != ';') return false;
        i = j + 1;
    }
    return true;
}

struct Walker {
    std::string_view xml;
    std::string_view counted;
    MarkupWalk walk;
    std::size_t i = 0;

    bool fail(const char* problem) {
        walk.problem = problem;
        return false;
    }
    std::size_t name() {
        const std::size_t start = i;
        if (i < xml.size() && IsNameStart(xml[i]))
            while (++i < xml.size() && IsNameChar(xml[i])) {
            }
        return i - start;
    }
    bool skipSpace() {
        const std::size_t start = i;
        while (i < xml.size() && IsSpace(xml[i])) ++i;
        return i > start;
    }

    // The attributes of a start tag or of the XML declaration, up to `end` ("/>", ">" or "?>").
    bool attributes(bool declaration) {
        for (;;) {
            const bool spaced = skipSpace();
            if (i >= xml.size()) return fail("it ends inside a tag");
            if (declaration ? xml.substr(i).starts_with("?>")
                            : (xml[i] == '>' || xml.substr(i).starts_with("/>"))) {
                i += xml[i] == '>' ? 1 : 2;
                return true;
            }
            if (!spaced || name() == 0) return fail("it holds a malformed tag");
            skipSpace();
            if (i >= xml.size()) return fail("it ends inside a tag");
            if (xml[i] != '=') return fail("it holds a malformed tag");
            ++i;
            skipSpace();
            if (i >= xml.size()) return fail("it ends inside a tag");
            const char quote = xml[i];
            if (quote != '"' && quote != '\'') return fail("it holds a malformed tag");
            const auto close = xml.find(quote, i + 1);
            if (close == std::string_view::npos) return fail("it ends inside an attribute value");
            const std::string_view value = xml.substr(i + 1, close - i - 1);
            if (value.find('<') != std::string_view::npos) return fail("it holds a malformed tag");
            if (!ReferencesAreSound(value)) return fail("it holds a broken reference");
            i = close + 1;
        }
    }

    bool markup() {
        const std::string_view rest = xml.substr(i);
        // Sections whose content is not markup.
        struct Section {
            std::string_view start;
            std::string_view end;
            const char* problem;
        };
        static constexpr Section kSections[] = {
            {"<!--", "-->", "it ends inside a comment"},
            {"<![CDATA[", "]]>", "it ends inside a CDATA section"},
        };
        for (const Section& section : kSections) {
            if (!rest.starts_with(section.start)) continue;
            const auto end = xml.find(section.end, i + section.start.size());
            if (end == std::string_view::npos) return fail(section.problem);
            i = end + section.end.size();
            return true;
        }
        // orcus reads every processing instruction as a declaration with attributes.
        if (rest.starts_with("<?")) {
            i += 2;
            if (name() == 0) return fail("it holds a malformed tag");
            return attributes(true);
        }
        if (rest.starts_with("<!")) {
            // A document type declaration: workbooks have none, and orcus reads no more of one
            // than up to its '>'.
            for (++i; i < xml.size() && xml[i] != '>'; ++i) {
                if (xml[i] != '"' && xml[i] != '\'') continue;
                const auto close = xml.find(xml[i], i + 1);
                if (close == std::string_view::npos) return fail("it ends inside a tag");
                i = close;
            }
            if (i >= xml.size()) return fail("it ends inside a tag");
            ++i;
            return true;
        }
        ++i;
        if (i < xml.size() && xml[i] == '/') {
            ++i;
            if (name() == 0) return fail("it holds a malformed tag");
            skipSpace();
            if (i >= xml.size()) return fail("it ends inside a tag");
            if (xml[i] != '>') return fail("it holds a malformed tag");
            ++i;
            return true;
        }
        const std::size_t start = i;
        if (name() == 0)
            return fail(i >= xml.size() ? "it ends inside a tag" : "it holds a malformed tag");
        if (!counted.empty()) {
            std::string_view element = xml.substr(start, i - start);
            if (const auto colon = element.rfind(':'); colon != std::string_view::npos)
                element.remove_prefix(colon + 1);
            if (element == counted) ++walk.counted;
        }
        return attributes(false);
    }

    void run() {
        if (HoldsControlCharacter(xml)) {
            fail("it holds a control character");
            return;
        }
        while (i < xml.size()) {
            const void* found = std::memchr(xml.data() + i, '<', xml.size() - i);
            const std::size_t next =
                found ? static_cast<std::size_t>(static_cast<const char*>(found) - xml.data())
                      : xml.size();
            const std::string_view text = xml.substr(i, next - i);
            if (!ReferencesAreSound(text)) {
                fail("it holds a broken reference");
                return;
            }
            // No XML document ends in text; orcus' parser fails on some that do (a character
            // reference, then an entity at the very end).
            if (!found && text.find_first_not_of(" \t\r\n") != std::string_view::npos) {
                fail("it ends in text outside its tags");
                return;
            }
            i = next;
            if (i < xml.size() && !markup()) return;
        }
    }
};

}  // namespace

MarkupWalk WalkMarkup(std::string_view xml, std::string_view countedElement) {
    Walker walker{xml, countedElement, {}, 0};
    walker.run();
    return walker.walk;
}

std::string PrintableAscii(std::string_view text) {
    std::string shown(text);
    for (char& c : shown)
        if (c < 0x20 || c > 0x7E) c = '?';
    return shown;
}

}  // namespace velquist::import_detail
