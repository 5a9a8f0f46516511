/*
 * Carries out a client login against the account service and supplies the texts, addresses and
 * form state around it. RunLogin drives the flow in a fixed order: it rejects an empty name or
 * password, takes the per-account lock, chooses the password hash, builds an enciphered request
 * whose time hash it keeps, posts it, and hands the answer to CheckLoginAnswer. Each failure after
 * the form checks returns through Finish, which shows the matching status line. Only a success
 * keeps the lock in the result and writes the account row.
 */
#include "services/login.h"

#include <json/json.h>

#include <memory>
#include <stdexcept>

#include "core/text.h"
#include "net/http_client.h"
#include "services/envelope.h"

namespace velquist {

namespace {

// An answer is a short enciphered JSON object; far more is no answer of the service.
constexpr std::size_t kLoginAnswerMaxBytes = 64 * 1024;

std::string AccountBase(const HostConfig& hosts) { return ServiceBaseUrl(hosts.accountHost); }

// At most `maxChars` UTF-8 characters.
std::string Utf8CharPrefix(const std::string& text, std::size_t maxChars) {
    // Only lead bytes are counted, since a byte whose top two bits are 10 continues a character,
    // so the cut falls at the start of character maxChars+1 and never inside one. Example: "aé"
    // with maxChars 1 counts 'a', then meets lead byte 0xC3 with chars == 1 and returns "a".
    std::size_t chars = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
            if (chars == maxChars) return text.substr(0, i);
            ++chars;
        }
    }
    // Text with maxChars characters or fewer comes back whole.
    return text;
}

// Yields a value only for text that parses and whose root is an object, so callers can index
// members directly. A parse error, a thrown exception, or an array or scalar root all give
// nullopt.
std::optional<Json::Value> ParseObject(const std::string& text) {
    Json::CharReaderBuilder builder;
    const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    Json::Value root;
    std::string errors;
    try {
        if (!reader->parse(text.data(), text.data() + text.size(), &root, &errors))
            return std::nullopt;
    } catch (const std::exception&) {
        return std::nullopt;  // the reader throws on some input (nesting too deep)
    }
    if (!root.isObject()) return std::nullopt;
    return root;
}

// A missing or non-string member reads as ""; a string is passed through Utf8Prefix with maxBytes
// as its limit.
std::string StringMember(const Json::Value& object, const char* key, std::size_t maxBytes) {
    const Json::Value& value = object[key];
    return value.isString() ? Utf8Prefix(value.asString(), maxBytes) : std::string();
}

// Outcomes whose status text is empty leave the status line untouched. The result passes through
// unchanged, so callers can return Finish(...) directly.
LoginResult Finish(LoginResult result, LoginListener& listener) {
    const std::string status = LoginStatusText(result.outcome);
    if (!status.empty()) listener.status(status);
    return result;
}

}  // namespace

// The name is cut by characters, not bytes, to kUserNameMaxChars (127).
std::string DuplicateLoginMessage(const std::string& userName) {
    return "您的账户【" + Utf8CharPrefix(userName, kUserNameMaxChars) +
           "】已经登录，请不要重复登录！";
}

// The name is used uncut here, unlike in DuplicateLoginMessage.
std::string LoggedInWindowTitle(const std::string& userName) {
    return userName + "-Zanquil关键词排名查询软件（360版-永久免费）";
}

// The remember box starts unchecked and is checked only when a hash is remembered. Without an
// account, name and password stay empty and autoLogin keeps its default of false.
LoginForm FormForAccount(const std::optional<RememberedAccount>& account) {
    LoginForm form;
    form.rememberPassword = false;
    if (!account) return form;
    form.userName = account->name;
    form.storedHash = account->passwordHash;
    if (!account->passwordHash.empty()) {
        form.password = kStoredPasswordPlaceholder;
        form.rememberPassword = true;
    }
    form.autoLogin = account->autoLogin;
    return form;
}

// Example: the placeholder with stored hash H sends H unchanged, not hashed again. The placeholder
// with no stored hash is hashed like any typed text.
std::string PasswordHashToSend(const std::string& password, const std::string& storedHash) {
    // With nothing remembered the placeholder is just what the user typed.
    if (password == kStoredPasswordPlaceholder && !storedHash.empty()) return storedHash;
    return Md5HexUpper(password);
}

LoginRequest BuildLoginRequest(const std::string& userName, const std::string& passwordHash,
                               const std::string& timeText) {
    Json::Value object(Json::objectValue);
    LoginRequest request;
    // BuildCredentialFields fills the object and returns the time hash the answer must echo. The
    // name goes in twice, form-encoded and plain.
    request.timeHash =
        BuildCredentialFields(object, UrlEncodeForm(userName), userName, passwordHash, timeText);
    // The whole object is written as JSON, enciphered with kLoginKey and sent as hex in the code
    // field.
    request.body = "act=login&code=" + EncipherToHex(kLoginKey, WriteJson(object));
    return request;
}

std::string LoginUrl(const HostConfig& hosts) { return AccountBase(hosts) + "/clientlogin/"; }

std::string RegisterPageUrl(const HostConfig& hosts) {
    return AccountBase(hosts) + "/index.php?act=register&fromid=";
}

std::string LostPasswordPageUrl(const HostConfig& hosts) {
    return AccountBase(hosts) + "/index.php?act=lostpassword";
}

LoginAnswerCheck CheckLoginAnswer(const std::string& answer, const std::string& timeHash) {
    LoginAnswerCheck check;
    // A hex answer that fails to decipher becomes "", which fails the first check, so
    // AnswerWithoutServerTime also covers undecipherable answers.
    const std::string plaintext = DecipherFromHex(kLoginKey, answer).value_or(std::string());
    if (plaintext.find("servertime") == std::string::npos) {
        check.outcome = LoginOutcome::AnswerWithoutServerTime;
        return check;
    }
    // Both key checks are plain substring searches on the deciphered text; JSON parsing happens
    // only after both pass.
    if (plaintext.find("\"time\"") == std::string::npos) {
        check.outcome = LoginOutcome::AnswerWithoutTime;
        return check;
    }
    // From here every failure reports TimeMismatch: unparsable JSON, a non-string "time", an
    // undecipherable value or an unequal hash.
    check.outcome = LoginOutcome::TimeMismatch;
    const std::optional<Json::Value> object = ParseObject(plaintext);
    if (!object || !(*object)["time"].isString()) return check;
    const auto answeredHash = DecipherFromHex(kAnswerCheckKey, (*object)["time"].asString());
    // An empty hash would match an empty "time": never a real request's.
    if (!answeredHash || timeHash.empty() || *answeredHash != timeHash) return check;
    // Account fields are read only after the hash matches, each cut to its byte limit.
    check.outcome = LoginOutcome::LoggedIn;
    check.fields.trueName = StringMember(*object, "truename", 63);
    check.fields.companyName = StringMember(*object, "comname", 255);
    check.fields.score = StringMember(*object, "score", 9);
    check.fields.joinTime = StringMember(*object, "jointime", 19);
    check.fields.levelName = StringMember(*object, "levelname", 31);
    return check;
}

std::string LoginStatusText(LoginOutcome outcome) {
    switch (outcome) {
        case LoginOutcome::AlreadyLoggedIn:
            return kLoginStatusDuplicate;
        case LoginOutcome::NetworkFailure:
        case LoginOutcome::Refused:
            return kLoginStatusNetworkFailed;
        case LoginOutcome::AnswerWithoutServerTime:
            return kLoginStatusAnswerUnreadable;
        case LoginOutcome::AnswerWithoutTime:
        case LoginOutcome::TimeMismatch:
            return kLoginStatusRejected;
        case LoginOutcome::LoggedIn:
        case LoginOutcome::EmptyName:
        case LoginOutcome::EmptyPassword:
            break;
    }
    // The outcomes listed before the break get "", which Finish treats as leaving the status
    // alone.
    return {};
}

LoginResult RunLogin(const LoginSettings& settings, const LoginForm& form,
                     LoginListener& listener) {
    LoginResult result;
    // An empty name or password ends before the lock is taken. It shows a message box and no
    // status line.
    if (form.userName.empty()) {
        listener.message(kLoginEmptyName);
        result.outcome = LoginOutcome::EmptyName;
        return result;
    }
    if (form.password.empty()) {
        listener.message(kLoginEmptyPassword);
        result.outcome = LoginOutcome::EmptyPassword;
        return result;
    }
    // The lock is taken before any network traffic. When another copy holds it, the duplicate
    // status is shown first and the message box follows.
    AccountLock lock = AccountLock::Acquire(settings.dataFolder, form.userName);
    if (lock.state() == AccountLock::State::HeldElsewhere) {
        result.outcome = LoginOutcome::AlreadyLoggedIn;
        result = Finish(std::move(result), listener);
        listener.message(DuplicateLoginMessage(form.userName));
        return result;
    }
    listener.status(kLoginStatusPressed);
    listener.status(kLoginStatusSending);

    result.account.userName = form.userName;
    // The hash sent is stored in result.account, so the caller sees it even when the login fails.
    result.account.passwordHash = PasswordHashToSend(form.password, form.storedHash);
    const LoginRequest request =
        BuildLoginRequest(form.userName, result.account.passwordHash, LocalTimeText());

    CHttpClient client;
    client.url = LoginUrl(settings.hosts);
    client.postData = request.body;
    client.referer.clear();
    // One timeout value serves both the connect phase and the whole transfer. The answer body is
    // capped at kLoginAnswerMaxBytes.
    client.connectTimeoutSeconds = settings.hosts.httpTimeoutSeconds;
    client.timeoutSeconds = settings.hosts.httpTimeoutSeconds;
    client.caFile = settings.hosts.caFile;
    client.maxBodyBytes = kLoginAnswerMaxBytes;
    std::string answer;
    std::string headers;
    // A nonzero code from Perform means failure; the same code gives the text stored in
    // networkProblem.
    if (const int failed = client.Perform(answer, headers); failed != 0) {
        result.outcome = LoginOutcome::NetworkFailure;
        result.networkProblem = client.failureText(failed);
        return Finish(std::move(result), listener);
    }
    // The "err" test runs on the raw answer before any deciphering. Any occurrence counts as
    // Refused and also raises the wrong-credentials message.
    if (answer.find("err") != std::string::npos) {
        listener.message(kLoginWrongCredentials);
        result.outcome = LoginOutcome::Refused;
        return Finish(std::move(result), listener);
    }
    const LoginAnswerCheck check = CheckLoginAnswer(answer, request.timeHash);
    result.outcome = check.outcome;
    if (check.outcome != LoginOutcome::LoggedIn) return Finish(std::move(result), listener);

    result.account.fields = check.fields;
    // result.account.autoLogin needs both boxes checked. The saved row gets form.autoLogin
    // unchanged, and an empty hash when remember is off.
    result.account.autoLogin = form.autoLogin && form.rememberPassword;
    // A failed save only leaves accountSaved false; the outcome stays LoggedIn.
    result.accountSaved = SaveLoggedInAccount(
        settings.databasePath, form.userName,
        form.rememberPassword ? result.account.passwordHash : std::string(), form.autoLogin);
    // The lock moves into the result and stays held after RunLogin returns. On every other path
    // the local lock object is destroyed at return.
    result.lock.emplace(std::move(lock));
    return result;
}

}  // namespace velquist
