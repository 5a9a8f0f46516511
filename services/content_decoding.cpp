/*
 * Decodes an HTTP body as it arrives, in identity, gzip or deflate form, and passes the decoded
 * bytes to a caller's sink. ParseContentCoding maps a Content-Encoding value to a ContentCoding.
 * For deflate, feed holds the first two bytes, and start then chooses a zlib or a bare deflate
 * window. inflateSome runs zlib in 64 KiB output rounds and counts every decoded byte against
 * maxOutput. The first error is kept in m_error, and every later feed returns false; complete()
 * then tells whether the whole compressed stream arrived.
 */
#include "services/content_decoding.h"

#include <zlib.h>

#include <algorithm>
#include <array>

namespace velquist {

namespace {

// Strips only spaces and tabs. A value made only of these gives an empty view, for example "  \t"
// becomes "".
std::string_view Trimmed(std::string_view text) {
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string_view::npos) return {};
    const auto last = text.find_last_not_of(" \t");
    return text.substr(first, last - first + 1);
}

// Only `text` is folded to lower case, and only for ASCII letters, so the second argument must
// already be lower case. "GZip" matches "gzip", but nothing matches "Gzip".
bool EqualsNoCase(std::string_view text, std::string_view lower) {
    return text.size() == lower.size() &&
           std::equal(text.begin(), text.end(), lower.begin(), [](char a, char b) {
               return (a >= 'A' && a <= 'Z' ? static_cast<char>(a - 'A' + 'a') : a) == b;
           });
}

// A zlib stream starts with a header whose first byte names deflate (low nibble 8) and whose
// first two bytes, read as one number, are a multiple of 31.
bool LooksLikeZlibHeader(std::string_view bytes) {
    // The caller must supply at least two bytes; feed checks m_head.size() before calling start.
    const auto first = static_cast<unsigned char>(bytes[0]);
    const auto second = static_cast<unsigned char>(bytes[1]);
    // The common header 0x78 0x9C passes every test: the low nibble is 8, the high nibble is 7,
    // and 0x789C = 30876 = 31 × 996.
    return (first & 0x0F) == 8 && (first >> 4) <= 7 && ((first << 8) | second) % 31 == 0;
}

}  // namespace

std::optional<ContentCoding> ParseContentCoding(std::string_view value) {
    const std::string_view coding = Trimmed(value);
    // A blank or missing coding counts as identity, so a header such as "Content-Encoding: "
    // leaves the body unchanged.
    if (coding.empty() || EqualsNoCase(coding, "identity")) return ContentCoding::Identity;
    if (EqualsNoCase(coding, "gzip") || EqualsNoCase(coding, "x-gzip")) return ContentCoding::Gzip;
    if (EqualsNoCase(coding, "deflate")) return ContentCoding::Deflate;
    return std::nullopt;
}

// `ready` is set only after inflateInit2 succeeds, so the destructor calls inflateEnd only on a
// stream that zlib set up.
struct ContentDecoder::Stream {
    z_stream z{};
    bool ready = false;
    ~Stream() {
        if (ready) inflateEnd(&z);
    }
};

ContentDecoder::ContentDecoder(ContentCoding coding, std::uint64_t maxOutput)
    : m_coding(coding), m_maxOutput(maxOutput) {}

ContentDecoder::~ContentDecoder() = default;

bool ContentDecoder::start(std::string_view firstBytes) {
    // In zlib, windowBits 15 + 16 accepts only a gzip wrapper, 15 expects a zlib header, and -15
    // reads bare deflate data with no header.
    int windowBits = 15 + 16;  // gzip
    if (m_coding == ContentCoding::Deflate)
        windowBits = LooksLikeZlibHeader(firstBytes) ? 15 : -15;
    m_stream = std::make_unique<Stream>();
    if (inflateInit2(&m_stream->z, windowBits) != Z_OK) {
        m_error = "the decoder could not be set up";
        return false;
    }
    m_stream->ready = true;
    return true;
}

// Identity bytes pass straight through, counted against the limit. Compressed bytes wait in m_head
// until two have arrived, and then they go through inflateSome.
bool ContentDecoder::feed(const char* data, std::size_t size, const Sink& sink) {
    // Errors are sticky: after the first failure every call fails at once, without touching the
    // sink.
    if (!m_error.empty()) return false;
    if (m_coding == ContentCoding::Identity) {
        // The limit is checked before the sink runs, so a chunk that would pass maxOutput is never
        // written at all.
        m_output += size;
        if (m_output > m_maxOutput) {
            m_error = "the answer is larger than allowed";
            return false;
        }
        if (size > 0 && !sink(data, size)) {
            m_sinkFailed = true;
            m_error = "the decoded bytes could not be written";
            return false;
        }
        return true;
    }
    if (!m_stream) {
        // Two bytes tell a zlib stream from bare deflate data.
        m_head.append(data, size);
        if (m_head.size() < 2) return true;
        if (!start(m_head)) return false;
        // The held bytes are moved out and m_head is cleared before inflating, because complete()
        // treats a non-empty m_head as a stream that never started.
        const std::string head = std::move(m_head);
        m_head.clear();
        return inflateSome(head.data(), head.size(), sink);
    }
    return inflateSome(data, size, sink);
}

// Gives zlib the input in pieces and drains each piece fully, counting and sinking each output
// round, until all input is used or an error stops it.
bool ContentDecoder::inflateSome(const char* data, std::size_t size, const Sink& sink) {
    z_stream& z = m_stream->z;
    std::array<char, 64 * 1024> out;
    // The outer loop moves through the input and starts a new gzip member when one ends. The inner
    // loop empties the output buffer as many times as one piece needs.
    while (size > 0) {
        if (m_ended) {
            // Only gzip may hold several members one after another.
            if (m_coding != ContentCoding::Gzip || inflateReset(&z) != Z_OK) {
                m_error = "the answer holds bytes after its compressed data";
                return false;
            }
            m_ended = false;
        }
        // avail_in is a zlib uInt, so each round takes at most 1 GiB of the input.
        const auto piece = static_cast<uInt>(std::min<std::size_t>(size, 1u << 30));
        z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data));
        z.avail_in = piece;
        int rc = Z_OK;
        do {
            z.next_out = reinterpret_cast<Bytef*>(out.data());
            z.avail_out = static_cast<uInt>(out.size());
            const uInt inputBefore = z.avail_in;
            rc = inflate(&z, Z_NO_FLUSH);
            // Z_BUF_ERROR is not treated as damage: zlib returns it when a call could make no
            // progress. The progress check below handles that case.
            if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) {
                m_error = "the compressed answer is damaged";
                return false;
            }
            const std::size_t produced = out.size() - z.avail_out;
            m_output += produced;
            if (m_output > m_maxOutput) {
                m_error = "the answer decompresses to more than allowed";
                return false;
            }
            if (produced > 0 && !sink(out.data(), produced)) {
                m_sinkFailed = true;
                m_error = "the decoded bytes could not be written";
                return false;
            }
            if (rc == Z_STREAM_END) break;
            // Without this check, a full output buffer with no input consumed could loop forever.
            if (produced == 0 && z.avail_in == inputBefore) break;  // no progress possible
        } while (z.avail_in > 0 || z.avail_out == 0);
        // `used` is how much of this piece zlib consumed. If it is zero while input remains and
        // the stream has not ended, the loop could not advance.
        const std::size_t used = piece - z.avail_in;
        data += used;
        size -= used;
        if (rc == Z_STREAM_END) {
            m_ended = true;
        } else if (used == 0) {
            // No progress with input left means the decoder wants nothing more of it.
            m_error = "the compressed answer is damaged";
            return false;
        }
    }
    return true;
}

// For gzip and deflate, true only when the last stream reached its end and the held header bytes
// were handed to zlib. A body of zero or one byte therefore never counts as complete.
bool ContentDecoder::complete() const {
    if (!m_error.empty()) return false;
    if (m_coding == ContentCoding::Identity) return true;
    return m_ended && m_head.empty();
}

}  // namespace velquist
