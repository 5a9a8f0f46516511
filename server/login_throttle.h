#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <string>

namespace velquist::service {

// Decides whether an address may try a login, and hears how its tries went.
class LoginGate {
  public:
    virtual ~LoginGate() = default;
    // False while `address` has to wait.
    virtual bool mayTry(const std::string& address) = 0;
    virtual void recordFailure(const std::string& address) = 0;
    virtual void recordSuccess(const std::string& address) = 0;
};

// Slows down guessing: after a few failed logins from one address, each further attempt from it
// has to wait, twice as long after every failure up to a limit, and attempts made during the
// wait are refused unchecked. A success or a quiet spell forgets the address. The counts live in
// this process; PostgresStore keeps them in its database instead. Thread-safe.
class LoginThrottle final : public LoginGate {
  public:
    using Clock = std::chrono::steady_clock;

    struct Settings {
        int freeFailures = 5;
        std::chrono::milliseconds firstDelay{1000};
        std::chrono::milliseconds maxDelay{60000};
        std::chrono::milliseconds forgetAfter{15 * 60 * 1000};
        // Addresses tracked at most; the longest quiet ones go first.
        std::size_t maxAddresses = 10000;
    };

    explicit LoginThrottle(Settings settings, std::function<Clock::time_point()> now = Clock::now);

    bool mayTry(const std::string& address) override;
    void recordFailure(const std::string& address) override;
    void recordSuccess(const std::string& address) override;

    // How long an address waits after `failures` failures in a row.
    static std::chrono::milliseconds DelayAfter(const Settings& settings, int failures);

  private:
    struct Entry {
        int failures = 0;
        Clock::time_point lastFailure;
    };
    void forgetOld(Clock::time_point now);  // m_mutex held

    const Settings m_settings;
    const std::function<Clock::time_point()> m_now;
    std::mutex m_mutex;
    std::map<std::string, Entry> m_entries;  // guarded by m_mutex
};

}  // namespace velquist::service
