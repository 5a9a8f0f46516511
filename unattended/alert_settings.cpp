#include "unattended/alert_settings.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/file_replace.h"
#include "core/text.h"

namespace velquist {

namespace {

constexpr const char* kSection = "notify";
// The file holds a handful of short lines; anything far larger was not written here.
constexpr std::size_t kMaxFileBytes = 64 * 1024;
// Whole-address and local-part limits in bytes; MailAddressProblem refuses anything longer.
constexpr std::size_t kMaxAddressBytes = 254;
constexpr std::size_t kMaxLocalPartBytes = 64;
constexpr std::size_t kMaxLoginBytes = 1024;
constexpr std::size_t kMaxUrlBytes = 2048;

bool IsAsciiAlnum(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Only ASCII letters are folded; every other byte, UTF-8 included, stays as it is.
std::string Lower(std::string_view text) {
    std::string lower(text);
    for (char& c : lower)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return lower;
}

// Only the head of `text` is folded, so `prefix` must already be lower case to match.
bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && Lower(text.substr(0, prefix.size())) == prefix;
}

// Printable ASCII without the space.
bool IsVisibleAscii(char c) { return c > 0x20 && c < 0x7F; }

// Labels hold ASCII letters, digits, hyphens and underscores; the whole name is at most 253 bytes
// and neither starts nor ends with a dot.
bool IsHostName(std::string_view host) {
    if (host.empty() || host.size() > 253 || host.front() == '.' || host.back() == '.')
        return false;
    for (std::size_t i = 0; i < host.size(); ++i) {
        const char c = host[i];
        if (c == '.') {
            // The name never ends in a dot, so a dot always has a next character; "a..b" is
            // refused here.
            if (host[i + 1] == '.') return false;  // an empty label
            continue;
        }
        if (!IsAsciiAlnum(c) && c != '-' && c != '_') return false;
    }
    return true;
}

bool IsIpv6Literal(std::string_view host) {
    // A loose check: at least one colon and nothing but hex digits, colons and dots. "::1" passes,
    // and "fe80::1%eth0" does not.
    if (host.size() < 2 || host.find(':') == std::string_view::npos) return false;
    return std::all_of(host.begin(), host.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') ||
               c == ':' || c == '.';
    });
}

// Splits the address into its parts; `problem` says why not.
std::optional<SmtpEndpoint> ParseEndpoint(std::string_view url, std::string& problem) {
    // The length and character checks come first, so every later step works on visible ASCII.
    if (url.size() > kMaxUrlBytes) {
        problem = "the SMTP address is too long";
        return std::nullopt;
    }
    if (!std::all_of(url.begin(), url.end(), IsVisibleAscii)) {
        problem = "the SMTP address may hold only printable ASCII characters without spaces";
        return std::nullopt;
    }
    SmtpEndpoint endpoint;
    std::string_view rest;
    if (StartsWithNoCase(url, "smtps://")) {
        endpoint.implicitTls = true;
        rest = url.substr(8);
    } else if (StartsWithNoCase(url, "smtp://")) {
        rest = url.substr(7);
    } else {
        problem = "the SMTP address must start with smtp:// or smtps://";
        return std::nullopt;
    }
    const std::string_view authority = rest.substr(0, rest.find('/'));
    if (authority.find('@') != std::string_view::npos) {
        problem = "the SMTP address must not hold a user name or password (use --user)";
        return std::nullopt;
    }
    std::string_view host;
    std::string_view portText;
    bool hasPort = false;
    // A bracketed host must be an IPv6 literal. The brackets are stripped, and only a colon and a
    // port may follow the closing one, so "[::1]:25" gives host ::1 and port 25.
    if (!authority.empty() && authority.front() == '[') {
        const auto close = authority.find(']');
        if (close == std::string_view::npos) {
            problem = "the SMTP address has an unclosed [ around its host";
            return std::nullopt;
        }
        host = authority.substr(1, close - 1);
        const std::string_view after = authority.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != ':') {
                problem = "the SMTP address has text after its host";
                return std::nullopt;
            }
            hasPort = true;
            portText = after.substr(1);
        }
        if (!IsIpv6Literal(host)) {
            problem = "the SMTP address has no usable host";
            return std::nullopt;
        }
    } else {
        // Without brackets, the first colon ends the host; a second colon lands in the port text
        // and fails the digit check.
        const auto colon = authority.find(':');
        host = authority.substr(0, colon);
        if (colon != std::string_view::npos) {
            hasPort = true;
            portText = authority.substr(colon + 1);
        }
        if (!IsHostName(host)) {
            problem = "the SMTP address has no usable host";
            return std::nullopt;
        }
    }
    if (hasPort) {
        // At most five digits and a value from 1 to 65535, so both "0" and "99999" are refused.
        // Without a port, endpoint.port keeps its default.
        const bool digits = !portText.empty() && portText.size() <= 5 &&
                            std::all_of(portText.begin(), portText.end(),
                                        [](char c) { return c >= '0' && c <= '9'; });
        const int port = digits ? DecimalToInt(portText) : 0;
        if (port < 1 || port > 65535) {
            problem = "the SMTP port must be a number from 1 to 65535";
            return std::nullopt;
        }
        endpoint.port = port;
    }
    endpoint.host = std::string(host);
    return endpoint;
}

// A refused text as it may be shown on a terminal: control bytes, and every byte of text that
// is not UTF-8, as \xNN.
std::string Shown(std::string_view text) {
    // Bytes from 0x80 up are escaped only when the whole text is not valid UTF-8, so readable
    // addresses keep their characters; an ESC byte shows as \x1b.
    const bool utf8 = IsValidUtf8(text);
    std::string shown;
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7F || (!utf8 && byte >= 0x80)) {
            static constexpr char kHex[] = "0123456789abcdef";
            shown += "\\x";
            shown += kHex[byte >> 4];
            shown += kHex[byte & 15];
        } else {
            shown += c;
        }
    }
    return shown;
}

std::string JoinAddresses(const std::vector<std::string>& addresses) {
    std::string joined;
    for (const auto& address : addresses) joined += (joined.empty() ? "" : ",") + address;
    return joined;
}

std::optional<bool> ParseSwitch(std::string_view text) {
    const std::string lower = Lower(text);
    if (lower == "1" || lower == "on" || lower == "true" || lower == "yes") return true;
    if (lower == "0" || lower == "off" || lower == "false" || lower == "no") return false;
    return std::nullopt;
}

// The message comes with default settings, so a damaged file turns alerts off instead of acting on
// half-read values.
LoadedAlertSettings Damaged(const std::string& path, const std::string& why) {
    return {AlertSettings{}, path + ": " + why +
                                 "; the alert settings are read as their defaults (no mail, no "
                                 "desktop notification) until \"velquist notify set\" writes them"};
}

}  // namespace

bool SmtpEndpoint::loopback() const {
    if (Lower(host) == "localhost" || host == "::1") return true;
    if (host.rfind("127.", 0) != 0) return false;
    return std::all_of(host.begin(), host.end(),
                       [](char c) { return (c >= '0' && c <= '9') || c == '.'; });
}

std::string AlertSettingsPath(const std::string& dataFolder) { return dataFolder + "/notify.ini"; }

std::optional<std::string> SmtpUrlProblem(std::string_view url) {
    std::string problem;
    if (ParseEndpoint(url, problem)) return std::nullopt;
    return problem;
}

std::optional<SmtpEndpoint> ParseSmtpUrl(std::string_view url) {
    std::string problem;
    return ParseEndpoint(url, problem);
}

std::optional<std::string> MailAddressProblem(std::string_view address) {
    const std::string shown = "the mail address \"" + Shown(address) + "\"";
    // `shown` escapes the address before it goes into any message, so control bytes never reach a
    // terminal as they are.
    if (address.empty()) return "a mail address is empty";
    if (address.size() > kMaxAddressBytes) return shown + " is too long";
    const auto at = address.rfind('@');
    if (at == std::string_view::npos || at == 0 || at + 1 == address.size())
        return shown + " is not of the form local@domain";
    const std::string_view local = address.substr(0, at);
    const std::string_view domain = address.substr(at + 1);
    if (local.size() > kMaxLocalPartBytes) return shown + " has a local part over 64 characters";
    // RFC 5322 atext and dots: nothing that quotes, comments, separates or ends a header line.
    constexpr std::string_view kLocalSpecials = "!#$%&'*+-/=?^_`{|}~.";
    for (const char c : local)
        if (!IsAsciiAlnum(c) && kLocalSpecials.find(c) == std::string_view::npos)
            return shown + " holds a character a mail address cannot have";
    if (local.front() == '.' || local.back() == '.' || local.find("..") != std::string_view::npos)
        return shown + " has a misplaced dot";
    if (!IsHostName(domain)) return shown + " has no usable domain";
    return std::nullopt;
}

std::optional<std::string> LoginTextProblem(std::string_view text) {
    // An empty text passes, which is the no-login case. Control bytes are refused so a value
    // cannot break its line in the settings file.
    if (text.size() > kMaxLoginBytes) return "it is longer than 1024 bytes";
    if (!IsValidUtf8(text)) return "it is not UTF-8 text";
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7F) return "it holds a control character or line break";
    }
    return std::nullopt;
}

std::optional<std::vector<std::string>> ParseAddressList(std::string_view text,
                                                         std::string& problem) {
    std::vector<std::string> addresses;
    std::size_t start = 0;
    while (true) {
        // Each comma-separated entry is trimmed and checked on its own; a trailing comma or ",,"
        // makes an empty entry, which refuses the whole list.
        const auto comma = text.find(',', start);
        const std::string address = TrimWhitespace(text.substr(
            start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
        if (address.empty()) {
            problem = "the address list has an empty entry";
            return std::nullopt;
        }
        if (const auto bad = MailAddressProblem(address)) {
            problem = *bad;
            return std::nullopt;
        }
        // A repeated address is kept once, at the place where it first appears.
        if (std::find(addresses.begin(), addresses.end(), address) == addresses.end())
            addresses.push_back(address);
        if (comma == std::string_view::npos) break;
        start = comma + 1;
    }
    return addresses;
}

std::optional<int> ParseMinMove(std::string_view text) {
    // Three digits at most, so "0100" is refused even though its value is 100; the value must then
    // lie from kDefaultMinMove to kMaxMinMove.
    if (text.empty() || text.size() > 3 ||
        !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    const int value = DecimalToInt(text);
    if (value < kDefaultMinMove || value > kMaxMinMove) return std::nullopt;
    return value;
}

std::optional<std::string> AlertSettingsProblem(const AlertSettings& settings) {
    // An empty SMTP URL and an empty sender pass. Each recipient is checked, and the user name and
    // password must be both empty or both set.
    if (!settings.smtpUrl.empty())
        if (auto bad = SmtpUrlProblem(settings.smtpUrl)) return bad;
    if (!settings.from.empty())
        if (auto bad = MailAddressProblem(settings.from)) return "sender: " + *bad;
    for (const auto& address : settings.to)
        if (auto bad = MailAddressProblem(address)) return "recipient: " + *bad;
    if (auto bad = LoginTextProblem(settings.user)) return "the user name is unusable: " + *bad;
    if (auto bad = LoginTextProblem(settings.password)) return "the password is unusable: " + *bad;
    if (settings.password.empty() != settings.user.empty())
        return "a user name and a password go together";
    if (settings.minMove < kDefaultMinMove || settings.minMove > kMaxMinMove)
        return "the smallest move must be a whole number from 1 to 100";
    return std::nullopt;
}

LoadedAlertSettings LoadAlertSettings(const std::string& path) {
    std::error_code ec;
    // Absent is the normal state before the first "notify set".
    if (!std::filesystem::exists(path, ec) && !ec) return {};
    std::ifstream file(path, std::ios::binary);
    if (!file || std::filesystem::is_directory(path, ec))
        return Damaged(path, "the file cannot be read");
    // Reading one byte more than the limit lets a gcount over kMaxFileBytes reveal an oversized
    // file without reading all of it.
    std::string raw(kMaxFileBytes + 1, '\0');
    file.read(raw.data(), static_cast<std::streamsize>(raw.size()));
    raw.resize(static_cast<std::size_t>(file.gcount()));
    if (raw.size() > kMaxFileBytes) return Damaged(path, "the file is larger than 64 KB");
    // Valid UTF-8 may still hold NUL bytes, so those are refused separately.
    if (!IsValidUtf8(raw) || raw.find('\0') != std::string::npos)
        return Damaged(path, "the file is not UTF-8 text");

    AlertSettings settings;
    bool inSection = false;
    std::istringstream in(raw);
    std::string line;
    for (int number = 1; std::getline(in, line); ++number) {
        // Dropping the CR lets files with CRLF endings read the same as LF ones.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        const std::string where = "line " + std::to_string(number);
        const std::string trimmed = TrimWhitespace(line);
        if (trimmed.empty() || trimmed[0] == ';' || trimmed[0] == '#') continue;
        // Headings are trimmed and matched in any case, so "[ Notify ]" opens the section; any
        // other heading closes it.
        if (trimmed.front() == '[') {
            if (trimmed.back() != ']') return Damaged(path, where + " is not a section heading");
            inSection = Lower(TrimWhitespace(trimmed.substr(1, trimmed.size() - 2))) == kSection;
            continue;
        }
        const auto eq = line.find('=');
        // Every other line must be key=value even outside the notify section, though lines outside
        // it are then skipped.
        if (eq == std::string::npos) return Damaged(path, where + " is not key=value");
        if (!inSection) continue;
        const std::string key = Lower(TrimWhitespace(line.substr(0, eq)));
        // Values are taken as written: a password may begin or end with a space.
        const std::string value = line.substr(eq + 1);
        std::string problem;
        // A later line for the same key overrides an earlier one. For `to` the list is cleared
        // first, so an empty to= leaves no recipients.
        if (key == "smtp") {
            if (!value.empty())
                if (auto bad = SmtpUrlProblem(value)) return Damaged(path, where + ": " + *bad);
            settings.smtpUrl = value;
        } else if (key == "from") {
            if (!value.empty())
                if (auto bad = MailAddressProblem(value)) return Damaged(path, where + ": " + *bad);
            settings.from = value;
        } else if (key == "to") {
            settings.to.clear();
            if (!value.empty()) {
                auto list = ParseAddressList(value, problem);
                if (!list) return Damaged(path, where + ": " + problem);
                settings.to = std::move(*list);
            }
        } else if (key == "user" || key == "password") {
            // The user name and password are each checked on their own line; whether they come as
            // a pair is only known after the last line.
            if (auto bad = LoginTextProblem(value))
                return Damaged(path, where + ": the " + key + " is unusable: " + *bad);
            (key == "user" ? settings.user : settings.password) = value;
        } else if (key == "min_move") {
            const auto minMove = ParseMinMove(value);
            if (!minMove)
                return Damaged(path, where + ": min_move is not a whole number from 1 to 100");
            settings.minMove = *minMove;
        } else if (key == "desktop") {
            // desktop takes 1, on, true or yes, and 0, off, false or no, in any case.
            const auto on = ParseSwitch(value);
            if (!on) return Damaged(path, where + ": desktop is neither 1 nor 0");
            settings.desktop = *on;
        }
        // Other keys belong to a later version; they are passed over.
    }
    if (settings.user.empty() != settings.password.empty())
        return Damaged(path, "a user name and a password go together");
    return {std::move(settings), {}};
}

bool SaveAlertSettings(const std::string& path, const AlertSettings& settings, std::string& error) {
    // Checking first keeps the file in a form LoadAlertSettings accepts; an unusable value would
    // make the next load fall back to defaults.
    if (auto bad = AlertSettingsProblem(settings)) {
        error = *bad;
        return false;
    }
    std::ostringstream out;
    // Values are written unquoted. Line breaks were refused and the load does not trim values, so
    // a password with edge spaces reads back as written.
    out << "; Velquist alerts after a run; written by \"velquist notify set\".\n"
        << '[' << kSection << "]\n"
        << "smtp=" << settings.smtpUrl << '\n'
        << "from=" << settings.from << '\n'
        << "to=" << JoinAddresses(settings.to) << '\n'
        << "user=" << settings.user << '\n'
        << "password=" << settings.password << '\n'
        << "min_move=" << settings.minMove << '\n'
        << "desktop=" << (settings.desktop ? 1 : 0) << '\n';
    // The file holds the password as written, hence owner-only access.
    if (!ReplaceFile(path, out.str(), FileAccess::OwnerOnly)) {
        error = "could not write " + path;
        return false;
    }
    return true;
}

}  // namespace velquist
