/*
 * Serves the client program's HTTP endpoints: enciphered logins, start-up and exit usage reports,
 * feedback, a user-agent book, update checks and package downloads, the account web pages, a
 * health probe and metrics. start opens the store and the release store, takes the login throttle,
 * registration allowance and user-agent book from the store when it shares them or makes local
 * ones, then starts HttpServer with Impl::Route as the handler for every request. Route picks a
 * handler by method and path; handlers run on the server's threads and share Impl, where only the
 * local user-agent map needs userAgentMutex. A watchdog thread waits for stop() or the configured
 * lifetime, then stops the server and flushes the refusal log.
 */
#include "server/vendor_service.h"

#include <fcntl.h>
#include <json/json.h>
#include <openssl/crypto.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "core/paths.h"
#include "core/text.h"
#include "core/thread_entry.h"
#include "server/account_pages.h"
#include "server/address_rate_limit.h"
#include "server/http_server.h"
#include "server/refusal_log.h"
#include "server/service_metrics.h"
#include "server/service_store.h"
#include "server/update_releases.h"
#include "services/envelope.h"

namespace velquist::service {

namespace {

using Clock = std::chrono::steady_clock;
using Refusal = ServiceMetrics::Refusal;
using LoginOutcome = ServiceMetrics::LoginOutcome;
using StoreOperation = ServiceMetrics::StoreOperation;

// The body of most refusals; the status is set apart from it where a handler needs one.
constexpr const char* kRefused = "err";
constexpr const char* kAccepted = "200";
// The only application id accepted in reports and feedback.
constexpr const char* kAppId = "13";
constexpr const char* kText = "text/plain; charset=utf-8";
constexpr const char* kHtml = "text/html; charset=utf-8";
constexpr const char* kJson = "application/json; charset=utf-8";
constexpr const char* kZip = "application/zip";

// A recorded user agent is handed out as a request header; one this long is no browser's.
constexpr std::size_t kUserAgentMaxBytes = 1024;
// The recorded request headers are cut to this many bytes.
constexpr std::size_t kHeaderTextMaxBytes = 8 * 1024;
// The local user-agent map never holds more entries than this; a new guid then evicts the oldest.
constexpr std::size_t kUserAgentRecordsMax = 10000;
// Local user-agent entries older than this are erased on the next /ua request.
constexpr auto kUserAgentRecordLife = std::chrono::minutes(10);

// Any valid JSON that is not an object, such as "[1]" or "5", counts as unparseable.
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

// True for empty text as well, which OpenEnvelope refuses on its own; lowercase digits fail.
bool IsUpperHex(std::string_view text) {
    return std::all_of(text.begin(), text.end(),
                       [](char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); });
}

// The JSON object enciphered as `code`, or nullopt when it is not one: only uppercase hex of
// whole blocks, deciphering to a JSON object, counts.
std::optional<Json::Value> OpenEnvelope(std::string_view key, const std::string& code) {
    // Text with lowercase or other characters is refused before any deciphering is tried.
    if (code.empty() || !IsUpperHex(code)) return std::nullopt;
    const auto plaintext = DecipherFromHex(key, code);
    if (!plaintext) return std::nullopt;
    return ParseObject(*plaintext);
}

// String members, all present, or nullopt.
template <std::size_t N>
std::optional<std::array<std::string, N>> StringMembers(const Json::Value& object,
                                                        const char* const (&keys)[N]) {
    // A missing member reads as JSON null and a number is not a string, so either gives nullopt;
    // the values come in the order of `keys`.
    std::array<std::string, N> values;
    for (std::size_t i = 0; i < N; ++i) {
        const Json::Value& value = object[keys[i]];
        if (!value.isString()) return std::nullopt;
        values[i] = value.asString();
    }
    return values;
}

// A time hash is exactly 32 uppercase hex digits.
bool IsTimeHash(const std::string& text) { return text.size() == 32 && IsUpperHex(text); }

// CRYPTO_memcmp takes the same time wherever the first difference lies; texts of unequal length
// differ at once.
bool SameDigest(const std::string& a, const std::string& b) {
    return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// "/ua?guid=A1&act=pop" gives "guid=A1&act=pop"; a target without '?' gives empty text.
std::string QueryOf(const std::string& target) {
    const auto mark = target.find('?');
    return mark == std::string::npos ? std::string() : target.substr(mark + 1);
}

// An absent field reads as empty text, which every caller treats like a wrong value.
std::string FieldOf(const FormFields& fields, const std::string& name) {
    const auto it = fields.find(name);
    return it == fields.end() ? std::string() : it->second;
}

// 1 to 64 ASCII letters and digits only, so a guid written with hyphens is refused.
bool IsGuid(const std::string& text) {
    return !text.empty() && text.size() <= 64 && std::all_of(text.begin(), text.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
    });
}

// A Host header fit to build a download address from: a name or address and a port.
bool IsHostText(const std::string& text) {
    // Allows names, IPv4 and bracketed IPv6 with a port, such as "[::1]:8080"; a '/', '@' or space
    // makes DownloadBase use the listen address instead.
    return !text.empty() && text.size() <= 255 && std::all_of(text.begin(), text.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
               c == '.' || c == '-' || c == ':' || c == '[' || c == ']';
    });
}

bool FitsInHeader(const std::string& text) {
    // At most kUserAgentMaxBytes with no byte below 0x20 and no DEL; bytes from 0x80 up are
    // allowed.
    return text.size() <= kUserAgentMaxBytes && std::none_of(text.begin(), text.end(), [](char c) {
               const auto byte = static_cast<unsigned char>(c);
               return byte < 0x20 || byte == 0x7F;
           });
}

}  // namespace

// State shared by every handler thread. Fields set in start are only read afterwards; the
// mutex-guarded and atomic members are the ones written while serving.
struct VendorService::Impl {
    ServiceOptions options;
    std::unique_ptr<Store> store;
    std::optional<ReleaseStore> releases;
    std::unique_ptr<LoginGate> throttle;
    std::unique_ptr<AddressAllowance> registrations;
    std::shared_ptr<RefusalLog> refusals;
    std::shared_ptr<ServiceMetrics> metrics = std::make_shared<ServiceMetrics>();
    // Filled in start with each --metrics-from address in normal form, and compared with the peer
    // address.
    std::set<std::string> metricsFrom;  // as NormalAddress names them
    // Set by the first start, even one that fails, so start never runs twice.
    bool started = false;
    std::atomic<bool> serving{false};
    std::atomic<int> port{0};  // set once the server listens, read by its handlers
    std::string error;

    std::mutex stopMutex;
    std::condition_variable stopSignal;
    bool stopRequested = false;  // guarded by stopMutex

    struct UserAgentRecord {
        std::string userAgent;
        std::string headers;
        Clock::time_point recorded;
    };
    std::mutex userAgentMutex;
    std::map<std::string, UserAgentRecord> userAgents;  // guarded by userAgentMutex
    // Kept in the store instead, when several processes share it; then the map stays empty.
    std::unique_ptr<UserAgentBook> sharedUserAgents;

    // Last, so that the server and its threads go before anything their handlers use.
    HttpServer http;
    std::thread watchdog;  // stops the server at stop() or when the lifetime is over

    // A no-op when no log function was given.
    void Log(const std::string& line) const {
        if (options.log) options.log(line);
    }

    static void Answer(HttpResponse& response, std::string text, const char* contentType = kText) {
        response.body = std::move(text);
        response.contentType = contentType;
    }

    // Counted per address and reason, so a flood of them writes a few lines.
    void LogRefusal(const HttpRequest& request, Refusal reason, const std::string& what,
                    const std::string& why) const {
        // Every refusal is counted in the metrics before the refusal log sees it.
        metrics->countRefusal(reason);
        refusals->write(what + " from " + request.remoteAddress + " refused: " + why);
    }

    void Refuse(const HttpRequest& request, HttpResponse& response, Refusal reason,
                const std::string& what, const std::string& why) const {
        LogRefusal(request, reason, what, why);
        // Only the body is set; the status stays whatever the handler chose.
        Answer(response, kRefused);
    }

    // The store's answer to `call`, its time noted under `operation`.
    template <class Call>
    auto Timed(ServiceMetrics::StoreOperation operation, Call&& call) const {
        // steady_clock keeps the measured time from jumping with wall clock changes; the store's
        // result is passed on unchanged.
        const auto began = Clock::now();
        auto result = call();
        metrics->observeStore(operation, Clock::now() - began);
        return result;
    }

    // The client shows its data-error message for any answer but "200"; "429" says why to
    // anyone reading.
    void RefuseOverLimit(const HttpRequest& request, HttpResponse& response) const {
        LogRefusal(request, Refusal::FeedbackOverLimit, "feedback",
                   std::to_string(options.maxFeedbackPerDay) + " a day taken already");
        response.status = 429;
        Answer(response, "429");
    }

    void HandleLogin(const HttpRequest& request, HttpResponse& response, const std::string& code) {
        const std::string& address = request.remoteAddress;
        // A throttled address is refused before the code is deciphered, so the refusal costs no
        // work and records no further failure.
        if (!throttle->mayTry(address)) {
            metrics->countLogin(LoginOutcome::Throttled);
            Refuse(request, response, Refusal::LoginThrottled, "login",
                   "too many failed logins, waiting");
            return;
        }
        const auto fail = [&](const std::string& why,
                              LoginOutcome outcome = LoginOutcome::Refused) {
            throttle->recordFailure(address);
            metrics->countLogin(outcome);
            Refuse(
                request, response,
                outcome == LoginOutcome::Replayed ? Refusal::LoginReplayed : Refusal::LoginRefused,
                "login", why);
        };
        const auto object = OpenEnvelope(kLoginKey, code);
        if (!object) return fail("not an enciphered request");
        static const char* const kMembers[] = {"username", "password", "time", "appversion"};
        const auto members = StringMembers(*object, kMembers);
        if (!members) return fail("members missing");
        // The member named "password" carries the signature, not a password.
        const auto& [encodedName, signature, timeHash, appVersion] = *members;
        const auto name = UrlDecodeForm(encodedName);
        if (!name || name->empty() || !IsTimeHash(timeHash)) return fail("malformed members");
        const auto account =
            Timed(StoreOperation::AccountRead, [&] { return store->findAccount(*name); });
        // Unknown names and wrong passwords are refused alike, so neither tells which it was.
        const std::string expected =
            Md5HexUpper(SignatureText(*name, account ? account->protocolHash : "", timeHash));
        if (!account || !SameDigest(expected, signature)) return fail("wrong name or signature");
        // The time hash is claimed only after the signature matches, so only a correctly signed
        // login can use one up; claiming it a second time is a replay.
        switch (Timed(StoreOperation::TimeHashClaim,
                      [&] { return store->claimTimeHash("login", *name, timeHash); })) {
            case Store::Claim::Fresh:
                break;
            case Store::Claim::Replayed:
                return fail("time hash used before (replay)", LoginOutcome::Replayed);
            case Store::Claim::Failed:
                // A store failure is counted and refused but not recorded in the throttle, so it
                // locks no address out.
                metrics->countLogin(LoginOutcome::Failed);
                Refuse(request, response, Refusal::StoreFailed, "login", "database write failed");
                return;
        }
        throttle->recordSuccess(address);
        metrics->countLogin(LoginOutcome::Accepted);
        Json::Value answer(Json::objectValue);
        answer["servertime"] = LocalTimeText();
        // The time hash is sent back enciphered with the answer-check key, and the whole answer is
        // then enciphered with the login key.
        answer["time"] = EncipherToHex(kAnswerCheckKey, timeHash);
        answer["truename"] = account->profile.trueName;
        answer["comname"] = account->profile.companyName;
        answer["score"] = account->profile.score;
        answer["jointime"] = account->profile.joinTime;
        answer["levelname"] = account->profile.levelName;
        Answer(response, EncipherToHex(kLoginKey, WriteJson(answer)));
    }

    void HandleLoginReport(const HttpRequest& request, HttpResponse& response,
                           const std::string& code) {
        const auto object = OpenEnvelope(kReportKey, code);
        // The "username" member carries the machine identity, which must decode to non-empty text;
        // os may decode to empty text.
        static const char* const kMembers[] = {"appid", "os", "username"};
        const auto members = object ? StringMembers(*object, kMembers) : std::nullopt;
        if (!members)
            return Refuse(request, response, Refusal::ReportRefused, "start-up report",
                          "not a report");
        const auto& [appId, encodedOs, encodedMachine] = *members;
        const auto os = UrlDecodeForm(encodedOs);
        const auto machine = UrlDecodeForm(encodedMachine);
        if (appId != kAppId || !os || !machine || machine->empty())
            return Refuse(request, response, Refusal::ReportRefused, "start-up report",
                          "malformed members");
        const auto record = Timed(StoreOperation::UsageWrite, [&] {
            return store->addLoginReport(request.remoteAddress, *machine, *os);
        });
        if (!record) {
            // The client keeps no ids for this answer, as for a report the service did not take.
            Log("start-up report from " + request.remoteAddress + " not stored");
            return Answer(response, "404");
        }
        Json::Value ids(Json::objectValue);
        ids["accinfo"] = record->accinfo;
        ids["ranklogid"] = record->ranklogid;
        // An array of one object, the form the client strips its brackets from.
        std::string text = WriteJson(ids);
        text.insert(text.size() - 1, "]");
        text.insert(0, "[");
        Answer(response, EncipherToHex(kReportKey, text));
    }

    void HandleExitReport(const HttpRequest& request, HttpResponse& response,
                          const std::string& code) {
        const auto object = OpenEnvelope(kReportKey, code);
        // Here "username" carries accinfo, which with ranklogid is handed to the store without
        // checks of its own.
        static const char* const kMembers[] = {"appid", "os", "ranklogid", "username"};
        const auto members = object ? StringMembers(*object, kMembers) : std::nullopt;
        if (!members)
            return Refuse(request, response, Refusal::ReportRefused, "exit report", "not a report");
        const auto& [appId, encodedOs, ranklogid, accinfo] = *members;
        const auto os = UrlDecodeForm(encodedOs);
        if (appId != kAppId || !os)
            return Refuse(request, response, Refusal::ReportRefused, "exit report",
                          "malformed members");
        const auto record = Timed(StoreOperation::UsageWrite, [&] {
            return store->addExitReport(request.remoteAddress, *os, ranklogid, accinfo);
        });
        if (!record) {
            Log("exit report from " + request.remoteAddress + " not stored");
            return Answer(response, "404");
        }
        Answer(response, kAccepted);
    }

    void HandleClientLogin(const HttpRequest& request, HttpResponse& response) {
        const FormFields query = ParseFormFields(QueryOf(request.target));
        const FormFields body = ParseFormFields(request.body);
        const std::string reportAct = FieldOf(query, "act");
        // The reports carry their code twice, in the address and as the body.
        const std::string code =
            body.count("code") ? FieldOf(body, "code") : FieldOf(query, "code");
        if (reportAct == "rankquerylogin") return HandleLoginReport(request, response, code);
        if (reportAct == "rankqueryexit") return HandleExitReport(request, response, code);
        if (FieldOf(body, "act") == "login") return HandleLogin(request, response, code);
        // A request matching no act gets "err" with the default status.
        Refuse(request, response, Refusal::UnknownAct, "request", "unknown act");
    }

    void HandleFeedback(const HttpRequest& request, HttpResponse& response) {
        const FormFields body = ParseFormFields(request.body);
        if (FieldOf(body, "act") != "opinion")
            return Refuse(request, response, Refusal::UnknownAct, "feedback", "unknown act");
        const auto object = OpenEnvelope(kLoginKey, FieldOf(body, "code"));
        // The members are listed alphabetically; "password" carries the signature and "username"
        // the machine identity.
        static const char* const kMembers[] = {"appid", "appversion", "contact", "content",
                                               "cpu",   "memory",     "os",      "password",
                                               "time",  "username"};
        const auto members = object ? StringMembers(*object, kMembers) : std::nullopt;
        if (!members)
            return Refuse(request, response, Refusal::FeedbackRefused, "feedback",
                          "not an enciphered request");
        const auto& [appId, appVersion, contact, content, cpu, memory, os, signature, timeHash,
                     encodedMachine] = *members;
        const auto machine = UrlDecodeForm(encodedMachine);
        if (appId != kAppId || !machine || machine->empty() || !IsTimeHash(timeHash))
            return Refuse(request, response, Refusal::FeedbackRefused, "feedback",
                          "malformed members");
        // The signature is made over the raw machine identity, which a computer without adapter
        // addresses sends empty while its name field carries its settings id.
        const bool signedByMachine =
            SameDigest(Md5HexUpper(SignatureText(*machine, "", timeHash)), signature) ||
            SameDigest(Md5HexUpper(SignatureText("", "", timeHash)), signature);
        if (!signedByMachine)
            return Refuse(request, response, Refusal::FeedbackRefused, "feedback",
                          "wrong signature");
        // The signature holds no secret, so anyone can send feedback: each address gets so many
        // a day. Checked before the time hash is noted, so a flood leaves nothing behind.
        const int dailyLimit = options.maxFeedbackPerDay;
        // A limit of 0 or less skips this check; otherwise the address's count today must be below
        // it, so with a limit of 5 the sixth message of the day is refused.
        if (dailyLimit > 0 && Timed(StoreOperation::FeedbackCount, [&] {
                                  return store->feedbackToday(request.remoteAddress);
                              }) >= dailyLimit)
            return RefuseOverLimit(request, response);
        FeedbackRecord record;
        record.address = request.remoteAddress;
        record.machine = *machine;
        record.appVersion = appVersion;
        // Each encoded text is decoded into its field of the record; appVersion is stored
        // undecoded.
        const std::pair<const std::string*, std::string*> texts[] = {{&contact, &record.contact},
                                                                     {&content, &record.content},
                                                                     {&cpu, &record.cpu},
                                                                     {&memory, &record.memory},
                                                                     {&os, &record.os}};
        for (const auto& [encoded, decoded] : texts) {
            auto text = UrlDecodeForm(*encoded);
            // The first text that does not decode to valid UTF-8 refuses the whole message.
            if (!text || !IsValidUtf8(*text))
                return Refuse(request, response, Refusal::FeedbackRefused, "feedback",
                              "malformed text");
            *decoded = std::move(*text);
        }
        // The feedback signature holds no secret and leaves the texts out, so only the very
        // same request coming again counts as a replay; two messages sent within one second
        // (one time text) are both taken.
        const std::string requestHash = Md5HexUpper(FieldOf(body, "code"));
        switch (Timed(StoreOperation::TimeHashClaim, [&] {
            // The claim key is the time hash, a colon and the MD5 of the whole code, so the same
            // time with different text makes a different key.
            return store->claimTimeHash("feedback", *machine, timeHash + ":" + requestHash);
        })) {
            case Store::Claim::Fresh:
                break;
            case Store::Claim::Replayed:
                return Refuse(request, response, Refusal::FeedbackReplayed, "feedback",
                              "time hash used before (replay)");
            case Store::Claim::Failed:
                return Refuse(request, response, Refusal::StoreFailed, "feedback",
                              "database write failed");
        }
        // The store is given the limit again and may still answer OverLimit when the record is
        // written.
        switch (Timed(StoreOperation::FeedbackWrite,
                      [&] { return store->addFeedback(record, dailyLimit); })) {
            case Store::Feedback::Stored:
                return Answer(response, kAccepted);
            case Store::Feedback::OverLimit:
                return RefuseOverLimit(request, response);
            case Store::Feedback::Failed:
                return Refuse(request, response, Refusal::StoreFailed, "feedback",
                              "database write failed");
        }
    }

    void HandleUserAgent(const HttpRequest& request, HttpResponse& response) {
        const FormFields query = ParseFormFields(QueryOf(request.target));
        const std::string guid = FieldOf(query, "guid");
        const std::string act = FieldOf(query, "act");
        // A bad guid or an act other than push and pop gets 400 with "err".
        if (!IsGuid(guid) || (act != "push" && act != "pop")) {
            response.status = 400;
            return Answer(response, kRefused);
        }
        // With a shared book the local map and its lock are not used.
        if (sharedUserAgents) return HandleSharedUserAgent(request, response, guid, act);
        const Clock::time_point now = Clock::now();
        const std::lock_guard lock(userAgentMutex);
        // Expired entries go on every request, push or pop, while the lock is held.
        std::erase_if(userAgents, [now](const auto& item) {
            return now - item.second.recorded > kUserAgentRecordLife;
        });
        if (act == "push") {
            UserAgentBook::Entry entry = UserAgentOf(request);
            // Only a new guid on a full map evicts the entry recorded longest ago; a known guid is
            // overwritten in place.
            if (userAgents.size() >= kUserAgentRecordsMax && !userAgents.count(guid)) {
                const auto oldest = std::min_element(
                    userAgents.begin(), userAgents.end(), [](const auto& a, const auto& b) {
                        return a.second.recorded < b.second.recorded;
                    });
                userAgents.erase(oldest);
            }
            userAgents[guid] = {std::move(entry.userAgent), std::move(entry.headers), now};
            return AnswerUserAgentKept(response);
        }
        // pop reads without removing, so the same guid answers again until its entry expires or is
        // evicted.
        const auto it = userAgents.find(guid);
        AnswerUserAgent(response, it == userAgents.end()
                                      ? std::nullopt
                                      : std::optional<UserAgentBook::Entry>(
                                            {it->second.userAgent, it->second.headers}));
    }

    static UserAgentBook::Entry UserAgentOf(const HttpRequest& request) {
        // entry.headers collects "Name: value\r\n" lines in the request's order.
        UserAgentBook::Entry entry{request.header("User-Agent"), {}};
        // Kept empty when unusable: the client then stops asking and uses its own.
        if (!FitsInHeader(entry.userAgent)) entry.userAgent.clear();
        for (const auto& [name, value] : request.headers) {
            const std::string line = name + ": " + value + "\r\n";
            // The first header that would pass kHeaderTextMaxBytes ends the collection, so it and
            // all later headers are left out.
            if (entry.headers.size() + line.size() > kHeaderTextMaxBytes) break;
            entry.headers += line;
        }
        return entry;
    }

    // The HTML page answered to every successful push, local or shared.
    static void AnswerUserAgentKept(HttpResponse& response) {
        Answer(response,
               "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>Zanquil</title>"
               "</head><body><p>浏览器标识已记录，可以关闭此页。</p></body></html>\n",
               kHtml);
    }

    static void AnswerUserAgent(HttpResponse& response,
                                const std::optional<UserAgentBook::Entry>& entry) {
        Json::Value answer(Json::objectValue);
        // A guid with no entry answers "error" "404" with both texts empty.
        answer["error"] = entry ? "200" : "404";
        answer["http_user_agent"] = entry ? entry->userAgent : "";
        answer["header"] = entry ? entry->headers : "";
        Answer(response, WriteJson(answer), kJson);
    }

    void HandleSharedUserAgent(const HttpRequest& request, HttpResponse& response,
                               const std::string& guid, const std::string& act) {
        if (act == "push") {
            // A failed write to the shared book answers 503 with "err".
            if (!sharedUserAgents->put(guid, UserAgentOf(request))) {
                response.status = 503;
                return Answer(response, kRefused);
            }
            return AnswerUserAgentKept(response);
        }
        AnswerUserAgent(response, sharedUserAgents->find(guid));
    }

    // Download addresses name the host the caller reached the service by.
    std::string DownloadBase(const HttpRequest& request) const {
        const std::string host = request.header("Host");
        return "http://" +
               (IsHostText(host) ? host : options.listenAddress + ":" + std::to_string(port));
    }

    void HandleUpdateCheck(const HttpRequest& request, HttpResponse& response) {
        const FormFields query = ParseFormFields(QueryOf(request.target));
        const auto latest = releases->latest();
        std::string answer = UpdateCheckAnswer(latest, FieldOf(query, "appid"),
                                               FieldOf(query, "appversion"), DownloadBase(request));
        // Logged on each check that offers a release without a signature.
        if (latest && latest->signature.empty() && answer != "404")
            Log("update " + latest->version +
                " offered without a signature: programs refuse it until it is published again");
        Answer(response, std::move(answer));
    }

    void HandleDownload(const std::string& file, HttpResponse& response) {
        // In shared mode findByFile also puts the package in place, so it must run before the file
        // is opened.
        const auto release = releases->findByFile(file);
        // The open file stays the one sent even when the version is published again meanwhile.
        if (release) {
            response.file =
                AdoptFd(::open(releases->packagePath(*release).c_str(), O_RDONLY | O_CLOEXEC));
        }
        // An unknown file, or a package that cannot be opened, gets 404.
        if (!response.file) {
            response.status = 404;
            return Answer(response, "404");
        }
        response.contentType = kZip;
    }

    void HandleIndexGet(const HttpRequest& request, HttpResponse& response) {
        const FormFields query = ParseFormFields(QueryOf(request.target));
        const std::string act = FieldOf(query, "act");
        // Only an empty query shows the home page; "/?x=1" or an unknown act gets the 404 page.
        if (query.empty()) return Answer(response, HomePage(), kHtml);
        if (act == "register") return Answer(response, RegisterPage(), kHtml);
        if (act == "lostpassword") return Answer(response, LostPasswordPage(), kHtml);
        response.status = 404;
        Answer(response, NotFoundPage(), kHtml);
    }

    void HandleIndexPost(const HttpRequest& request, HttpResponse& response) {
        const FormFields query = ParseFormFields(QueryOf(request.target));
        // "do" is tested before "act", so a feedback post is never taken for a registration.
        if (FieldOf(query, "do") == "universal_opinion") return HandleFeedback(request, response);
        if (FieldOf(query, "act") == "register") {
            const Registration registration = Register(*store, ParseFormFields(request.body),
                                                       *registrations, request.remoteAddress);
            if (registration.registered) {
                Log("account registered from " + request.remoteAddress);
            } else if (registration.overLimit) {
                // As for feedback over its limit: 429, and here the form says why.
                LogRefusal(request, Refusal::RegistrationOverLimit, "registration",
                           std::to_string(options.maxRegistrationsPerHour) +
                               " an hour registered already");
                response.status = 429;
            } else {
                // A registration refused for any other reason answers 400 with the page Register
                // made.
                response.status = 400;
            }
            return Answer(response, registration.page, kHtml);
        }
        response.status = 404;
        Answer(response, NotFoundPage(), kHtml);
    }

    // 200 while the store answers a query, 503 when it does not. Nothing here touches the
    // per-address limits, so probing it as often as a checker likes locks no client out.
    void HandleHealth(HttpResponse& response) const {
        const bool answers = Timed(StoreOperation::HealthCheck, [&] { return store->ping(); });
        response.status = answers ? 200 : 503;
        Answer(response, answers ? "ok\n" : "the store does not answer\n");
    }

    // Loopback and the addresses given may read the figures, and only straight: a request a
    // proxy forwarded (even one on this machine) is refused, whatever address it comes from.
    bool MayReadMetrics(const HttpRequest& request) const {
        // Any forwarding header refuses the request, whatever its value.
        for (const char* forwarding : {"X-Forwarded-For", "Forwarded", "X-Real-IP"})
            if (request.hasHeader(forwarding)) return false;
        const std::string& peer = request.peerAddress;
        // The connection's own address is used: "::1", any 127.x.y.z address, or one given by
        // --metrics-from.
        return peer == "::1" || peer.starts_with("127.") || metricsFrom.count(peer) > 0;
    }

    void HandleMetrics(const HttpRequest& request, HttpResponse& response) const {
        if (!MayReadMetrics(request)) {
            // A refused reader gets 403 with "err".
            response.status = 403;
            return Refuse(request, response, Refusal::MetricsNotAllowed, "metrics",
                          "not from loopback or an address given by --metrics-from");
        }
        // The text exposition format, version 0.0.4, with the server's open connection count.
        Answer(response, metrics->render(http.openConnections()),
               "text/plain; version=0.0.4; charset=utf-8");
    }

    HttpResponse Route(const HttpRequest& request) {
        HttpResponse response;
        const std::string& path = request.path;
        const bool post = request.method == "POST";
        // HEAD is routed like GET.
        const bool get = request.method == "GET" || request.method == "HEAD";
        constexpr std::string_view kDownloads = "/download/";
        if (post && (path == "/clientlogin" || path == "/clientlogin/")) {
            HandleClientLogin(request, response);
        } else if (post && path == "/index.php") {
            HandleIndexPost(request, response);
        } else if (get && path == "/healthz") {
            HandleHealth(response);
        } else if (get && path == "/metrics") {
            HandleMetrics(request, response);
        } else if (get && (path == "/" || path == "/index.php")) {
            HandleIndexGet(request, response);
        } else if (get && (path == "/ua" || path == "/ua/")) {
            HandleUserAgent(request, response);
        } else if (get && path == "/control/dl.php") {
            HandleUpdateCheck(request, response);
        } else if (get && path.starts_with(kDownloads) && path.size() > kDownloads.size() &&
                   path.find('/', kDownloads.size()) == std::string::npos) {
            HandleDownload(path.substr(kDownloads.size()), response);
        } else {
            response.status = 404;
            Answer(response, kRefused);
        }
        return response;
    }

    void RequestStop() {
        {
            // The flag is set under the mutex so the watchdog's wait cannot miss it between
            // checking its predicate and sleeping.
            const std::lock_guard lock(stopMutex);
            stopRequested = true;
        }
        stopSignal.notify_all();
    }
};

VendorService::VendorService() : m_impl(std::make_unique<Impl>()) {}

// stop() runs before Impl goes, so no server thread or watchdog outlives the state it uses.
VendorService::~VendorService() { stop(); }

bool VendorService::start(const ServiceOptions& options) {
    Impl& impl = *m_impl;
    if (impl.started) {
        impl.error = "a service starts only once";
        return false;
    }
    // Set before anything can fail, so a failed start cannot be retried on the same object.
    impl.started = true;
    impl.options = options;
    impl.store = OpenStore(options.dataFolder, options.database, impl.error);
    if (!impl.store) return false;
    impl.store->setTimeHashLife(options.timeHashLife);
    impl.releases =
        ReleaseStore::Open(options.dataFolder, impl.error, impl.store->sharedReleases());
    if (!impl.releases) return false;
    impl.throttle = impl.store->sharedLoginThrottle(options.throttle);
    // Each of the throttle, the registration allowance and the user-agent book is shared through
    // the store when it offers one and is otherwise local to this process.
    if (!impl.throttle) impl.throttle = std::make_unique<LoginThrottle>(options.throttle);
    AddressRateLimit::Settings registrationLimit;
    registrationLimit.limit = options.maxRegistrationsPerHour;
    impl.registrations = impl.store->sharedAllowance("registration", registrationLimit);
    if (!impl.registrations)
        impl.registrations = std::make_unique<AddressRateLimit>(registrationLimit);
    impl.sharedUserAgents = impl.store->sharedUserAgents();
    RefusalLog::Settings refusalLog;
    refusalLog.interval = options.refusalLogInterval;
    impl.refusals = std::make_shared<RefusalLog>(options.log, refusalLog);

    HttpServer::Settings settings;
    settings.address = options.listenAddress;
    settings.port = options.port;
    settings.maxBodyBytes = options.maxBodyBytes;
    settings.requestDeadline = options.requestDeadline;
    settings.idleTimeout = options.idleTimeout;
    settings.maxConnectionsPerAddress = options.maxConnectionsPerAddress;
    settings.maxConnections = options.maxConnections;
    // A login's handler mostly waits for its claim's sync: the more wait at once, the more claims
    // share each sync.
    settings.handlerThreads = 16;
    settings.log = options.log;
    settings.refusals = impl.refusals;
    settings.metrics = impl.metrics;
    settings.trustedProxies = options.trustedProxies;
    // Trusted proxies and metrics addresses are checked before listening; one that NormalAddress
    // cannot read fails start.
    for (const auto& address : options.trustedProxies) {
        if (NormalAddress(address).empty()) {
            impl.error = "the trusted proxy " + address + " is no IP address";
            return false;
        }
    }
    for (const auto& address : options.metricsFrom) {
        const std::string normal = NormalAddress(address);
        if (normal.empty()) {
            impl.error = "the address " + address + " given to read /metrics is no IP address";
            return false;
        }
        impl.metricsFrom.insert(normal);
    }
    std::string problem;
    if (!impl.http.start(
            settings, [&impl](const HttpRequest& request) { return impl.Route(request); },
            problem)) {
        impl.error = "cannot listen on " + options.listenAddress + ":" +
                     std::to_string(options.port) + ": " + problem;
        return false;
    }
    // Read back from the server, which matters when options.port asked for any free port.
    impl.port = impl.http.port();
    impl.serving = true;
    impl.watchdog = std::thread([&impl] {
        std::unique_lock lock(impl.stopMutex);
        // A lifetime of 0 or less waits only for stop(); otherwise the server stops after that
        // many seconds at the latest.
        if (impl.options.lifetimeSeconds > 0) {
            impl.stopSignal.wait_for(lock, std::chrono::seconds(impl.options.lifetimeSeconds),
                                     [&impl] { return impl.stopRequested; });
        } else {
            impl.stopSignal.wait(lock, [&impl] { return impl.stopRequested; });
        }
        lock.unlock();
        // Errors while stopping are caught here, as the thread has no caller to pass them to.
        RunCatchingAll("stopping the service", [&impl] {
            impl.http.stop();
            impl.refusals->flush();
        });
        impl.serving = false;
    });
    return true;
}

void VendorService::stop() {
    Impl& impl = *m_impl;
    // Safe to call on a service never started: the watchdog is then not joinable, and refusals is
    // checked because a failed start may never have made it.
    impl.RequestStop();
    // Joining waits until the watchdog has stopped the server and flushed the log.
    if (impl.watchdog.joinable()) impl.watchdog.join();
    impl.http.stop();
    if (impl.refusals) impl.refusals->flush();
    impl.serving = false;
}

bool VendorService::running() const { return m_impl->serving; }

int VendorService::port() const { return m_impl->port; }

std::string VendorService::host() const {
    return m_impl->options.listenAddress + ":" + std::to_string(m_impl->port);
}

std::string VendorService::lastError() const { return m_impl->error; }

}  // namespace velquist::service
