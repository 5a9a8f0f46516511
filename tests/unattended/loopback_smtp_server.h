#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace velquist::testing {

// Base64 of mail parts, read independently of the code under test. Line breaks and other
// white space are passed over; anything else outside the alphabet makes it nullopt.
inline std::optional<std::string> DecodeBase64(std::string_view text) {
    std::string bytes;
    // Bits enter here six at a time; bits shifted past the top are lost, which does not matter
    // because only the low bits+8 are ever read back.
    unsigned buffer = 0;
    int bits = 0;
    // Any number of '=' is accepted; the count only serves to refuse alphabet characters that
    // follow padding.
    std::size_t padding = 0;
    for (const char c : text) {
        if (c == ' ' || c == '\r' || c == '\n' || c == '\t') continue;
        if (c == '=') {
            ++padding;
            continue;
        }
        if (padding) return std::nullopt;  // data after the padding
        int value = -1;
        if (c >= 'A' && c <= 'Z') value = c - 'A';
        if (c >= 'a' && c <= 'z') value = c - 'a' + 26;
        if (c >= '0' && c <= '9') value = c - '0' + 52;
        if (c == '+') value = 62;
        if (c == '/') value = 63;
        if (value < 0) return std::nullopt;
        // Four symbols give 24 bits and so three bytes; two symbols give 12 bits, which is one
        // byte with four bits left over.
        buffer = (buffer << 6) | static_cast<unsigned>(value);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            bytes += static_cast<char>((buffer >> bits) & 0xFF);
        }
    }
    // Fewer than 8 leftover bits are dropped, so a short final group just yields fewer bytes;
    // empty or all-white-space input gives an empty string, not nullopt.
    return bytes;
}

// A mail as the server took it.
struct ReceivedMail {
    std::string helo;  // the EHLO or HELO argument
    // Upper-cased as matched against the options; set even when the login then fails.
    std::string authMechanism;
    // Filled from the last AUTH attempt whether or not it matched the configured login.
    std::string authUser;
    std::string authPassword;
    std::string mailFrom;  // between the angle brackets
    // MAIL and RSET clear this, so a stored mail holds only the recipients given since the last
    // MAIL.
    std::vector<std::string> recipients;
    std::string data;  // after dot-unstuffing, CRLF kept, without the closing "."
};

// A mail's parts: unfolded headers by lower-case name, the physical header lines, the subject
// with its encoded words decoded, and the body decoded from base64.
struct ParsedMail {
    // A continuation line is appended to the value of the header before it; a repeated name keeps
    // only its last value.
    std::map<std::string, std::string> headers;
    std::vector<std::string> headerLines;
    std::vector<std::string> bodyLines;  // as sent (base64)
    std::string subject;
    std::string body;
    bool decoded = false;  // every encoded word and the body decoded
};

// The text is split at the first blank line: before it is the head, after it the body; with no
// blank line the whole text is head and the body is empty.
inline ParsedMail ParseMail(const std::string& data) {
    ParsedMail mail;
    const auto end = data.find("\r\n\r\n");
    const std::string head = data.substr(0, end);
    const std::string rest = end == std::string::npos ? "" : data.substr(end + 4);
    // With `<=` an empty head still yields one empty line; eol is clamped to the size so a last
    // line without CRLF is kept, and start then passes the end to stop the loop.
    for (std::size_t start = 0; start <= head.size();) {
        const auto eol = std::min(head.find("\r\n", start), head.size());
        mail.headerLines.push_back(head.substr(start, eol - start));
        start = eol + 2;
    }
    // Carries the last header's key so continuation lines can join it; a continuation before any
    // header lands under the empty key.
    std::string name;
    for (const auto& line : mail.headerLines) {
        if (!line.empty() && (line[0] == ' ' || line[0] == '\t')) {
            mail.headers[name] += line;  // a continuation keeps its leading white space
            continue;
        }
        const auto colon = line.find(':');
        // A line with no colon becomes a header whose name is the whole line and whose value is
        // empty.
        name = line.substr(0, colon);
        std::transform(name.begin(), name.end(), name.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        // The value keeps the white space after the colon.
        mail.headers[name] = colon == std::string::npos ? "" : line.substr(colon + 1);
    }
    // Here `<` is used, so a body ending in CRLF gives no trailing empty line: "X\r\n" yields the
    // single line "X".
    for (std::size_t start = 0; start < rest.size();) {
        const auto eol = std::min(rest.find("\r\n", start), rest.size());
        mail.bodyLines.push_back(rest.substr(start, eol - start));
        start = eol + 2;
    }
    bool ok = true;
    // Encoded words in a row: the white space between them is not part of the text (RFC 2047).
    std::string_view subject = mail.headers["subject"];
    // Each pass finds the next UTF-8 B encoded word, decodes the text between the 10-character
    // prefix and "?=", and drops everything through "?=". Two words separated by a space yield
    // their decoded texts joined with nothing between. A subject with no encoded word, including a
    // missing one, adds nothing.
    while (!subject.empty()) {
        const auto begin = subject.find("=?UTF-8?B?");
        if (begin == std::string_view::npos) {
            // Trailing text that is not blank, and a plain subject with no encoded word at all, is
            // left out of `subject` and marks the mail as not decoded.
            if (subject.find_first_not_of(" \t") != std::string_view::npos) ok = false;
            break;
        }
        // The prefix match is case-sensitive, so a lower-case "=?utf-8?b?" counts as plain text
        // and fails here.
        if (subject.substr(0, begin).find_first_not_of(" \t") != std::string_view::npos) ok = false;
        const auto close = subject.find("?=", begin + 10);
        if (close == std::string_view::npos) {
            ok = false;
            break;
        }
        // A word that does not decode adds nothing but does not stop the loop.
        const auto word = DecodeBase64(subject.substr(begin + 10, close - begin - 10));
        ok = ok && word.has_value();
        mail.subject += word.value_or("");
        subject.remove_prefix(close + 2);
    }
    // The whole body is decoded as one base64 text with its line breaks skipped; a body that is
    // not base64 leaves `body` empty and `decoded` false.
    const auto body = DecodeBase64(rest);
    mail.body = body.value_or("");
    mail.decoded = ok && body.has_value();
    return mail;
}

struct SmtpServerOptions {
    // AUTH mechanisms offered ("PLAIN", "LOGIN"); with any, a login with user and password
    // is required before MAIL.
    std::vector<std::string> mechanisms;
    // Compared byte for byte with what the client sends.
    std::string user;
    std::string password;
    // Counted per accepted connection, whether or not its session ends well.
    int maxConnections = 4;
    // Counted from start, not from the first connection.
    int lifetimeSeconds = 30;
};

// An SMTP server on 127.0.0.1 and an ephemeral port, serving one connection at a time on one
// thread: EHLO/HELO, AUTH PLAIN/LOGIN when offered, MAIL, RCPT, DATA with dot-unstuffing, RSET,
// NOOP, QUIT. It ends by itself after `maxConnections` connections or `lifetimeSeconds`.
class LoopbackSmtpServer {
  public:
    explicit LoopbackSmtpServer(SmtpServerOptions options = {}) : m_options(std::move(options)) {}
    // Destruction stops and joins the thread first, so the server thread never runs on members of
    // a destroyed object.
    ~LoopbackSmtpServer() { stop(); }
    LoopbackSmtpServer(const LoopbackSmtpServer&) = delete;
    LoopbackSmtpServer& operator=(const LoopbackSmtpServer&) = delete;

    bool start() {
        // SOCK_CLOEXEC keeps the socket out of any child process the test spawns.
        m_listen = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (m_listen < 0) return false;
        sockaddr_in address{};
        address.sin_family = AF_INET;
        // The port stays 0, so bind lets the kernel choose one, and getsockname reads the chosen
        // port back into the same struct.
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof(address);
        if (::bind(m_listen, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
            ::listen(m_listen, 4) != 0 ||
            ::getsockname(m_listen, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            ::close(m_listen);
            m_listen = -1;
            return false;
        }
        // On failure m_port stays 0 and no thread is started.
        m_port = ntohs(address.sin_port);
        m_deadline = Clock::now() + std::chrono::seconds(m_options.lifetimeSeconds);
        // The thread starts only after m_listen, m_port and m_deadline are set, so serve sees them
        // ready.
        m_thread = std::thread([this] { serve(); });
        return true;
    }

    // Setting m_stop first lets serve and any line() wait notice within one 50 ms poll. The socket
    // is closed only after the join, so the thread never polls a closed descriptor. A second call,
    // or a call without start, finds nothing to join or close.
    void stop() {
        m_stop = true;
        if (m_thread.joinable()) m_thread.join();
        if (m_listen >= 0) ::close(m_listen);
        m_listen = -1;
    }

    int port() const { return m_port; }
    std::string url() const { return "smtp://127.0.0.1:" + std::to_string(m_port); }

    // A copy taken under the lock, so the test can read it while the server thread still runs.
    std::vector<ReceivedMail> mails() const {
        std::lock_guard lock(m_mutex);
        return m_mails;
    }
    // Every command line received, in order (AUTH data included).
    std::vector<std::string> commands() const {
        std::lock_guard lock(m_mutex);
        return m_commands;
    }
    // Atomic, so readable from the test thread; after stop it no longer changes.
    int connections() const { return m_connections; }

  private:
    using Clock = std::chrono::steady_clock;
    // A line is refused once more than this is buffered without a CRLF.
    static constexpr std::size_t kMaxLine = 64 * 1024;
    // DATA stops collecting past this size, and the session then ends without storing the mail or
    // replying.
    static constexpr std::size_t kMaxData = 8 * 1024 * 1024;

    bool over() const { return m_stop || Clock::now() >= m_deadline; }

    // The listening socket is polled every 50 ms, so stop and the deadline are checked even when
    // no client comes. Each session runs to its end before the next accept, so two clients'
    // commands never interleave. Clients beyond maxConnections are left in the backlog and never
    // served.
    void serve() {
        while (!over() && m_connections < m_options.maxConnections) {
            pollfd p{m_listen, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) continue;
            const int fd = ::accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            // Counted before the session runs, so a client that connects and says nothing still
            // counts.
            ++m_connections;
            Connection connection{fd, {}};
            session(connection);
            ::close(fd);
        }
    }

    // `buffer` holds bytes received but not yet returned as lines; it lives and dies with the one
    // connection.
    struct Connection {
        int fd;
        std::string buffer;
    };

    // Loops because send may take only part of the text. An error or closed peer just stops it,
    // with nothing reported. MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE in the test
    // program.
    void send(Connection& c, const std::string& text) {
        std::size_t done = 0;
        while (done < text.size()) {
            const ssize_t n = ::send(c.fd, text.data() + done, text.size() - done, MSG_NOSIGNAL);
            if (n <= 0) return;
            done += static_cast<std::size_t>(n);
        }
    }

    // The next line without its CRLF; nullopt when the peer left, the line is too long or the
    // server's time is up.
    std::optional<std::string> line(Connection& c) {
        while (true) {
            const auto eol = c.buffer.find("\r\n");
            if (eol != std::string::npos) {
                std::string text = c.buffer.substr(0, eol);
                c.buffer.erase(0, eol + 2);
                return text;
            }
            // Checked only when no full line is buffered, so a line that already arrived is still
            // returned after the deadline.
            if (c.buffer.size() > kMaxLine || over()) return std::nullopt;
            pollfd p{c.fd, POLLIN, 0};
            // The 50 ms wait keeps the deadline and stop checks running while the peer is silent.
            if (::poll(&p, 1, 50) <= 0) continue;
            char chunk[4096];
            const ssize_t n = ::recv(c.fd, chunk, sizeof chunk, 0);
            // 0 is an orderly close and a negative value an error; both end the session.
            if (n <= 0) return std::nullopt;
            c.buffer.append(chunk, static_cast<std::size_t>(n));
        }
    }

    void record(const std::string& command) {
        std::lock_guard lock(m_mutex);
        m_commands.push_back(command);
    }

    static std::string Upper(std::string text) {
        for (char& ch : text) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
        return text;
    }

    // Returns the text between the first `open` and the next `close` after it, or empty when
    // either is missing. Example: "MAIL FROM:<a@b> SIZE=5" gives "a@b".
    static std::string Between(const std::string& text, char open, char close) {
        const auto begin = text.find(open);
        const auto end = text.find(close, begin == std::string::npos ? 0 : begin);
        if (begin == std::string::npos || end == std::string::npos) return {};
        return text.substr(begin + 1, end - begin - 1);
    }

    // AUTH PLAIN or LOGIN, with or without an initial response; true when the login matches.
    bool authenticate(Connection& c, const std::string& command, ReceivedMail& mail) {
        // substr(5) skips "AUTH" and one space. "AUTH PLAIN abc" gives the mechanism "PLAIN" and
        // the initial response "abc"; "AUTH LOGIN" gives no initial response.
        const std::string rest = command.size() > 5 ? command.substr(5) : "";
        const auto space = rest.find(' ');
        const std::string mechanism = Upper(rest.substr(0, space));
        std::string initial = space == std::string::npos ? "" : rest.substr(space + 1);
        // Only the client's word is upper-cased, so a mechanism configured in lower case never
        // matches.
        if (std::find(m_options.mechanisms.begin(), m_options.mechanisms.end(), mechanism) ==
            m_options.mechanisms.end()) {
            send(c, "504 5.5.4 Unrecognized authentication type\r\n");
            return false;
        }
        // Recorded before the login is checked, so a failed attempt still shows the mechanism
        // tried.
        mail.authMechanism = mechanism;
        // Sends a 334 challenge and reads one reply line, recording it like a command; nullopt
        // when the client left or time ran out.
        const auto answer = [&](const std::string& prompt) -> std::optional<std::string> {
            send(c, "334 " + prompt + "\r\n");
            auto reply = line(c);
            if (reply) record(*reply);
            return reply;
        };
        if (mechanism == "PLAIN") {
            if (initial.empty()) {
                const auto reply = answer("");
                if (!reply) return false;
                initial = *reply;
            }
            // PLAIN carries authzid NUL user NUL password. The user is taken between the two NULs
            // and the authzid is ignored, so NUL u NUL p gives user "u" and password "p". Text
            // that is not base64 decodes to empty, has no NUL, and fails below.
            const std::string decoded = DecodeBase64(initial).value_or("");
            const auto first = decoded.find('\0');
            const auto second = decoded.find('\0', first == std::string::npos ? 0 : first + 1);
            // Returning here leaves authUser and authPassword as a previous attempt left them.
            if (first == std::string::npos || second == std::string::npos) return false;
            mail.authUser = decoded.substr(first + 1, second - first - 1);
            mail.authPassword = decoded.substr(second + 1);
        } else {
            if (initial.empty()) {
                const auto reply = answer("VXNlcm5hbWU6");  // "Username:"
                if (!reply) return false;
                initial = *reply;
            }
            // A user that is not base64 becomes empty, so the login then fails unless the
            // configured user is empty too.
            mail.authUser = DecodeBase64(initial).value_or("");
            const auto password = answer("UGFzc3dvcmQ6");  // "Password:"
            if (!password) return false;
            mail.authPassword = DecodeBase64(*password).value_or("");
        }
        return mail.authUser == m_options.user && mail.authPassword == m_options.password;
    }

    // One ReceivedMail lives for the whole connection, so HELO and AUTH data carry into every mail
    // stored from it; MAIL and RSET reset only the sender and recipients. With no mechanisms
    // configured, `authenticated` starts true, but any AUTH command then sets it false and MAIL is
    // refused.
    void session(Connection& c) {
        send(c, "220 velquist-test ESMTP\r\n");
        ReceivedMail mail;
        bool authenticated = m_options.mechanisms.empty();
        while (auto command = line(c)) {
            record(*command);
            // The verb is the text up to the first space, upper-cased, so "ehlo" is accepted too.
            const std::string verb = Upper(command->substr(0, command->find(' ')));
            if (verb == "EHLO") {
                mail.helo = command->size() > 5 ? command->substr(5) : "";
                std::string reply = "250-velquist-test\r\n";
                // The AUTH line is advertised only when mechanisms are configured; "250-" marks
                // continuation lines and the last "250 " line ends the reply.
                if (!m_options.mechanisms.empty()) {
                    reply += "250-AUTH";
                    for (const auto& m : m_options.mechanisms) reply += " " + m;
                    reply += "\r\n";
                }
                send(c, reply + "250 8BITMIME\r\n");
            } else if (verb == "HELO") {
                mail.helo = command->size() > 5 ? command->substr(5) : "";
                send(c, "250 velquist-test\r\n");
            } else if (verb == "AUTH") {
                // When authenticate already sent 504 for an unknown mechanism, the client gets a
                // 535 after it as a second reply.
                authenticated = authenticate(c, *command, mail);
                send(c, authenticated ? "235 2.7.0 Authentication successful\r\n"
                                      : "535 5.7.8 Authentication credentials invalid\r\n");
            } else if (verb == "MAIL") {
                if (!authenticated) {
                    send(c, "530 5.7.0 Authentication required\r\n");
                    continue;
                }
                mail.mailFrom = Between(*command, '<', '>');
                mail.recipients.clear();
                send(c, "250 2.1.0 OK\r\n");
            } else if (verb == "RCPT") {
                // RCPT needs neither a prior MAIL nor a login; DATA only requires at least one
                // recipient.
                mail.recipients.push_back(Between(*command, '<', '>'));
                send(c, "250 2.1.5 OK\r\n");
            } else if (verb == "DATA") {
                if (mail.recipients.empty()) {
                    send(c, "503 5.5.1 No recipients\r\n");
                    continue;
                }
                send(c, "354 End data with <CR><LF>.<CR><LF>\r\n");
                std::string data;
                bool complete = false;
                while (auto text = line(c)) {
                    // A line holding only a dot ends the data; any other leading dot is dropped,
                    // so "..x" is stored as ".x".
                    if (*text == ".") {
                        complete = true;
                        break;
                    }
                    if (!text->empty() && (*text)[0] == '.') text->erase(0, 1);
                    data += *text + "\r\n";
                    if (data.size() > kMaxData) break;
                }
                // The peer leaving, the deadline or an oversized mail ends the session here with
                // no reply and nothing stored.
                if (!complete) return;
                mail.data = std::move(data);
                {
                    std::lock_guard lock(m_mutex);
                    // A copy is stored, so the same object goes on to the next transaction on this
                    // connection.
                    m_mails.push_back(mail);
                }
                send(c, "250 2.0.0 Queued\r\n");
            } else if (verb == "RSET") {
                // HELO and login data are kept across RSET.
                mail.mailFrom.clear();
                mail.recipients.clear();
                send(c, "250 2.0.0 OK\r\n");
            } else if (verb == "NOOP") {
                send(c, "250 2.0.0 OK\r\n");
            } else if (verb == "QUIT") {
                send(c, "221 2.0.0 Bye\r\n");
                // Returning hands the connection back to serve, which closes it.
                return;
            } else {
                send(c, "502 5.5.2 Command not recognized\r\n");
            }
        }
    }

    SmtpServerOptions m_options;
    int m_listen = -1;
    // 0 until start succeeds.
    int m_port = 0;
    Clock::time_point m_deadline;
    // Written by stop on the test thread and read by the server thread.
    std::atomic<bool> m_stop{false};
    std::atomic<int> m_connections{0};
    std::thread m_thread;
    // Mutable so that the const readers mails and commands can lock it.
    mutable std::mutex m_mutex;
    std::vector<ReceivedMail> m_mails;
    std::vector<std::string> m_commands;
};

}  // namespace velquist::testing
