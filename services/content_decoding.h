#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace velquist {

// The content codings an answer may come in: the downloader asks for gzip and deflate.
enum class ContentCoding { Identity, Gzip, Deflate };

// The coding a Content-Encoding value names ("gzip", "x-gzip", "deflate", "identity", any case,
// spaces around); nullopt for any other coding or a list of several.
std::optional<ContentCoding> ParseContentCoding(std::string_view value);

// Undoes a content coding piece by piece, as the body arrives, handing the decoded bytes to a
// sink. "deflate" is taken both as the zlib stream HTTP names and as the bare deflate data some
// servers send. Decoding stops with an error beyond `maxOutput` bytes, so a small hostile body
// cannot fill the disk. One thread at a time.
class ContentDecoder {
  public:
    using Sink = std::function<bool(const char* data, std::size_t size)>;

    ContentDecoder(ContentCoding coding, std::uint64_t maxOutput);
    ~ContentDecoder();
    ContentDecoder(const ContentDecoder&) = delete;
    ContentDecoder& operator=(const ContentDecoder&) = delete;

    // False when the data is damaged, decodes to too much, or the sink refused (error() says
    // which; sinkFailed() tells the last apart).
    bool feed(const char* data, std::size_t size, const Sink& sink);
    // True when everything fed makes whole streams: the body may end here.
    bool complete() const;
    const std::string& error() const { return m_error; }
    bool sinkFailed() const { return m_sinkFailed; }

  private:
    struct Stream;
    bool start(std::string_view firstBytes);
    bool inflateSome(const char* data, std::size_t size, const Sink& sink);

    ContentCoding m_coding;
    std::uint64_t m_maxOutput;
    std::uint64_t m_output = 0;
    std::unique_ptr<Stream> m_stream;  // made once the first bytes tell the form
    std::string m_head;                // bytes held until the form can be told
    bool m_ended = false;              // the last stream fed has ended
    bool m_sinkFailed = false;
    std::string m_error;
};

}  // namespace velquist
