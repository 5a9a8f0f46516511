#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace velquist {

// A plain-text mail in UTF-8.
struct MailMessage {
    std::string subject;
    std::string body;  // lines end in '\n'; sent as CRLF inside base64
};

// Where and as whom a mail is sent.
struct MailRoute {
    std::string smtpUrl;  // smtp:// (STARTTLS when offered) or smtps:// (TLS from the start)
    std::string from;
    std::vector<std::string> to;
    std::string user;  // "": no login
    std::string password;
    long connectTimeoutSeconds = 15;
    long timeoutSeconds = 60;  // the whole transfer, greeting to QUIT
};

struct MailOutcome {
    bool sent = false;
    std::string error;  // why not, for the log and the user
};

// Sends one mail with libcurl; every failure (unusable route, no connection, refused login or
// recipient, timeout) comes back as a value. Safe on any thread: each call has its own handle.
// A login over smtp:// to a host other than this machine insists on STARTTLS, so a password
// never crosses the network in the clear.
MailOutcome SendMail(const MailRoute& route, const MailMessage& message);

// The message as sent: Date, From, To, Subject (RFC 2047), Message-ID, MIME-Version,
// Content-Type and Content-Transfer-Encoding headers, then the body in base64, every line
// ending in CRLF. `time` is seconds since 1970; `uniqueToken` goes into the Message-ID.
std::string ComposeMailText(const std::string& from, const std::vector<std::string>& to,
                            const MailMessage& message, std::int64_t time,
                            const std::string& uniqueToken);

// "Subject: =?UTF-8?B?...?=" folded onto continuation lines so no line passes 78 characters
// and no encoded word splits a UTF-8 character; without the final CRLF.
std::string EncodedHeader(std::string_view name, std::string_view utf8Value);

// Base64 (RFC 4648) of `bytes`, wrapped every `lineLength` characters with CRLF when
// `lineLength` is not 0.
std::string Base64Encode(std::string_view bytes, std::size_t lineLength = 0);

}  // namespace velquist
