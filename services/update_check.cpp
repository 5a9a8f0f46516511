/*
 * Asks the download service whether a newer build exists, and compares dotted version strings.
 * CheckForUpdate builds the query URL, adding a flag derived from a marker file, then fetches it
 * with a capped body and time limit. ParseUpdateAnswer turns the text into UpToDate, Unreadable or
 * an Available offer, and a failed request yields a default-constructed result. VersionParts
 * underlies both IsVersionText and CompareVersions.
 */
#include "services/update_check.h"

#include <json/json.h>

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <memory>
#include <vector>

#include "net/http_client.h"

namespace velquist {

namespace {

// Accepts 1 to 8 dot-separated parts of 1 to 9 decimal digits each. A sign, an empty part (as in
// "1..2" or "1.") or any other character rejects the whole text. Nine digits keep each part within
// the range of long.
std::optional<std::vector<long>> VersionParts(std::string_view text) {
    std::vector<long> parts;
    std::size_t start = 0;
    for (;;) {
        const auto dot = text.find('.', start);
        const std::string_view part = text.substr(
            start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        long value = 0;
        const auto [end, error] = std::from_chars(part.data(), part.data() + part.size(), value);
        if (part.empty() || part.size() > 9 || error != std::errc() ||
            end != part.data() + part.size() || part.front() == '-' || part.front() == '+')
            return std::nullopt;
        parts.push_back(value);
        if (parts.size() > 8) return std::nullopt;
        if (dot == std::string_view::npos) return parts;
        start = dot + 1;
    }
}

// A missing or non-string member reads as "".
std::string StringMember(const Json::Value& object, const char* key) {
    const Json::Value& value = object[key];
    return value.isString() ? value.asString() : std::string();
}

}  // namespace

// Gives 0 when the marker file exists, and 1 when it does not or its existence cannot be checked;
// the value becomes the ischeck query field.
int UpdateCheckFlag(const std::string& markerPath) {
    std::error_code ec;
    return std::filesystem::exists(markerPath, ec) ? 0 : 1;
}

std::string UpdateCheckUrl(const HostConfig& hosts, std::string_view version, int checkFlag) {
    return ServiceBaseUrl(hosts.downloadHost) + "/control/dl.php?appid=" + kUpdateAppId +
           "&appversion=" + std::string(version) + "&ischeck=" + std::to_string(checkFlag);
}

UpdateCheckResult ParseUpdateAnswer(const std::string& answer, const std::string& downloadBase) {
    using Outcome = UpdateCheckResult::Outcome;
    UpdateCheckResult result;
    // The bare text "404" means up to date. Any other answer without "status" is Unreadable before
    // parsing starts.
    if (answer == "404") {
        result.outcome = Outcome::UpToDate;
        return result;
    }
    result.outcome = Outcome::Unreadable;
    if (answer.find("status") == std::string::npos) return result;
    Json::CharReaderBuilder builder;
    const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    Json::Value root;
    std::string errors;
    try {
        if (!reader->parse(answer.data(), answer.data() + answer.size(), &root, &errors))
            return result;
    } catch (const std::exception&) {
        return result;  // the reader throws on some input (nesting too deep)
    }
    if (!root.isObject()) return result;
    // Any status other than the string "0", including a missing or numeric one, reads as up to
    // date; only "0" leads on to an offer.
    if (StringMember(root, "status") != "0") {
        result.outcome = Outcome::UpToDate;
        return result;
    }
    UpdateOffer offer;
    offer.appName = StringMember(root, "appname");
    offer.newVersion = StringMember(root, "newversion");
    offer.updateUrl = StringMember(root, "updateurl");
    offer.signature = StringMember(root, "signature");
    // An offer without an address has nothing to download.
    if (offer.updateUrl.empty()) return result;
    // A path starting with '/' is joined to the download base; any other address is kept as given.
    if (offer.updateUrl.front() == '/') offer.updateUrl = downloadBase + offer.updateUrl;
    result.outcome = Outcome::Available;
    result.offer = std::move(offer);
    return result;
}

UpdateCheckResult CheckForUpdate(const HostConfig& hosts, std::string_view version,
                                 int timeLimitSeconds) {
    CHttpClient client;
    client.url = UpdateCheckUrl(hosts, version, UpdateCheckFlag());
    client.referer.clear();
    // Uses the shorter of the caller's limit and the configured timeout, never below 1 second.
    // Example: 5 and 30 give 5, and 0 gives 1.
    const int limit = std::max(1, std::min(timeLimitSeconds, hosts.httpTimeoutSeconds));
    client.connectTimeoutSeconds = limit;
    client.timeoutSeconds = limit;
    client.caFile = hosts.caFile;
    client.maxBodyBytes = kUpdateAnswerMaxBytes;
    std::string answer;
    std::string headers;
    if (client.Perform(answer, headers) != 0) return {};
    return ParseUpdateAnswer(answer, ServiceBaseUrl(hosts.downloadHost));
}

bool IsVersionText(std::string_view text) { return VersionParts(text).has_value(); }

// Missing trailing parts count as 0, so "1.2" equals "1.2.0". Either text failing VersionParts
// gives nullopt, not an order. Example: "1.10" against "1.9" compares 10 with 9 at part 1 and
// returns 1.
std::optional<int> CompareVersions(std::string_view a, std::string_view b) {
    const auto left = VersionParts(a);
    const auto right = VersionParts(b);
    if (!left || !right) return std::nullopt;
    const std::size_t count = std::max(left->size(), right->size());
    for (std::size_t i = 0; i < count; ++i) {
        const long x = i < left->size() ? (*left)[i] : 0;
        const long y = i < right->size() ? (*right)[i] : 0;
        if (x != y) return x < y ? -1 : 1;
    }
    return 0;
}

}  // namespace velquist
