/*
 * Keeps, per address, the times of its recent takes, oldest first, all under one mutex. take()
 * drops times a window old and refuses when `limit` remain, giveBack() undoes the newest take, and
 * forgetOld() makes room before a new address is added once maxAddresses are tracked.
 */
#include "server/address_rate_limit.h"

#include <algorithm>
#include <utility>

namespace velquist::service {

AddressRateLimit::AddressRateLimit(Settings settings, std::function<Clock::time_point()> now)
    : m_settings(settings), m_now(std::move(now)) {}

bool AddressRateLimit::take(const std::string& address) {
    if (m_settings.limit <= 0) return true;
    const std::lock_guard lock(m_mutex);
    const Clock::time_point now = m_now();
    auto it = m_taken.find(address);
    if (it == m_taken.end()) {
        if (m_taken.size() >= m_settings.maxAddresses) forgetOld(now);
        it = m_taken.emplace(address, std::deque<Clock::time_point>{}).first;
    }
    auto& times = it->second;
    while (!times.empty() && now - times.front() >= m_settings.window) times.pop_front();
    if (static_cast<int>(times.size()) >= m_settings.limit) return false;
    times.push_back(now);
    return true;
}

void AddressRateLimit::giveBack(const std::string& address) {
    if (m_settings.limit <= 0) return;
    const std::lock_guard lock(m_mutex);
    const auto it = m_taken.find(address);
    if (it == m_taken.end() || it->second.empty()) return;
    it->second.pop_back();
    if (it->second.empty()) m_taken.erase(it);
}

void AddressRateLimit::forgetOld(Clock::time_point now) {
    std::erase_if(m_taken, [&](const auto& item) {
        return item.second.empty() || now - item.second.back() >= m_settings.window;
    });
    // Every entry left here is non-empty, so back() is valid; the address whose newest take is
    // oldest goes first.
    while (m_taken.size() >= m_settings.maxAddresses) {
        const auto quietest = std::min_element(
            m_taken.begin(), m_taken.end(),
            [](const auto& a, const auto& b) { return a.second.back() < b.second.back(); });
        m_taken.erase(quietest);
    }
}

}  // namespace velquist::service
