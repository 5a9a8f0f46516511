/*
 * Builds a plain-text UTF-8 mail and sends it over SMTP with libcurl. ComposeMailText assembles
 * the headers (a locale-free date, a folded address header, an RFC 2047 subject and a generated
 * Message-ID) and a base64 body whose line breaks are made CRLF first; Base64Encode and
 * EncodedHeader serve it and are also callable alone. SendMail checks the route before composing
 * anything, then feeds the composed text to one libcurl handle through the ReadUpload callback and
 * turns every failure into the outcome's error text. The only state shared between calls is the
 * Message-ID counter and each thread's random generator.
 */
#include "unattended/smtp_mail.h"

#include <curl/curl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <optional>
#include <random>

#include "core/text.h"
#include "net/http_client.h"
#include "unattended/alert_settings.h"

namespace velquist {

namespace {

// Lets unique_ptr release the easy handle with curl_easy_cleanup on every return path of SendMail.
struct EasyDeleter {
    void operator()(CURL* handle) const noexcept { curl_easy_cleanup(handle); }
};
using EasyHandle = std::unique_ptr<CURL, EasyDeleter>;

// Frees every node of the recipient list at once.
struct ListDeleter {
    void operator()(curl_slist* list) const noexcept { curl_slist_free_all(list); }
};
using StringList = std::unique_ptr<curl_slist, ListDeleter>;

// curl_slist_append leaves the list alone when it fails, so ownership moves only on success.
bool Append(StringList& list, const std::string& line) {
    curl_slist* grown = curl_slist_append(list.get(), line.c_str());
    if (!grown) return false;
    (void)list.release();
    list.reset(grown);
    return true;
}

// The line length RFC 5322 recommends; the headers built here fold to stay within it.
constexpr std::size_t kHeaderLineLimit = 78;
constexpr std::string_view kWordStart = "=?UTF-8?B?";
constexpr std::string_view kWordEnd = "?=";
// An encoded word, its markers included, may be at most 75 characters long.
constexpr std::size_t kEncodedWordLimit = 75;  // RFC 2047

// The most bytes whose base64 fits in `room` characters.
std::size_t BytesForBase64Room(std::size_t room) { return room / 4 * 3; }

// The next piece of at most `maxBytes` that does not split a UTF-8 character (a broken byte
// goes alone rather than stalling).
std::string_view NextPiece(std::string_view text, std::size_t maxBytes) {
    // When no whole character fits, the first byte goes alone, so EncodedHeader's loop always
    // shrinks a non-empty input.
    std::size_t length = Utf8Prefix(text, maxBytes).size();
    if (length == 0) length = std::min<std::size_t>(1, text.size());
    return text.substr(0, length);
}

// RFC 5322 date in local time; the names are fixed English whatever the locale.
std::string MailDate(std::int64_t time) {
    static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                              "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    const std::time_t t = static_cast<std::time_t>(time);
    std::tm local{};
    // When the time cannot be converted, the epoch in UTC is written so the Date header stays
    // well-formed.
    if (!localtime_r(&t, &local)) return "Thu, 01 Jan 1970 00:00:00 +0000";
    // tm_gmtoff is seconds east of UTC: eight hours ahead is 28800, so 480 minutes, written
    // "+0800"; -330 minutes gives "-0530".
    const long offsetMinutes = local.tm_gmtoff / 60;
    const long absolute = offsetMinutes < 0 ? -offsetMinutes : offsetMinutes;
    char text[64];
    // The names come from the fixed tables rather than strftime, so no locale changes them; the
    // modulo keeps each index inside its table.
    std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d %c%02ld%02ld",
                  kDays[local.tm_wday % 7], local.tm_mday, kMonths[local.tm_mon % 12],
                  local.tm_year + 1900, local.tm_hour, local.tm_min, local.tm_sec,
                  offsetMinutes < 0 ? '-' : '+', absolute / 60, absolute % 60);
    return text;
}

// "To: a@x.cn, b@y.cn", folded after a comma before a line would pass the limit.
std::string AddressHeader(std::string_view name, const std::vector<std::string>& addresses) {
    std::string header = std::string(name) + ":";
    std::size_t lineLength = header.size();
    for (std::size_t i = 0; i < addresses.size(); ++i) {
        const std::string piece = addresses[i] + (i + 1 < addresses.size() ? "," : "");
        // The first address never folds, so even one longer than the limit stays on the header
        // line; a fold resets the count to 0 before the new piece is counted.
        if (i > 0 && lineLength + 1 + piece.size() > kHeaderLineLimit) {
            header += "\r\n";
            lineLength = 0;
        }
        // The leading space separates addresses and, after a fold, starts the continuation line as
        // header folding requires.
        header += " " + piece;
        lineLength += 1 + piece.size();
    }
    return header;
}

std::string DomainOf(const std::string& address) {
    // The text after the last "@" becomes the Message-ID's domain; an address without one gives
    // "localhost".
    const auto at = address.rfind('@');
    return at == std::string::npos ? "localhost" : address.substr(at + 1);
}

// Line breaks of the body as CRLF, the canonical form of text inside base64.
std::string CanonicalLines(std::string_view text) {
    std::string lines;
    lines.reserve(text.size() + text.size() / 16);
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        // A CRLF pair, a lone CR and a lone LF each become one CRLF: "a\r\r\nb" becomes
        // "a\r\n\r\nb".
        if (c == '\r') {
            if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
            lines += "\r\n";
        } else if (c == '\n') {
            lines += "\r\n";
        } else {
            lines += c;
        }
    }
    return lines;
}

// The read position in the composed text; the text must outlive the transfer.
struct Upload {
    const std::string* text = nullptr;
    std::size_t offset = 0;
};

std::size_t ReadUpload(char* buffer, std::size_t size, std::size_t count, void* user) {
    auto* upload = static_cast<Upload*>(user);
    const std::size_t room = size * count;
    // offset never passes the size, since each call advances it by at most what is left.
    const std::size_t left = upload->text->size() - upload->offset;
    const std::size_t n = std::min(room, left);
    std::memcpy(buffer, upload->text->data() + upload->offset, n);
    upload->offset += n;
    // libcurl keeps calling until this returns 0, which ends the upload once the text is used up.
    return n;
}

// Time, process, a count and a random number: unique for a Message-ID without any state kept.
std::string UniqueToken() {
    // The atomic counter is shared by all threads, so two tokens made in the same second by one
    // process still differ; each thread seeds its own generator, so none is shared.
    static std::atomic<unsigned> counter{0};
    thread_local std::mt19937 random{std::random_device{}()};
    char text[96];
    std::snprintf(text, sizeof text, "%lld.%d.%u.%08x", static_cast<long long>(std::time(nullptr)),
                  static_cast<int>(::getpid()), counter++, static_cast<unsigned>(random()));
    return text;
}

// Checks in a fixed order (URL, sender, recipients, then the login texts) and reports only the
// first problem found.
std::optional<std::string> RouteProblem(const MailRoute& route) {
    if (auto bad = SmtpUrlProblem(route.smtpUrl)) return *bad;
    if (route.from.empty()) return std::string("no sender address is set (--from)");
    if (auto bad = MailAddressProblem(route.from)) return "sender: " + *bad;
    if (route.to.empty()) return std::string("no recipient address is set (--to)");
    for (const auto& address : route.to)
        if (auto bad = MailAddressProblem(address)) return "recipient: " + *bad;
    if (auto bad = LoginTextProblem(route.user)) return "the user name is unusable: " + *bad;
    if (auto bad = LoginTextProblem(route.password)) return "the password is unusable: " + *bad;
    return std::nullopt;
}

}  // namespace

std::string Base64Encode(std::string_view bytes, std::size_t lineLength) {
    static constexpr char kAlphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string plain;
    plain.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    // Each full group of three bytes becomes one 24-bit value, read six bits at a time into four
    // characters.
    for (; i + 3 <= bytes.size(); i += 3) {
        const unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) |
                           (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                           static_cast<unsigned char>(bytes[i + 2]);
        plain += kAlphabet[(v >> 18) & 63];
        plain += kAlphabet[(v >> 12) & 63];
        plain += kAlphabet[(v >> 6) & 63];
        plain += kAlphabet[v & 63];
    }
    // One or two bytes left over are padded with zero bits: one byte gives two characters and
    // "==", so "M" gives "TQ==", two bytes give three characters and "=".
    if (i < bytes.size()) {
        unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
        if (i + 1 < bytes.size()) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
        plain += kAlphabet[(v >> 18) & 63];
        plain += kAlphabet[(v >> 12) & 63];
        plain += i + 1 < bytes.size() ? kAlphabet[(v >> 6) & 63] : '=';
        plain += '=';
    }
    if (lineLength == 0) return plain;
    std::string wrapped;
    wrapped.reserve(plain.size() + plain.size() / lineLength * 2 + 2);
    // Every line, the last one too, ends in CRLF; empty input gives an empty result.
    for (std::size_t start = 0; start < plain.size(); start += lineLength) {
        wrapped.append(plain, start, lineLength);
        wrapped += "\r\n";
    }
    return wrapped;
}

std::string EncodedHeader(std::string_view name, std::string_view utf8Value) {
    std::string header = std::string(name) + ":";
    if (utf8Value.empty()) return header;
    const std::size_t overhead = kWordStart.size() + kWordEnd.size();
    // The first word shares its line with the name; the others follow a single space.
    std::size_t room = kHeaderLineLimit - header.size() - 1 - overhead;
    bool first = true;
    while (!utf8Value.empty()) {
        // For "Subject:" the first word has 78 - 8 - 1 - 12 = 57 characters of base64 room, which
        // BytesForBase64Room turns into 57 / 4 * 3 = 42 bytes; later lines get min(65, 63) = 63,
        // so 45 bytes and 60 characters.
        const std::size_t wordRoom = std::min(room, kEncodedWordLimit - overhead);
        // NextPiece never splits a UTF-8 character, so each encoded word decodes on its own.
        const std::string_view piece = NextPiece(utf8Value, BytesForBase64Room(wordRoom));
        utf8Value.remove_prefix(piece.size());
        // Words after the first each take their own continuation line, which begins with a space.
        header += first ? " " : "\r\n ";
        header += kWordStart;
        header += Base64Encode(piece);
        header += kWordEnd;
        first = false;
        room = kHeaderLineLimit - 1 - overhead;
    }
    return header;
}

std::string ComposeMailText(const std::string& from, const std::vector<std::string>& to,
                            const MailMessage& message, std::int64_t time,
                            const std::string& uniqueToken) {
    std::string text;
    text += "Date: " + MailDate(time) + "\r\n";
    text += "From: " + from + "\r\n";
    text += AddressHeader("To", to) + "\r\n";
    text += EncodedHeader("Subject", message.subject) + "\r\n";
    // The domain is taken from the sender address, after the token and ".velquist".
    text += "Message-ID: <" + uniqueToken + ".velquist@" + DomainOf(from) + ">\r\n";
    text += "MIME-Version: 1.0\r\n";
    text += "Content-Type: text/plain; charset=UTF-8\r\n";
    text += "Content-Transfer-Encoding: base64\r\n";
    // The empty line ends the headers; everything after it is the body.
    text += "\r\n";
    // Lines of 76 characters carry 57 bytes each, and every one ends in CRLF.
    text += Base64Encode(CanonicalLines(message.body), 76);
    return text;
}

MailOutcome SendMail(const MailRoute& route, const MailMessage& message) {
    MailOutcome outcome;
    // An unusable route returns before any text is composed or any connection is tried.
    if (auto bad = RouteProblem(route)) {
        outcome.error = *bad;
        return outcome;
    }
    // Parsed only after SmtpUrlProblem found nothing in this URL; the endpoint tells whether TLS
    // starts at once and whether the host is this machine.
    const auto endpoint = ParseSmtpUrl(route.smtpUrl);
    const std::string text =
        ComposeMailText(route.from, route.to, message, std::time(nullptr), UniqueToken());

    CHttpClient::GlobalInit();
    EasyHandle handle(curl_easy_init());
    StringList recipients;
    for (const auto& address : route.to)
        if (!Append(recipients, "<" + address + ">")) {
            outcome.error = "out of memory";
            return outcome;
        }
    if (!handle) {
        outcome.error = "no transfer handle could be made";
        return outcome;
    }
    CURL* const curl = handle.get();
    // libcurl writes its detailed message here; this buffer, the text and upload must stay alive
    // until curl_easy_perform returns, since the transfer uses them.
    char errorBuffer[CURL_ERROR_SIZE] = {};
    const std::string mailFrom = "<" + route.from + ">";
    Upload upload{&text, 0};
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errorBuffer);
    curl_easy_setopt(curl, CURLOPT_URL, route.smtpUrl.c_str());
    // Only smtp and smtps are allowed, so a URL of any other scheme fails instead of being
    // fetched.
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "smtp,smtps");
    // Keeps libcurl from using signals, as calls may run on any thread.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, route.connectTimeoutSeconds);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, route.timeoutSeconds);
    const bool login = !route.user.empty();
    if (!endpoint->implicitTls) {
        // STARTTLS when the server offers it; a password for another machine waits for it.
        const bool insist = login && !endpoint->loopback();
        curl_easy_setopt(curl, CURLOPT_USE_SSL,
                         static_cast<long>(insist ? CURLUSESSL_ALL : CURLUSESSL_TRY));
    }
    if (login) {
        curl_easy_setopt(curl, CURLOPT_USERNAME, route.user.c_str());
        curl_easy_setopt(curl, CURLOPT_PASSWORD, route.password.c_str());
    }
    curl_easy_setopt(curl, CURLOPT_MAIL_FROM, mailFrom.c_str());
    curl_easy_setopt(curl, CURLOPT_MAIL_RCPT, recipients.get());
    // For SMTP the upload is the mail's data, which libcurl pulls through ReadUpload.
    curl_easy_setopt(curl, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(curl, CURLOPT_READFUNCTION, &ReadUpload);
    curl_easy_setopt(curl, CURLOPT_READDATA, &upload);

    const CURLcode code = curl_easy_perform(curl);
    if (code == CURLE_OK) {
        outcome.sent = true;
        return outcome;
    }
    // The buffer says it in detail when libcurl filled it, else the code's own text.
    outcome.error = errorBuffer[0] != '\0' ? errorBuffer : curl_easy_strerror(code);
    // A reply code is added only when the server sent one, e.g. "... (server reply 535)".
    long response = 0;
    if (curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &response) == CURLE_OK && response > 0)
        outcome.error += " (server reply " + std::to_string(response) + ")";
    // With a login this code can only come from the STARTTLS demand above, so the user learns why
    // nothing was sent.
    if (code == CURLE_USE_SSL_FAILED && login)
        outcome.error +=
            "; the server offers no STARTTLS, and the password is not sent unencrypted";
    return outcome;
}

}  // namespace velquist
