/*
 * Checks a feedback form, builds the enciphered request body, and posts it to the statistics host
 * with an HTTP client. SendFeedback validates the form first, so an incomplete form never causes a
 * network call. It then maps the network result and the service's answer text to a FeedbackOutcome
 * and a message.
 */
#include "services/feedback.h"

#include <json/value.h>

#include "core/text.h"
#include "net/http_client.h"
#include "services/envelope.h"

namespace velquist {

namespace {

// Sent as the "appid" field of every feedback body.
constexpr const char* kAppId = "13";
// The service answers "200" or a short refusal.
constexpr std::size_t kFeedbackAnswerMaxBytes = 64 * 1024;

// Every field is trimmed before it is checked or sent, so blank-only input counts as empty.
FeedbackForm Trimmed(const FeedbackForm& form) {
    return {TrimWhitespace(form.contactType), TrimWhitespace(form.contact),
            TrimWhitespace(form.content)};
}

}  // namespace

// Content equal to the hint text counts as missing, so a form left with its prompt text is refused
// before the contact is checked.
std::optional<std::string> FeedbackFormProblem(const FeedbackForm& form) {
    const FeedbackForm trimmed = Trimmed(form);
    if (trimmed.content.empty() || trimmed.content == kFeedbackContentHint)
        return std::string(kFeedbackNeedsContent);
    if (trimmed.contact.empty()) return std::string(kFeedbackNeedsContact);
    return std::nullopt;
}

// Trims the form again rather than trusting the caller. The contact type and contact become one
// field, and each text field is form-URL-encoded inside the JSON. The whole JSON is then
// enciphered to hex under kLoginKey as the "code" parameter.
std::string BuildFeedbackBody(const FeedbackForm& form, const MachineFacts& facts,
                              const MachineIdentity& identity, const std::string& timeText) {
    const FeedbackForm trimmed = Trimmed(form);
    Json::Value object(Json::objectValue);
    BuildCredentialFields(object, identity.encoded, identity.raw, "", timeText);
    object["appid"] = kAppId;
    object["contact"] = UrlEncodeForm(trimmed.contactType + "：" + trimmed.contact);
    object["content"] = UrlEncodeForm(trimmed.content);
    object["cpu"] = UrlEncodeForm(TrimWhitespace(facts.cpu));
    object["memory"] = UrlEncodeForm(TrimWhitespace(facts.memory));
    object["os"] = UrlEncodeForm(OsText(facts));
    return "act=opinion&code=" + EncipherToHex(kLoginKey, WriteJson(object));
}

std::string FeedbackUrl(const HostConfig& hosts) {
    return ServiceBaseUrl(hosts.statisticsHost) + "/index.php?do=universal_opinion";
}

// Returns FormIncomplete without any network use when validation fails. Otherwise it returns
// NetworkFailure, NotAccepted or Sent.
FeedbackResult SendFeedback(const HostConfig& hosts, const FeedbackForm& form,
                            const MachineFacts& facts, const MachineIdentity& identity) {
    if (auto problem = FeedbackFormProblem(form))
        return {FeedbackOutcome::FormIncomplete, std::move(*problem)};
    CHttpClient client;
    client.url = FeedbackUrl(hosts);
    client.postData = BuildFeedbackBody(form, facts, identity, LocalTimeText());
    client.referer.clear();
    client.connectTimeoutSeconds = hosts.httpTimeoutSeconds;
    client.timeoutSeconds = hosts.httpTimeoutSeconds;
    client.caFile = hosts.caFile;
    // Caps the answer at 64 KiB, which is plenty for the short replies this service gives.
    client.maxBodyBytes = kFeedbackAnswerMaxBytes;
    std::string answer;
    std::string headers;
    if (client.Perform(answer, headers) != 0)
        return {FeedbackOutcome::NetworkFailure, kFeedbackNetworkError};
    // Only the exact text "200" counts as accepted; any other body, even one with surrounding
    // whitespace, is NotAccepted.
    if (answer != "200") return {FeedbackOutcome::NotAccepted, kFeedbackDataError};
    return {FeedbackOutcome::Sent, kFeedbackThanks};
}

}  // namespace velquist
