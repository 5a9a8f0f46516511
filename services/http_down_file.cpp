/*
 * Downloads a package over plain HTTP/1.1 on a non-blocking POSIX socket into a file. Download
 * splits the address and calls fetchOnce, which connects, sends one GET and reads the header one
 * byte at a time until a blank line. fetchOnce then either reports a 302 Location for Download to
 * follow, or streams exactly Content-Length bytes through a ContentDecoder into the file. Every
 * socket wait goes through Socket::wait, which checks the shared cancel flag every 100 ms and
 * enforces the idle limit. m_received and m_total count raw body bytes for other threads to read.
 */
#include "services/http_down_file.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <vector>

#include "core/text.h"
#include "services/content_decoding.h"
#include "core/unique_fd.h"

namespace velquist {

namespace {

using Clock = std::chrono::steady_clock;
using Result = CHttpDownFile::Result;

// The body is read in pieces of up to 1 MiB. The buffer shrinks to the Content-Length when the
// body is smaller.
constexpr std::size_t kPieceBytes = 1048576;
// Caps the whole request text, including the request line and all headers.
constexpr std::size_t kRequestBufferBytes = 10240;
constexpr std::size_t kPackageNameMaxBytes = 200;
// A compressed answer may not unpack beyond this: a small hostile body must not fill the disk.
constexpr std::uint64_t kMaxDecodedBytes = std::uint64_t{4} << 30;
// Waits are cut into slices this long so that a cancel is noticed soon.
constexpr std::chrono::milliseconds kWaitSlice{100};

// A browser-like identity, as the vendor's download servers have always seen.
constexpr const char* kDownloadUserAgent =
    "Mozilla/4.0 (compatible; MSIE 8.0; Windows NT 6.1; Trident/4.0; SLCC2; .NET CLR 2.0.50727; "
    ".NET CLR 3.5.30729; .NET CLR 3.0.30729; Media Center PC 6.0)";

// Folds only ASCII letters; all other bytes, including UTF-8, stay unchanged.
std::string Lower(std::string_view text) {
    std::string lower(text);
    std::transform(lower.begin(), lower.end(), lower.begin(), [](char c) {
        return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    });
    return lower;
}

// `prefix` must already be lower case, because only `text` is folded.
bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && Lower(text.substr(0, prefix.size())) == prefix;
}

// An empty string is not a number, so an empty Content-Length or port is rejected.
bool IsDigits(std::string_view text) {
    return !text.empty() &&
           std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Spaces and bytes beyond ASCII travel escaped; control characters cannot travel at all.
std::optional<std::string> RequestTarget(std::string_view text) {
    // For example, a space becomes "%20" and the byte 0xC3 becomes "%C3". A '%' already present is
    // kept as it is, so existing escapes are not doubled.
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string target;
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7F) return std::nullopt;
        if (byte == ' ' || byte >= 0x80) {
            target += '%';
            target += kHex[byte >> 4];
            target += kHex[byte & 0x0F];
        } else {
            target += c;
        }
    }
    return target;
}

// The header value of `name` (any case), or nullopt; `conflict` is set when the header comes
// more than once with different values.
std::optional<std::string> HeaderValue(std::string_view header, std::string_view name,
                                       bool* conflict = nullptr) {
    // Only the first value is returned. `conflict` is only ever set to true, never cleared, so the
    // caller must start it at false.
    std::optional<std::string> found;
    const std::string wanted = Lower(name);
    // A header with no newline has no header lines, and the result is nullopt.
    std::size_t start = header.find('\n');  // after the status line
    // Stops when the last '\n' is the final byte, so the empty tail after the header's blank line
    // is never read as a line.
    while (start != std::string_view::npos && start + 1 < header.size()) {
        ++start;
        std::size_t end = header.find('\n', start);
        std::string_view line = header.substr(
            start, end == std::string_view::npos ? std::string_view::npos : end - start);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        const auto colon = line.find(':');
        // Lines without a colon, such as the blank closing line, are skipped. Names are compared
        // without regard to case.
        if (colon != std::string_view::npos && Lower(line.substr(0, colon)) == wanted) {
            const std::string value = TrimWhitespace(line.substr(colon + 1));
            if (found && *found != value && conflict) *conflict = true;
            if (!found) found = value;
        }
        start = end;
    }
    return found;
}

// The status code of "HTTP/1.x CODE REASON", or 0.
int StatusCode(std::string_view header) {
    // "HTTP/1.1 200" is exactly 12 bytes, the shortest status line accepted.
    if (!StartsWithNoCase(header, "http/") || header.size() < 12) return 0;
    const auto space = header.find(' ');
    // The three code digits must fit after the first space.
    if (space == std::string_view::npos || header.size() < space + 4) return 0;
    const std::string_view digits = header.substr(space + 1, 3);
    if (!IsDigits(digits)) return 0;
    // "HTTP/1.1 302 Found" yields the digits "302", which gives 302.
    return (digits[0] - '0') * 100 + (digits[1] - '0') * 10 + (digits[2] - '0');
}

std::string FirstLine(std::string_view header) {
    const std::string_view line = header.substr(0, header.find_first_of("\r\n"));
    // Only a short prefix of the status line goes into the detail message.
    return Utf8Prefix(line, 120);
}

// A redirect target made absolute against the address it came from.
std::string ResolveLocation(const DownloadUrl& from, const std::string& location) {
    if (location.find("://") != std::string::npos) return location;
    const std::string origin = "http://" + from.host + ":" + from.port;
    if (location.rfind("//", 0) == 0) return "http:" + location;
    if (!location.empty() && location[0] == '/') return origin + location;
    std::string base = from.target.substr(0, from.target.find('?'));
    base.resize(base.rfind('/') + 1);
    return origin + base + location;
}

// Owns one non-blocking socket. Every send and receive first waits through wait(), so each is
// bounded by the idle limit and the cancel flag.
class Socket {
  public:
    Socket(const std::atomic<bool>& cancelled, std::chrono::milliseconds idleLimit)
        : m_cancelled(cancelled), m_idleLimit(idleLimit) {}

    int fd() const { return m_fd.get().fd; }

    // Waits until the socket is ready for `events`; TimedOut after the idle limit.
    Result wait(short events) const {
        // The deadline starts over on each call, so the idle limit bounds each wait, not the whole
        // download.
        const auto deadline = Clock::now() + m_idleLimit;
        for (;;) {
            if (m_cancelled) return Result::Cancelled;
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            if (left.count() <= 0) return Result::TimedOut;
            pollfd item{fd(), events, 0};
            const int ready =
                ::poll(&item, 1, static_cast<int>(std::min(left, kWaitSlice).count()));
            // Any readiness, including an error or a hangup, returns Done, and the following send
            // or recv then reports the failure.
            if (ready > 0) return Result::Done;
            if (ready < 0 && errno != EINTR) return Result::ClosedEarly;
        }
    }

    // Tries each resolved address in turn. A non-blocking connect that is still in progress is
    // waited on with POLLOUT, and SO_ERROR then gives its outcome.
    Result connect(const DownloadUrl& url, std::string& detail) {
        addrinfo hints{};
        hints.ai_family = AF_UNSPEC;
        hints.ai_socktype = SOCK_STREAM;
        addrinfo* found = nullptr;
        if (const int rc = ::getaddrinfo(url.host.c_str(), url.port.c_str(), &hints, &found);
            rc != 0) {
            detail = "cannot resolve " + url.host + ": " + ::gai_strerror(rc);
            return Result::ConnectFailed;
        }
        const std::unique_ptr<addrinfo, void (*)(addrinfo*)> addresses(found, ::freeaddrinfo);
        Result last = Result::ConnectFailed;
        for (const addrinfo* a = found; a; a = a->ai_next) {
            // Each attempt replaces the descriptor of the attempt before it.
            m_fd = AdoptFd(::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC,
                                    a->ai_protocol));
            if (!m_fd) continue;
            if (::connect(fd(), a->ai_addr, a->ai_addrlen) != 0) {
                if (errno != EINPROGRESS) continue;
                last = wait(POLLOUT);
                // Cancelling stops the whole connect at once instead of moving on to the next
                // address.
                if (last == Result::Cancelled) return last;
                if (last != Result::Done) continue;
                int error = 0;
                socklen_t length = sizeof error;
                if (::getsockopt(fd(), SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0) {
                    last = Result::ConnectFailed;
                    continue;
                }
            }
            return Result::Done;
        }
        m_fd.reset();
        detail = "cannot connect to " + url.host + ":" + url.port;
        // TimedOut is reported only when the most recent address that was waited on timed out.
        // Every other failure is ConnectFailed.
        return last == Result::TimedOut ? Result::TimedOut : Result::ConnectFailed;
    }

    Result sendAll(std::string_view data) {
        while (!data.empty()) {
            if (const Result ready = wait(POLLOUT); ready != Result::Done) return ready;
            // MSG_NOSIGNAL turns a peer that has closed into an error return instead of a SIGPIPE
            // signal.
            const ssize_t sent = ::send(fd(), data.data(), data.size(), MSG_NOSIGNAL);
            if (sent < 0) {
                if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
                return Result::ClosedEarly;
            }
            // A partial send removes only what was sent, and the loop waits again before sending
            // the rest.
            data.remove_prefix(static_cast<std::size_t>(sent));
        }
        return Result::Done;
    }

    // At most `size` bytes; 0 read bytes with Done means the peer closed.
    Result receive(char* buffer, std::size_t size, std::size_t& got) {
        got = 0;
        for (;;) {
            if (const Result ready = wait(POLLIN); ready != Result::Done) return ready;
            // A read of zero bytes is passed back as Done with got 0, and the caller treats this
            // as the peer having closed.
            const ssize_t n = ::recv(fd(), buffer, size, 0);
            if (n >= 0) {
                got = static_cast<std::size_t>(n);
                return Result::Done;
            }
            if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
                return Result::ClosedEarly;
        }
    }

  private:
    const std::atomic<bool>& m_cancelled;
    std::chrono::milliseconds m_idleLimit;
    UniqueFd m_fd;
};

// Writes to a file descriptor, repeating after short writes and EINTR. Any other error returns
// false with errno left set.
bool WriteAll(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t written = ::write(fd, data, size);
        if (written < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data += written;
        size -= static_cast<std::size_t>(written);
    }
    return true;
}

}  // namespace

std::optional<DownloadUrl> SplitDownloadUrl(std::string_view url) {
    std::string_view rest = url;
    if (StartsWithNoCase(rest, "http://")) {
        rest.remove_prefix(7);
    } else if (rest.find("://") != std::string_view::npos) {
        return std::nullopt;  // only plain HTTP is spoken here
    }
    // The fragment is dropped; it is never sent.
    rest = rest.substr(0, rest.find('#'));
    const auto pathStart = rest.find_first_of("/?");
    const std::string_view authority = rest.substr(0, pathStart);
    std::string_view target =
        pathStart == std::string_view::npos ? std::string_view() : rest.substr(pathStart);
    // Addresses with user information ("user@host") are refused.
    if (authority.empty() || authority.find('@') != std::string_view::npos) return std::nullopt;

    DownloadUrl parts;
    std::string_view host = authority;
    std::string_view port;
    // A bracketed IPv6 host such as "[::1]:81" gives host "::1" and port "81".
    if (host.front() == '[') {
        const auto close = host.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        port = host.substr(close + 1);
        host = host.substr(1, close - 1);
        if (!port.empty() && port.front() != ':') return std::nullopt;
        if (!port.empty()) port.remove_prefix(1);
    } else if (const auto colon = host.rfind(':'); colon != std::string_view::npos) {
        port = host.substr(colon + 1);
        host = host.substr(0, colon);
    }
    if (host.empty()) return std::nullopt;
    for (const char c : host) {
        const auto byte = static_cast<unsigned char>(c);
        // Spaces, control bytes and slashes would corrupt the Host header or the connection, so
        // they are refused.
        if (byte <= 0x20 || byte == 0x7F || c == '/' || c == '\\') return std::nullopt;
    }
    if (!port.empty()) {
        int number = 0;
        const auto [end, error] = std::from_chars(port.data(), port.data() + port.size(), number);
        // IsDigits rules out signs and spaces, and from_chars catches overflow.
        if (!IsDigits(port) || error != std::errc() || end != port.data() + port.size() ||
            number < 1 || number > 65535)
            return std::nullopt;
        // The port is rewritten in normal form, so "080" becomes "80", and the Host header then
        // leaves it out.
        parts.port = std::to_string(number);
    }
    parts.host = std::string(host);
    auto encoded = RequestTarget(target);
    if (!encoded) return std::nullopt;
    if (encoded->empty() || encoded->front() != '/') encoded->insert(0, "/");
    parts.target = std::move(*encoded);
    return parts;
}

// For "/dir/pkg.zip?v=2" the part after the last '/' is "pkg.zip?v=2", which is cut to "pkg.zip".
// A slash inside the query counts too: "/get?f=a/b.zip" gives "b.zip". Percent escapes stay in the
// name as they are.
std::string PackageFileName(std::string_view url) {
    std::string_view rest = url.substr(0, url.find('#'));
    if (const auto scheme = rest.find("://"); scheme != std::string_view::npos)
        rest.remove_prefix(scheme + 3);
    const auto pathStart = rest.find_first_of("/?");
    rest = pathStart == std::string_view::npos ? std::string_view() : rest.substr(pathStart);
    std::string name(
        rest.substr(rest.rfind('/') == std::string_view::npos ? 0 : rest.rfind('/') + 1));
    // The cut is made at the first ".zip", so "a.zip.zip" becomes "a.zip".
    if (const auto zip = name.find(".zip"); zip != std::string::npos) name.resize(zip + 4);
    name = Utf8Prefix(name, kPackageNameMaxBytes);
    const bool unusable = name.empty() || name == "." || name == ".." || name == "temp" ||
                          std::any_of(name.begin(), name.end(), [](char c) {
                              const auto byte = static_cast<unsigned char>(c);
                              return byte < 0x20 || byte == 0x7F || c == '\\' || c == '/';
                          });
    return unusable ? std::string(kFallbackPackageName) : name;
}

CHttpDownFile::CHttpDownFile(Limits limits) : m_limits(limits) {}

// Each pass resets progress, fetches once, and follows a Location only when fetchOnce filled
// `redirect`. With maxRedirects at 5, there are at most 6 fetches.
CHttpDownFile::Outcome CHttpDownFile::Download(const std::string& url,
                                               const std::string& targetFolder) {
    std::string current = url;
    for (int redirects = 0;; ++redirects) {
        m_received = 0;
        m_total = 0;
        const auto parts = SplitDownloadUrl(current);
        if (!parts) return {Result::BadUrl, {}, "not a plain http:// address: " + current};
        std::string location;
        Outcome outcome = fetchOnce(*parts, targetFolder, location);
        // Success, or any failure without a Location, ends the loop with that outcome.
        if (outcome.ok() || location.empty()) return outcome;
        if (redirects >= m_limits.maxRedirects)
            return {Result::TooManyRedirects,
                    {},
                    "more than " + std::to_string(m_limits.maxRedirects) + " redirects"};
        // A relative Location is resolved against the address that sent it, not the first one.
        current = ResolveLocation(*parts, location);
    }
}

CHttpDownFile::Outcome CHttpDownFile::fetchOnce(const DownloadUrl& url,
                                                const std::string& targetFolder,
                                                std::string& redirect) {
    Outcome outcome;
    // Each fetch, including each redirect, opens its own connection.
    Socket socket(m_cancelled, m_limits.idleLimit);
    if ((outcome.result = socket.connect(url, outcome.detail)) != Result::Done) return outcome;

    std::string request;
    request.reserve(kRequestBufferBytes);
    request += "GET " + url.target + " HTTP/1.1\r\n";
    request += "Accept: */*\r\n";
    request += "Accept-Encoding: gzip, deflate\r\n";
    request += "Cache-Control: no-cache\r\n";
    // Port 80 is left out of the Host header.
    request += "Host: " + url.host + (url.port == "80" ? "" : ":" + url.port) + "\r\n";
    request += std::string("User-Agent: ") + kDownloadUserAgent + "\r\n";
    request += "Connection: Keep-Alive\r\n";
    request += "\r\n";
    // Checked after the request is built, so an overly long target fails with BadUrl before
    // anything is sent.
    if (request.size() > kRequestBufferBytes)
        return {Result::BadUrl, {}, "the address is too long for a request"};
    if ((outcome.result = socket.sendAll(request)) != Result::Done) {
        outcome.detail = "the request could not be sent";
        return outcome;
    }

    // One byte at a time, so that nothing of the body is read with the header.
    std::string header;
    int lineBreaks = 0;
    // Counts consecutive CR or LF bytes and stops at the fourth, which is the "\r\n\r\n" that ends
    // the header.
    while (lineBreaks <= 3) {
        // Checked before each byte, so the header never grows past maxHeaderBytes.
        if (header.size() >= m_limits.maxHeaderBytes)
            return {Result::HeaderTooLarge,
                    {},
                    "no end of the answer header within " +
                        std::to_string(m_limits.maxHeaderBytes) + " bytes"};
        char c = 0;
        std::size_t got = 0;
        if ((outcome.result = socket.receive(&c, 1, got)) != Result::Done) {
            outcome.detail = "while waiting for the answer header";
            return outcome;
        }
        if (got == 0) return {Result::ClosedEarly, {}, "the connection closed in the header"};
        header += c;
        lineBreaks = (c == '\r' || c == '\n') ? lineBreaks + 1 : 0;
    }

    const int status = StatusCode(header);
    // Only 302 is followed; 301, 307 and others fall through to BadAnswer.
    if (status == 302) {
        const auto location = HeaderValue(header, "Location");
        if (!location || location->empty())
            return {Result::BadAnswer, {}, "a redirect without a Location"};
        redirect = *location;
        // The failure result is not the point here: a filled `redirect` is what makes Download
        // follow it.
        return {Result::BadAnswer, {}, "redirected"};
    }
    if (status != 200) return {Result::BadAnswer, {}, "the answer was " + FirstLine(header)};
    // A chunked or other transfer coding is refused, because the body is read as exactly
    // Content-Length bytes.
    if (const auto transfer = HeaderValue(header, "Transfer-Encoding");
        transfer && Lower(*transfer) != "identity")
        return {Result::Encoded, {}, "Transfer-Encoding: " + *transfer};
    // The request offers gzip and deflate, so an answer in either is undone on the way to disk.
    bool codingConflict = false;
    const auto codingText = HeaderValue(header, "Content-Encoding", &codingConflict);
    // A missing Content-Encoding means identity; an unknown coding gives nullopt.
    const auto coding = codingText ? ParseContentCoding(*codingText) : ContentCoding::Identity;
    // Two Content-Encoding headers with different values are refused instead of picking one.
    if (!coding || codingConflict)
        return {Result::Encoded, {}, "Content-Encoding: " + codingText.value_or("")};
    bool conflict = false;
    const auto lengthText = HeaderValue(header, "Content-Length", &conflict);
    std::uint64_t length = 0;
    // The Content-Length counts compressed bytes on the wire, and that is exactly how many bytes
    // the loop below reads.
    if (!lengthText || conflict || !IsDigits(*lengthText) ||
        std::from_chars(lengthText->data(), lengthText->data() + lengthText->size(), length).ec !=
            std::errc())
        return {Result::NoContentLength, {}, "the answer has no usable Content-Length"};

    // The name comes from the target of the address that answered 200, which is the final one
    // after any redirects.
    const std::string path = targetFolder + "/" + PackageFileName(url.target);
    // Whatever stood there goes first; O_EXCL then never follows a link someone left in its
    // place.
    ::unlink(path.c_str());
    // O_EXCL together with O_NOFOLLOW makes creation fail if anything appeared at the path after
    // the unlink.
    UniqueFd file =
        AdoptFd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644));
    if (!file) {
        return {
            Result::CreateFileFailed, {}, "cannot create " + path + ": " + std::strerror(errno)};
    }
    // Used only after the file exists: it closes the file and removes the partial file before
    // returning the failure.
    const auto fail = [&path, &file](Result result, std::string detail) {
        file.reset();
        ::unlink(path.c_str());
        return Outcome{result, {}, std::move(detail)};
    };

    // m_total and m_received both count raw body bytes, not decoded ones.
    m_total = length;
    ContentDecoder decoder(*coding, kMaxDecodedBytes);
    const int fd = file.get().fd;
    const ContentDecoder::Sink toFile = [fd](const char* data, std::size_t size) {
        return WriteAll(fd, data, size);
    };
    // With a Content-Length of 0 the buffer is empty and the loop does not run. Identity then
    // succeeds with an empty file, and gzip or deflate fail at complete().
    std::vector<char> piece(static_cast<std::size_t>(std::min<std::uint64_t>(kPieceBytes, length)));
    std::uint64_t received = 0;
    while (received < length) {
        const std::size_t wanted =
            static_cast<std::size_t>(std::min<std::uint64_t>(piece.size(), length - received));
        std::size_t got = 0;
        if (const Result result = socket.receive(piece.data(), wanted, got); result != Result::Done)
            return fail(result, "after " + std::to_string(received) + " of " +
                                    std::to_string(length) + " bytes");
        if (got == 0)
            return fail(Result::ClosedEarly, "the connection closed after " +
                                                 std::to_string(received) + " of " +
                                                 std::to_string(length) + " bytes");
        if (!decoder.feed(piece.data(), got, toFile)) {
            // sinkFailed separates a failed disk write from a damaged or oversized compressed
            // body.
            if (decoder.sinkFailed())
                return fail(Result::WriteFailed,
                            "cannot write " + path + ": " + std::strerror(errno));
            return fail(Result::BadAnswer, decoder.error());
        }
        received += got;
        m_received = received;
    }
    // Every wire byte can arrive while a compressed stream is still cut short, so this check is
    // needed too.
    if (!decoder.complete())
        return fail(Result::BadAnswer, "the compressed answer ends before its data does");
    // On disk before anyone is told the package is there.
    if (::fsync(file.get().fd) != 0 || ::close(file.release().fd) != 0)
        return fail(Result::WriteFailed, "cannot write " + path + ": " + std::strerror(errno));
    return {Result::Done, path, {}};
}

// The return after the switch covers values outside the enum's named results.
const char* DownloadResultText(CHttpDownFile::Result result) {
    switch (result) {
        case Result::Done:
            return "downloaded";
        case Result::BadUrl:
            return "unusable address";
        case Result::ConnectFailed:
            return "cannot connect";
        case Result::CreateFileFailed:
            return "cannot create the package file";
        case Result::BadAnswer:
            return "unexpected answer";
        case Result::NoContentLength:
            return "answer without Content-Length";
        case Result::Encoded:
            return "encoded answer";
        case Result::TooManyRedirects:
            return "too many redirects";
        case Result::HeaderTooLarge:
            return "answer header too large";
        case Result::TimedOut:
            return "the server sent nothing for too long";
        case Result::ClosedEarly:
            return "the connection closed early";
        case Result::WriteFailed:
            return "cannot write the package file";
        case Result::Cancelled:
            return "cancelled";
    }
    return "failed";
}

}  // namespace velquist
