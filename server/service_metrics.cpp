#include "server/service_metrics.h"

#include <algorithm>
#include <cstdio>

namespace velquist::service {

namespace {

constexpr const char* kPathLabels[] = {"/clientlogin", "/index.php", "/ua",      "/control/dl.php",
                                       "/download/",   "/healthz",   "/metrics", "other"};
constexpr const char* kLoginLabels[] = {"accepted", "refused", "throttled", "replayed", "failed"};
constexpr const char* kRefusalLabels[] = {"connection_address_full",
                                          "connection_service_busy",
                                          "connection_service_full",
                                          "connection_taken",
                                          "request_cut_off",
                                          "body_too_large",
                                          "malformed_request",
                                          "forwarded_address",
                                          "handler_failed",
                                          "login_throttled",
                                          "login_refused",
                                          "login_replayed",
                                          "feedback_refused",
                                          "feedback_replayed",
                                          "feedback_over_limit",
                                          "registration_over_limit",
                                          "report_refused",
                                          "unknown_act",
                                          "store_failed",
                                          "metrics_not_allowed"};
constexpr const char* kStoreLabels[] = {"account_read",   "time_hash_claim", "feedback_count",
                                        "feedback_write", "usage_write",     "health_check"};

static_assert(std::size(kPathLabels) == static_cast<std::size_t>(ServiceMetrics::Path::Count_));
static_assert(std::size(kLoginLabels) ==
              static_cast<std::size_t>(ServiceMetrics::LoginOutcome::Count_));
static_assert(std::size(kRefusalLabels) ==
              static_cast<std::size_t>(ServiceMetrics::Refusal::Count_));
static_assert(std::size(kStoreLabels) ==
              static_cast<std::size_t>(ServiceMetrics::StoreOperation::Count_));

constexpr auto kRelaxed = std::memory_order_relaxed;

template <class E>
std::size_t Index(E value) {
    return static_cast<std::size_t>(value);
}

// Prometheus reads Go's float syntax, which %g writes (the service never changes the C locale).
std::string Number(double value, int digits) {
    char text[40];
    std::snprintf(text, sizeof text, "%.*g", digits, value);
    return text;
}

void Header(std::string& out, const char* name, const char* type, const char* help) {
    out += "# HELP ";
    out += name;
    out += ' ';
    out += help;
    out += "\n# TYPE ";
    out += name;
    out += ' ';
    out += type;
    out += '\n';
}

void Sample(std::string& out, const char* name, const std::string& labels, std::uint64_t value) {
    out += name;
    if (!labels.empty()) out += "{" + labels + "}";
    out += ' ';
    out += std::to_string(value);
    out += '\n';
}

}  // namespace

ServiceMetrics::Path ServiceMetrics::PathOf(std::string_view path) {
    if (path == "/clientlogin" || path == "/clientlogin/") return Path::ClientLogin;
    if (path == "/" || path == "/index.php") return Path::Index;
    if (path == "/ua" || path == "/ua/") return Path::UserAgent;
    if (path == "/control/dl.php") return Path::UpdateCheck;
    if (path.starts_with("/download/")) return Path::Download;
    if (path == "/healthz") return Path::Health;
    if (path == "/metrics") return Path::Metrics;
    return Path::Other;
}

void ServiceMetrics::countRequest(Path path, int status) {
    const auto known = std::find(kStatuses.begin(), kStatuses.end() - 1, status);
    const auto column = static_cast<std::size_t>(known - kStatuses.begin());
    m_requests[Index(path)][column].fetch_add(1, kRelaxed);
}

void ServiceMetrics::countLogin(LoginOutcome outcome) {
    m_logins[Index(outcome)].fetch_add(1, kRelaxed);
}

void ServiceMetrics::countRefusal(Refusal reason) {
    m_refusals[Index(reason)].fetch_add(1, kRelaxed);
}

void ServiceMetrics::observeStore(StoreOperation operation,
                                  std::chrono::steady_clock::duration took) {
    Latency& latency = m_store[Index(operation)];
    const double seconds = std::chrono::duration<double>(took).count();
    const auto bucket = static_cast<std::size_t>(
        std::lower_bound(kLatencyBounds.begin(), kLatencyBounds.end(), seconds) -
        kLatencyBounds.begin());
    latency.buckets[bucket].fetch_add(1, kRelaxed);
    latency.nanoseconds.fetch_add(static_cast<std::uint64_t>(std::max<std::int64_t>(
                                      0, std::chrono::nanoseconds(took).count())),
                                  kRelaxed);
}

std::string ServiceMetrics::render(int openConnections) const {
    std::string out;
    out.reserve(8192);

    constexpr const char* kRequests = "velquist_service_requests_total";
    Header(out, kRequests, "counter", "Requests answered, by path and answer status.");
    for (std::size_t path = 0; path < m_requests.size(); ++path) {
        for (std::size_t column = 0; column < kStatuses.size(); ++column) {
            const std::uint64_t value = m_requests[path][column].load(kRelaxed);
            // Only the pairs that occurred: most never do, and a series appearing at its first
            // request is what the format expects of a counter with labels.
            if (value == 0) continue;
            const std::string status =
                kStatuses[column] == 0 ? "other" : std::to_string(kStatuses[column]);
            Sample(out, kRequests,
                   std::string("path=\"") + kPathLabels[path] + "\",status=\"" + status + "\"",
                   value);
        }
    }

    constexpr const char* kLogins = "velquist_service_logins_total";
    Header(out, kLogins, "counter", "Login requests, by outcome.");
    for (std::size_t i = 0; i < m_logins.size(); ++i)
        Sample(out, kLogins, std::string("outcome=\"") + kLoginLabels[i] + "\"",
               m_logins[i].load(kRelaxed));

    constexpr const char* kRefusals = "velquist_service_refusals_total";
    Header(out, kRefusals, "counter", "Requests and connections refused, by reason.");
    for (std::size_t i = 0; i < m_refusals.size(); ++i)
        Sample(out, kRefusals, std::string("reason=\"") + kRefusalLabels[i] + "\"",
               m_refusals[i].load(kRelaxed));

    constexpr const char* kOpen = "velquist_service_open_connections";
    Header(out, kOpen, "gauge", "Connections the service holds now.");
    Sample(out, kOpen, "", static_cast<std::uint64_t>(std::max(0, openConnections)));

    constexpr const char* kStore = "velquist_service_store_seconds";
    Header(out, kStore, "histogram", "Time the store took to answer, by operation.");
    for (std::size_t op = 0; op < m_store.size(); ++op) {
        const Latency& latency = m_store[op];
        const std::string label = std::string("operation=\"") + kStoreLabels[op] + "\"";
        // The count is +Inf's bucket as read here, so the two always agree.
        std::uint64_t cumulative = 0;
        for (std::size_t b = 0; b < latency.buckets.size(); ++b) {
            cumulative += latency.buckets[b].load(kRelaxed);
            const std::string bound =
                b < kLatencyBounds.size() ? Number(kLatencyBounds[b], 6) : std::string("+Inf");
            Sample(out, "velquist_service_store_seconds_bucket", label + ",le=\"" + bound + "\"",
                   cumulative);
        }
        out += std::string("velquist_service_store_seconds_sum{") + label + "} " +
               Number(static_cast<double>(latency.nanoseconds.load(kRelaxed)) / 1e9, 12) + "\n";
        Sample(out, "velquist_service_store_seconds_count", label, cumulative);
    }
    return out;
}

}  // namespace velquist::service
