/*
 * Encodes the reader program's answer on its side and checks it on the importing side. An answer
 * is a mark, a status byte, then either a refusal (message code, 16-bit reason length, reason) or
 * the rows (kind byte, 32-bit count, each text as a length byte and its bytes), then a closing
 * mark; numbers are little-endian. WriteAnswer buffers through Writer and flushes at the end;
 * ReadAnswer takes the same fields in the same order from an AnswerSource, and MaxAnswerBytes is
 * the longest answer ReadAnswer can accept.
 */
#include "records/sheet_reader_protocol.h"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <string_view>

#include "core/text.h"
#include "records/text_decoding.h"

namespace velquist::import_detail {

namespace {

constexpr std::string_view kMagic = "VQSR\x01";
constexpr std::string_view kTrailer = "END.";
constexpr char kRefused = 'R';
constexpr char kRead = 'K';
// Every imported text is at most 63 characters of at most 4 bytes.
constexpr std::size_t kMaxTextBytes = kImportTextMaxChars * 4;

// A message's place here, counting from 1, is its code in the answer, so both sides depend on this
// order.
const char* const kMessages[] = {kImportUnreadable, kImportEmpty, kImportBadWorkbook};

class Writer {
  public:
    explicit Writer(int fd) : m_fd(fd) {}

    void bytes(std::string_view data) {
        m_buffer.append(data);
        // Only bytes() flushes, at 64 KiB; the number writers just append, and WriteAnswer's final
        // flush sends what remains.
        if (m_buffer.size() >= (1u << 16)) flush();
    }
    void u8(std::uint8_t value) { m_buffer += static_cast<char>(value); }
    void u16(std::uint16_t value) {
        u8(static_cast<std::uint8_t>(value));
        u8(static_cast<std::uint8_t>(value >> 8));
    }
    void u32(std::uint32_t value) {
        u16(static_cast<std::uint16_t>(value));
        u16(static_cast<std::uint16_t>(value >> 16));
    }
    void text(std::string_view value) {
        u8(static_cast<std::uint8_t>(value.size()));
        bytes(value);
    }
    bool flush() {
        std::size_t done = 0;
        while (m_ok && done < m_buffer.size()) {
            const ssize_t n = ::write(m_fd, m_buffer.data() + done, m_buffer.size() - done);
            if (n < 0 && errno == EINTR) continue;
            // A failed or zero-length write stops this and every later flush; m_ok stays false, so
            // WriteAnswer's final flush also reports a failure from mid-answer.
            if (n <= 0)
                m_ok = false;
            else
                done += static_cast<std::size_t>(n);
        }
        m_buffer.clear();
        return m_ok;
    }

  private:
    int m_fd;
    bool m_ok = true;
    std::string m_buffer;
};

// A text as the answer carries it: what the import keeps, cut to whole characters.
std::string_view Bounded(std::string_view text, std::size_t maxBytes) {
    if (text.size() <= maxBytes) return text;
    std::size_t end = maxBytes;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    return text.substr(0, end);
}

std::size_t CharacterCount(std::string_view utf8) {
    return static_cast<std::size_t>(std::count_if(utf8.begin(), utf8.end(), [](char c) {
        // Counts the bytes that are not continuation bytes, which is one per character in valid
        // UTF-8.
        return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    }));
}

struct Reader {
    AnswerSource& source;
    std::string& problem;

    bool u8(std::uint8_t& value) {
        char byte = 0;
        if (!source.read(&byte, 1, problem)) return false;
        value = static_cast<std::uint8_t>(byte);
        return true;
    }
    bool u16(std::uint16_t& value) {
        std::uint8_t low = 0, high = 0;
        if (!u8(low) || !u8(high)) return false;
        // Low byte first, the order Writer uses.
        value = static_cast<std::uint16_t>(low | high << 8);
        return true;
    }
    bool u32(std::uint32_t& value) {
        std::uint16_t low = 0, high = 0;
        if (!u16(low) || !u16(high)) return false;
        value = low | static_cast<std::uint32_t>(high) << 16;
        return true;
    }
    bool bytes(std::size_t size, std::string& into) {
        into.resize(size);
        return size == 0 || source.read(into.data(), size, problem);
    }
    bool fail(std::string why) {
        problem = std::move(why);
        return false;
    }
    // One imported text: 1 to 63 characters of valid UTF-8 without NUL.
    bool text(std::string& into, const char* what, std::uint32_t row) {
        std::uint8_t size = 0;
        if (!u8(size) || !bytes(size, into)) return false;
        // Empty texts are refused here, so every row read has a keyword, and a paid row also a
        // unit and a plan.
        if (size == 0 || size > kMaxTextBytes || !IsValidUtf8(into) ||
            into.find('\0') != std::string::npos || CharacterCount(into) > kImportTextMaxChars)
            return fail(fmt::format("the {} of row {} is no importable text", what, row + 1));
        return true;
    }
};

}  // namespace

std::size_t MaxAnswerBytes() {
    // A refusal is status, code, two length bytes and the longest reason; a read answer is status,
    // kind, four count bytes and, at the most keywords, three texts per row, each a length byte
    // and up to kMaxTextBytes.
    const std::size_t refusal = 1 + 1 + 2 + kMaxAnswerReasonBytes;
    const std::size_t rows = 1 + 1 + 4 + kMaxImportKeywords * 3 * (1 + kMaxTextBytes);
    return kMagic.size() + std::max(refusal, rows) + kTrailer.size();
}

bool WriteAnswer(int fd, const KeywordFile& file, RankKind kind) {
    Writer out(fd);
    out.bytes(kMagic);
    if (!file.ok()) {
        std::uint8_t code = 1;
        // A message outside kMessages goes out as code 1, kImportUnreadable.
        for (std::uint8_t i = 0; i < 3; ++i)
            if (file.message == kMessages[i]) code = static_cast<std::uint8_t>(i + 1);
        // A reason that is not UTF-8 is replaced, since the reading side refuses such a reason.
        const std::string reason = IsValidUtf8(file.reason) ? file.reason : "it cannot be read";
        const std::string_view shown = Bounded(reason, kMaxAnswerReasonBytes);
        out.u8(kRefused);
        out.u8(code);
        out.u16(static_cast<std::uint16_t>(shown.size()));
        out.bytes(shown);
    } else {
        out.u8(kRead);
        out.u8(KindByte(kind));
        out.u32(static_cast<std::uint32_t>(file.size()));
        // Each paid entry goes out as keyword, unit, plan, the order ReadAnswer reads them in.
        for (const std::string& keyword : file.keywords) out.text(Bounded(keyword, kMaxTextBytes));
        for (const PaidKeywordEntry& e : file.entries) {
            out.text(Bounded(e.keyword, kMaxTextBytes));
            out.text(Bounded(e.unit, kMaxTextBytes));
            out.text(Bounded(e.plan, kMaxTextBytes));
        }
    }
    out.bytes(kTrailer);
    return out.flush();
}

bool ReadAnswer(AnswerSource& source, RankKind kind, KeywordFile& file, std::string& problem) {
    // The file is cleared first and again on any failure, so a caller never sees a half-read
    // answer.
    file = KeywordFile{};
    Reader in{source, problem};
    std::string magic;
    std::uint8_t status = 0;
    if (!in.bytes(kMagic.size(), magic) || !in.u8(status)) return false;
    if (magic != kMagic) return in.fail("it does not start with the reader's mark");
    bool sound = true;
    if (status == kRefused) {
        std::uint8_t code = 0;
        std::uint16_t size = 0;
        std::string reason;
        sound = in.u8(code) && in.u16(size);
        if (sound && (code < 1 || code > 3)) sound = in.fail("it names an unknown message");
        if (sound && (size == 0 || size > kMaxAnswerReasonBytes))
            sound = in.fail("its reason is empty or too long");
        if (sound) sound = in.bytes(size, reason);
        if (sound && (!IsValidUtf8(reason) || reason.find('\0') != std::string::npos))
            sound = in.fail("its reason is not text");
        if (sound) {
            file.message = kMessages[code - 1];
            file.reason = std::move(reason);
        }
    } else if (status == kRead) {
        std::uint8_t answeredKind = 0;
        std::uint32_t count = 0;
        sound = in.u8(answeredKind) && in.u32(count);
        if (sound && answeredKind != KindByte(kind))
            sound = in.fail("it answers for the other keyword list");
        // Zero is refused because a sheet with no keyword travels as a refusal, never as an empty
        // read.
        if (sound && (count == 0 || count > kMaxImportKeywords))
            sound = in.fail(fmt::format("it claims {} keywords", count));
        // Grown as rows arrive, not reserved from the claimed count.
        for (std::uint32_t row = 0; sound && row < count; ++row) {
            std::string keyword;
            sound = in.text(keyword, "keyword", row);
            if (!sound) break;
            if (kind == RankKind::Natural) {
                file.keywords.push_back(std::move(keyword));
                continue;
            }
            PaidKeywordEntry entry{std::move(keyword), {}, {}};
            sound = in.text(entry.unit, "unit", row) && in.text(entry.plan, "plan", row);
            if (sound) file.entries.push_back(std::move(entry));
        }
    } else {
        sound = in.fail("it has an unknown status");
    }
    std::string trailer;
    if (sound) sound = in.bytes(kTrailer.size(), trailer);
    if (sound && trailer != kTrailer) sound = in.fail("it does not end with the reader's mark");
    // A sound answer must be followed by end of data; atEnd sets its own problem text when more
    // follows.
    if (sound) sound = source.atEnd(problem);
    if (!sound) file = KeywordFile{};
    return sound;
}

}  // namespace velquist::import_detail
