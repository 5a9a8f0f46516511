#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "engine/search_endpoints.h"

namespace velquist {

// The proxies of one run, shared by its workers. A run's worker takes a seat at one proxy and
// sends every request of its keywords through it, so each proxy carries what a direct run
// carries from one address: at most kSeatsPerProxy workers, each pausing between its keywords
// and its pages as a direct run's worker does. Without a seat (a single fetch), each request
// takes the next proxy in turn that is not resting. A proxy that fails is rested for a while;
// one the engine answered with its verification page is rested longer, since that address is
// the one being throttled. Its seated workers leave it for the rest; a rest is longer than a
// worker's pause between keywords, so whoever sits down there after it still finds that
// address paced.
struct ProxyRests {
    std::chrono::milliseconds afterFailure = std::chrono::seconds(60);
    std::chrono::milliseconds afterVerification = std::chrono::minutes(10);
};

class ProxyRotation {
  public:
    using Clock = std::chrono::steady_clock;
    using Rests = ProxyRests;
    // The workers one address carries at once: as many as a direct run has.
    static constexpr int kSeatsPerProxy = 5;

    explicit ProxyRotation(std::vector<std::string> urls, Rests rests = Rests());

    bool empty() const { return m_proxies.empty(); }
    std::size_t size() const { return m_proxies.size(); }
    const std::string& url(std::size_t index) const { return m_proxies[index].url; }
    void setRests(Rests rests);

    // The next proxy that is not resting, or nullopt when every one rests.
    std::optional<std::size_t> pick(Clock::time_point now = Clock::now());
    void restAfterFailure(std::size_t index, Clock::time_point now = Clock::now());
    void restAfterVerification(std::size_t index, Clock::time_point now = Clock::now());
    bool resting(std::size_t index, Clock::time_point now = Clock::now());

    // A free seat at the proxy with the fewest seated workers among those not resting (the
    // first in the list on a tie), or nullopt when none has one. leaveSeat gives it back.
    std::optional<std::size_t> takeSeat(Clock::time_point now = Clock::now());
    void leaveSeat(std::size_t index);

    enum class SeatWait { Seated, AllResting, Stopped };
    // Waits for a seat while `keepWaiting` says so: asleep until a seat is left or a rest ends,
    // looking at `keepWaiting` at least every stopCheck. Gives up when every proxy rests.
    SeatWait waitForSeat(std::size_t& index, const std::function<bool()>& keepWaiting,
                         std::chrono::milliseconds stopCheck = std::chrono::milliseconds(50));

  private:
    struct Proxy {
        std::string url;
        Clock::time_point restsUntil{};
        int seated = 0;
    };
    std::optional<std::size_t> takeSeatLocked(Clock::time_point now);  // m_mutex held

    std::condition_variable m_seatLeft;
    std::mutex m_mutex;
    Rests m_rests;                 // guarded by m_mutex
    std::vector<Proxy> m_proxies;  // the rest times are guarded by m_mutex
    std::size_t m_next = 0;        // guarded by m_mutex
};

// A worker's seat at one proxy of a run, given back when it is left or destroyed.
class ProxySeat {
  public:
    explicit ProxySeat(ProxyRotation& rotation) : m_rotation(rotation) {}
    ~ProxySeat() { leave(); }
    ProxySeat(const ProxySeat&) = delete;
    ProxySeat& operator=(const ProxySeat&) = delete;

    bool held() const { return m_index.has_value(); }
    std::size_t index() const { return *m_index; }
    // Sits down (waiting as ProxyRotation::waitForSeat) unless already seated.
    ProxyRotation::SeatWait take(const std::function<bool()>& keepWaiting);
    void leave();

  private:
    ProxyRotation& m_rotation;
    std::optional<std::size_t> m_index;
};

// How one proxy did on a test fetch of a result page.
enum class ProxyProbeState {
    Working,       // a result page came back
    Verification,  // the engine answered with its verification page
    ProxyFailed,   // the proxy could not be reached or did not open the tunnel
    FetchFailed,   // the request failed behind the proxy, or the page was not a result page
    Untrusted,     // the engine's certificate did not check out through it: it may be reading
};

struct ProxyProbe {
    ProxyProbeState state = ProxyProbeState::FetchFailed;
    std::chrono::milliseconds elapsed{0};
    std::string detail;  // libcurl's words for a failed request, the status of a wrong page
};

// A proxy test asks for this keyword's page unless told another, and waits at most this long
// even when the usual limit is longer: a person is waiting for the answer.
inline constexpr const char* kProxyProbeKeyword = "天气";
inline constexpr int kProxyProbeTimeoutSeconds = 20;

// "可用", "验证页面", "代理无法连接", "请求失败".
const char* ProxyProbeStateText(ProxyProbeState state);

// Fetches one result page for `keyword` through `proxyUrl`, once, without retries.
ProxyProbe ProbeProxy(const std::string& proxyUrl, const SearchEndpoints& endpoints,
                      const std::string& keyword, const std::string& userAgent, long timeoutSeconds,
                      const std::string& caFile);

}  // namespace velquist
