#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velquist {

inline constexpr int kDefaultMinMove = 1;
inline constexpr int kMaxMinMove = 100;

// How the user wants to hear about a run's rank changes. Kept in the data folder as notify.ini,
// readable by its owner only, since it may hold the mail password.
struct AlertSettings {
    std::string smtpUrl;  // smtp://host[:port] (STARTTLS when offered) or smtps://; "": no mail
    std::string from;     // local@domain
    std::vector<std::string> to;  // one or more local@domain
    std::string user;             // "": no login
    std::string password;
    int minMove = kDefaultMinMove;  // natural ranks and paid standings that moved less are quiet
    bool desktop = false;           // desktop notifications on the session bus

    bool mailWanted() const { return !smtpUrl.empty(); }
    // A mail or desktop notifications are set: "--notify" has somewhere to go.
    bool anyChannel() const { return mailWanted() || desktop; }
    bool operator==(const AlertSettings&) const = default;
};

// dataFolder + "/notify.ini".
std::string AlertSettingsPath(const std::string& dataFolder);

struct LoadedAlertSettings {
    AlertSettings settings;
    // Why the file was read as defaults (damaged, unreadable); empty when it was read or absent.
    std::string problem;
};

// A missing file reads as defaults without a problem. A file this program would not have written
// (too large, not UTF-8, a stray line, an unusable value) reads as defaults with the problem
// named, so a hand-edited value can never reach a mail header.
LoadedAlertSettings LoadAlertSettings(const std::string& path);

// Writes the whole file through a temporary file made 0600 and a rename. False (the old file
// untouched) with `error` set when the settings are unusable or the file cannot be written.
bool SaveAlertSettings(const std::string& path, const AlertSettings& settings, std::string& error);

// What a mail transfer needs from an SMTP address.
struct SmtpEndpoint {
    bool implicitTls = false;  // smtps://
    std::string host;          // without brackets for IPv6
    int port = 0;              // 0: the scheme's default
    bool loopback() const;     // localhost, 127.0.0.0/8 or ::1
};

// Each check gives nullopt when the text is usable, else what is wrong with it.
//
// smtp:// or smtps://, a host name or address, an optional port 1-65535, an optional path of
// printable characters. Credentials in the address are refused: they would show in "notify show".
std::optional<std::string> SmtpUrlProblem(std::string_view url);
std::optional<SmtpEndpoint> ParseSmtpUrl(std::string_view url);
// local@domain in plain ASCII: no spaces, control characters, angle brackets or other characters
// that could end a header or an SMTP command early.
std::optional<std::string> MailAddressProblem(std::string_view address);
// A user name or password: UTF-8 without control characters (a line break would end the file's
// line and an SMTP command).
std::optional<std::string> LoginTextProblem(std::string_view text);

// "a@x.cn, b@y.cn" as its addresses; nullopt with `problem` set when one is unusable or missing.
std::optional<std::vector<std::string>> ParseAddressList(std::string_view text,
                                                         std::string& problem);
// A whole number kDefaultMinMove..kMaxMinMove, nothing around it.
std::optional<int> ParseMinMove(std::string_view text);

// The first unusable field of `settings`, named; nullopt when all can be stored and used.
std::optional<std::string> AlertSettingsProblem(const AlertSettings& settings);

}  // namespace velquist
