#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>

namespace velquist::service {

// Decides which connections the service holds. One address holds at most its own limit, and all
// together at most the cap. The last quarter of the cap is kept for addresses that hold only a
// few connections, so a crowd of busy addresses, each within its limit, cannot lock a newcomer
// out; and should the cap be reached all the same (many addresses, a few connections each), a
// newcomer takes the oldest waiting connection of the busiest address. A connection whose
// request is being answered is never taken. Thread-safe.
class ConnectionLimits {
  public:
    struct Settings {
        int maxConnections = 512;           // 0: no cap, and so no share kept
        int maxConnectionsPerAddress = 32;  // 0: no limit
    };
    // Above three quarters of the cap, an address holding this many connections gets no more.
    static constexpr int kFewConnections = 4;

    enum class Refusal {
        None,
        AddressFull,  // the address holds its limit
        ServiceBusy,  // the kept share is left to addresses holding fewer connections
        ServiceFull,  // the cap is reached and no connection can be taken for this one
    };
    using Ticket = std::uint64_t;
    struct Admission {
        Ticket ticket = 0;  // 0 when refused
        Refusal refusal = Refusal::None;
        // When a connection was taken to make room: its address. Its `close` has been called.
        std::string closedAddress;
    };

    explicit ConnectionLimits(Settings settings) : m_settings(settings) {}

    // Admits a connection from `address`, or says why not. `close` is kept with the connection
    // and called, outside any lock, if the connection is ever taken to make room for another;
    // from then on it counts no more.
    Admission admit(const std::string& address, std::function<void()> close);
    // Marks the connection as answering a request (not to be taken) or as waiting again. False
    // when it was taken to make room already.
    bool setAnswering(Ticket ticket, bool answering);
    // Frees the connection's place; nothing for a ticket freed or taken already.
    void release(Ticket ticket);

    int open() const;
    int openFrom(const std::string& address) const;

  private:
    struct Connection {
        std::string address;
        bool answering = false;
        std::function<void()> close;
    };
    // The connection to close so that an address holding `held` gets in; end() when none.
    std::map<Ticket, Connection>::iterator victimFor(int held);  // m_mutex held
    void forget(std::map<Ticket, Connection>::iterator it);      // m_mutex held

    const Settings m_settings;
    mutable std::mutex m_mutex;
    std::map<Ticket, Connection> m_connections;  // oldest first; guarded by m_mutex
    std::map<std::string, int> m_openByAddress;  // guarded by m_mutex
    Ticket m_lastTicket = 0;                     // guarded by m_mutex
};

}  // namespace velquist::service
