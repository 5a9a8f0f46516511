#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace velquist::service {

// The service's counters, written by its threads on every request and read as Prometheus's text
// exposition format (version 0.0.4). Every label takes its value from a fixed list, so no client
// can make the answer grow: an unknown path counts as "other", a status the service never gives
// as "other". Counting is a relaxed atomic add; rendering reads each counter once, so a scrape
// during traffic sees each counter at some moment, not all at one. Thread-safe.
class ServiceMetrics {
  public:
    // The paths requests are counted by.
    enum class Path {
        ClientLogin,
        Index,
        UserAgent,
        UpdateCheck,
        Download,  // every package file counts here
        Health,
        Metrics,
        Other,
        Count_
    };
    enum class LoginOutcome {
        Accepted,
        Refused,    // not a login, or a wrong name or signature
        Throttled,  // the address failed too often and waits
        Replayed,   // the time hash was used before
        Failed,     // the store could not note the time hash
        Count_
    };
    // Why a request or connection was refused.
    enum class Refusal {
        ConnectionAddressFull,
        ConnectionServiceBusy,
        ConnectionServiceFull,
        ConnectionTaken,  // a waiting connection closed to make room for an address holding fewer
        RequestCutOff,    // not whole within the request deadline
        BodyTooLarge,
        MalformedRequest,
        ForwardedAddress,  // a trusted proxy sent no usable client address
        HandlerFailed,
        LoginThrottled,
        LoginRefused,
        LoginReplayed,
        FeedbackRefused,
        FeedbackReplayed,
        FeedbackOverLimit,
        RegistrationOverLimit,
        ReportRefused,
        UnknownAct,
        StoreFailed,
        MetricsNotAllowed,
        Count_
    };
    enum class StoreOperation {
        AccountRead,
        TimeHashClaim,
        FeedbackCount,
        FeedbackWrite,
        UsageWrite,
        HealthCheck,
        Count_
    };

    // The path label of a request's (decoded) path.
    static Path PathOf(std::string_view path);

    void countRequest(Path path, int status);
    void countLogin(LoginOutcome outcome);
    void countRefusal(Refusal reason);
    void observeStore(StoreOperation operation, std::chrono::steady_clock::duration took);

    // Every counter in the text format, with `openConnections` as the gauge of connections held.
    std::string render(int openConnections) const;

    // The statuses requests are counted by; any other counts as "other".
    static constexpr std::array<int, 9> kStatuses = {200, 400, 403, 404, 413, 429, 500, 503, 0};
    // Upper bounds of the store latency buckets, in seconds; +Inf follows.
    static constexpr std::array<double, 12> kLatencyBounds = {
        0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1.0, 2.5};

  private:
    using Counter = std::atomic<std::uint64_t>;
    struct Latency {
        std::array<Counter, kLatencyBounds.size() + 1> buckets{};  // not cumulative; last: +Inf
        Counter nanoseconds{0};
    };

    std::array<std::array<Counter, kStatuses.size()>, static_cast<std::size_t>(Path::Count_)>
        m_requests{};
    std::array<Counter, static_cast<std::size_t>(LoginOutcome::Count_)> m_logins{};
    std::array<Counter, static_cast<std::size_t>(Refusal::Count_)> m_refusals{};
    std::array<Latency, static_cast<std::size_t>(StoreOperation::Count_)> m_store{};
};

}  // namespace velquist::service
