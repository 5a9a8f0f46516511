#include "engine/proxy_rotation.h"

#include <algorithm>

#include "core/text.h"
#include "engine/page_markers.h"
#include "net/http_client.h"
#include "records/rank_types.h"

namespace velquist {

ProxyRotation::ProxyRotation(std::vector<std::string> urls, Rests rests) : m_rests(rests) {
    m_proxies.reserve(urls.size());
    for (std::string& url : urls) m_proxies.push_back({std::move(url), {}});
}

void ProxyRotation::setRests(Rests rests) {
    std::lock_guard lock(m_mutex);
    m_rests = rests;
}

std::optional<std::size_t> ProxyRotation::pick(Clock::time_point now) {
    std::lock_guard lock(m_mutex);
    for (std::size_t tried = 0; tried < m_proxies.size(); ++tried) {
        const std::size_t index = m_next;
        m_next = (m_next + 1) % m_proxies.size();
        if (m_proxies[index].restsUntil <= now) return index;
    }
    return std::nullopt;
}

void ProxyRotation::restAfterFailure(std::size_t index, Clock::time_point now) {
    std::lock_guard lock(m_mutex);
    m_proxies[index].restsUntil = std::max(m_proxies[index].restsUntil, now + m_rests.afterFailure);
}

void ProxyRotation::restAfterVerification(std::size_t index, Clock::time_point now) {
    std::lock_guard lock(m_mutex);
    m_proxies[index].restsUntil =
        std::max(m_proxies[index].restsUntil, now + m_rests.afterVerification);
}

bool ProxyRotation::resting(std::size_t index, Clock::time_point now) {
    std::lock_guard lock(m_mutex);
    return m_proxies[index].restsUntil > now;
}

std::optional<std::size_t> ProxyRotation::takeSeatLocked(Clock::time_point now) {
    std::optional<std::size_t> best;
    for (std::size_t i = 0; i < m_proxies.size(); ++i) {
        const Proxy& proxy = m_proxies[i];
        if (proxy.restsUntil > now || proxy.seated >= kSeatsPerProxy) continue;
        if (!best || proxy.seated < m_proxies[*best].seated) best = i;
    }
    if (best) ++m_proxies[*best].seated;
    return best;
}

std::optional<std::size_t> ProxyRotation::takeSeat(Clock::time_point now) {
    std::lock_guard lock(m_mutex);
    return takeSeatLocked(now);
}

void ProxyRotation::leaveSeat(std::size_t index) {
    {
        std::lock_guard lock(m_mutex);
        --m_proxies[index].seated;
    }
    m_seatLeft.notify_all();
}

ProxyRotation::SeatWait ProxyRotation::waitForSeat(std::size_t& index,
                                                   const std::function<bool()>& keepWaiting,
                                                   std::chrono::milliseconds stopCheck) {
    std::unique_lock lock(m_mutex);
    while (true) {
        if (!keepWaiting()) return SeatWait::Stopped;
        const auto now = Clock::now();
        if (const auto seat = takeSeatLocked(now)) {
            index = *seat;
            return SeatWait::Seated;
        }
        // Every working proxy's seats are taken: asleep until one is left, a rest ends, or it
        // is time to look at the stop again.
        auto wakeAt = now + stopCheck;
        bool allResting = true;
        for (const Proxy& proxy : m_proxies) {
            if (proxy.restsUntil <= now)
                allResting = false;
            else
                wakeAt = std::min(wakeAt, proxy.restsUntil);
        }
        // As a fetch through the list does: with every address resting, nothing is sent.
        if (allResting) return SeatWait::AllResting;
        m_seatLeft.wait_until(lock, wakeAt);
    }
}

ProxyRotation::SeatWait ProxySeat::take(const std::function<bool()>& keepWaiting) {
    if (m_index) return ProxyRotation::SeatWait::Seated;
    std::size_t index = 0;
    const auto outcome = m_rotation.waitForSeat(index, keepWaiting);
    if (outcome == ProxyRotation::SeatWait::Seated) m_index = index;
    return outcome;
}

void ProxySeat::leave() {
    if (!m_index) return;
    m_rotation.leaveSeat(*m_index);
    m_index.reset();
}

const char* ProxyProbeStateText(ProxyProbeState state) {
    switch (state) {
        case ProxyProbeState::Working:
            return "可用";
        case ProxyProbeState::Verification:
            return "验证页面";
        case ProxyProbeState::ProxyFailed:
            return "代理无法连接";
        case ProxyProbeState::Untrusted:
            return kCertificateFailureText;
        case ProxyProbeState::FetchFailed:
            break;
    }
    return "请求失败";
}

ProxyProbe ProbeProxy(const std::string& proxyUrl, const SearchEndpoints& endpoints,
                      const std::string& keyword, const std::string& userAgent, long timeoutSeconds,
                      const std::string& caFile) {
    CHttpClient client;
    client.caFile = caFile;
    client.proxy = proxyUrl;
    client.url = endpoints.resultPageUrl(UrlEncodeForm(keyword));
    client.referer = endpoints.firstReferer();
    if (!userAgent.empty()) client.userAgent = userAgent;
    client.connectTimeoutSeconds = timeoutSeconds;
    client.timeoutSeconds = timeoutSeconds;
    std::string body;
    std::string headers;
    const auto started = std::chrono::steady_clock::now();
    const int result = client.Perform(body, headers);
    ProxyProbe probe;
    probe.elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - started);
    if (result != 0) {
        probe.state = CHttpClient::IsCertificateFailure(result) ? ProxyProbeState::Untrusted
                      : client.proxyFailed                      ? ProxyProbeState::ProxyFailed
                                                                : ProxyProbeState::FetchFailed;
        probe.detail = client.failureText(result);
    } else if (body.find(markers::kVerification) != std::string::npos) {
        probe.state = ProxyProbeState::Verification;
    } else if (body.find(markers::kPage) != std::string::npos) {
        probe.state = ProxyProbeState::Working;
    } else {
        probe.detail = "HTTP " + std::to_string(client.responseCode);
    }
    return probe;
}

}  // namespace velquist
