/*
 * Keeps, for each address, a count of failed logins and the time of the last one, in a map guarded
 * by one mutex. mayTry compares the time since that failure with DelayAfter's doubling delay,
 * recordFailure counts a failure and recordSuccess drops the address. Stale entries are dropped
 * when they are looked at, and forgetOld makes room when the map is full. The clock comes from
 * `now`, so time can be driven from outside.
 */
#include "server/login_throttle.h"

#include <algorithm>

namespace velquist::service {

LoginThrottle::LoginThrottle(Settings settings, std::function<Clock::time_point()> now)
    : m_settings(settings), m_now(std::move(now)) {}

// With the defaults (5 free, 1000 ms first, 60000 ms cap): 4 failures give 0, 5 give 1000 ms, 7
// give 4000 ms, 12 give 128000 ms cut to 60000; the loop stops at the cap, so a large count cannot
// overflow the delay.
std::chrono::milliseconds LoginThrottle::DelayAfter(const Settings& settings, int failures) {
    const int over = failures - settings.freeFailures;
    if (over < 0) return std::chrono::milliseconds(0);
    std::chrono::milliseconds delay = settings.firstDelay;
    for (int i = 0; i < over && delay < settings.maxDelay; ++i) delay *= 2;
    return std::min(delay, settings.maxDelay);
}

bool LoginThrottle::mayTry(const std::string& address) {
    const std::lock_guard lock(m_mutex);
    const auto it = m_entries.find(address);
    if (it == m_entries.end()) return true;
    const Clock::time_point now = m_now();
    // A stale entry is erased here, so a quiet spell forgets the address even when no new failure
    // arrives.
    if (now - it->second.lastFailure >= m_settings.forgetAfter) {
        m_entries.erase(it);
        return true;
    }
    return now - it->second.lastFailure >= DelayAfter(m_settings, it->second.failures);
}

void LoginThrottle::recordFailure(const std::string& address) {
    const std::lock_guard lock(m_mutex);
    const Clock::time_point now = m_now();
    auto it = m_entries.find(address);
    if (it == m_entries.end()) {
        if (m_entries.size() >= m_settings.maxAddresses) forgetOld(now);
        it = m_entries.emplace(address, Entry{}).first;
    } else if (now - it->second.lastFailure >= m_settings.forgetAfter) {
        it->second.failures = 0;
    }
    ++it->second.failures;
    it->second.lastFailure = now;
}

void LoginThrottle::recordSuccess(const std::string& address) {
    const std::lock_guard lock(m_mutex);
    m_entries.erase(address);
}

void LoginThrottle::forgetOld(Clock::time_point now) {
    std::erase_if(m_entries, [&](const auto& item) {
        return now - item.second.lastFailure >= m_settings.forgetAfter;
    });
    // Once stale entries are gone, the least recently failing addresses are dropped until one more
    // fits, so the map never grows past maxAddresses.
    while (m_entries.size() >= m_settings.maxAddresses) {
        const auto oldest =
            std::min_element(m_entries.begin(), m_entries.end(), [](const auto& a, const auto& b) {
                return a.second.lastFailure < b.second.lastFailure;
            });
        m_entries.erase(oldest);
    }
}

}  // namespace velquist::service
