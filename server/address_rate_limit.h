#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>

namespace velquist::service {

// Allows each address so many of something within a window of time.
class AddressAllowance {
  public:
    virtual ~AddressAllowance() = default;
    // Takes one of the address's allowance; false when the window's allowance is used up. Taking
    // before doing keeps requests at the same moment from passing the limit together.
    virtual bool take(const std::string& address) = 0;
    // Returns what take() took, for an attempt that came to nothing.
    virtual void giveBack(const std::string& address) = 0;
};

// Allows each address so many of something (registrations) within a sliding window of time.
// What an address did is remembered for one window; the counts live in this process and start
// empty (PostgresStore counts them in its database instead). Thread-safe.
class AddressRateLimit final : public AddressAllowance {
  public:
    using Clock = std::chrono::steady_clock;

    struct Settings {
        int limit = 10;  // 0: no limit
        std::chrono::seconds window{3600};
        // Addresses tracked at most; the longest quiet ones go first.
        std::size_t maxAddresses = 10000;
    };

    explicit AddressRateLimit(Settings settings,
                              std::function<Clock::time_point()> now = Clock::now);

    bool take(const std::string& address) override;
    void giveBack(const std::string& address) override;

    int limit() const { return m_settings.limit; }

  private:
    void forgetOld(Clock::time_point now);  // m_mutex held

    const Settings m_settings;
    const std::function<Clock::time_point()> m_now;
    std::mutex m_mutex;
    std::map<std::string, std::deque<Clock::time_point>> m_taken;  // guarded by m_mutex
};

}  // namespace velquist::service
