/*
 * Tracks admitted connections by ticket and keeps a per-address count beside them, both under one
 * mutex and changed together only in admit() and forget(). admit() checks the address limit, then
 * the kept quarter, then the cap, and makes room by taking a waiting connection when it can.
 * setAnswering() shields a connection from being taken, and release() frees its place.
 */
#include "server/connection_limits.h"

#include <utility>

namespace velquist::service {

ConnectionLimits::Admission ConnectionLimits::admit(const std::string& address,
                                                    std::function<void()> close) {
    Admission admission;
    std::function<void()> closeVictim;
    {
        const std::lock_guard lock(m_mutex);
        const auto found = m_openByAddress.find(address);
        const int held = found == m_openByAddress.end() ? 0 : found->second;
        const int open = static_cast<int>(m_connections.size());
        const int cap = m_settings.maxConnections;
        const int perAddress = m_settings.maxConnectionsPerAddress;
        if (perAddress > 0 && held >= perAddress) {
            admission.refusal = Refusal::AddressFull;
            return admission;
        }
        // With a cap of 512, cap - cap / 4 is 384: once 384 are open, an address already holding 4
        // is refused, leaving the last 128 places to addresses holding fewer.
        if (cap > 0 && open >= cap - cap / 4 && held >= kFewConnections) {
            admission.refusal = Refusal::ServiceBusy;
            return admission;
        }
        if (cap > 0 && open >= cap) {
            const auto victim = victimFor(held);
            if (victim == m_connections.end()) {
                admission.refusal = Refusal::ServiceFull;
                return admission;
            }
            admission.closedAddress = victim->second.address;
            closeVictim = std::move(victim->second.close);
            // The victim is forgotten before its close runs, so its later release() finds no
            // ticket and does nothing.
            forget(victim);
        }
        // Pre-incrementing means 0, the refusal value, is never issued, and rising tickets keep
        // m_connections in admission order.
        admission.ticket = ++m_lastTicket;
        m_connections.emplace(admission.ticket, Connection{address, false, std::move(close)});
        ++m_openByAddress[address];
    }
    // Called after the lock is dropped, so a close that calls back into release() or
    // setAnswering() does not lock m_mutex a second time.
    if (closeVictim) closeVictim();
    return admission;
}

std::map<ConnectionLimits::Ticket, ConnectionLimits::Connection>::iterator
ConnectionLimits::victimFor(int held) {
    auto victim = m_connections.end();
    int victimHeld = held + 1;  // taking from an address holding one more would only swap them
    for (auto it = m_connections.begin(); it != m_connections.end(); ++it) {
        if (it->second.answering) continue;
        const int count = m_openByAddress.at(it->second.address);
        // Strictly more, so that of the busiest address's waiting connections the oldest goes.
        if (count > victimHeld) {
            victim = it;
            victimHeld = count;
        }
    }
    return victim;
}

void ConnectionLimits::forget(std::map<Ticket, Connection>::iterator it) {
    const auto count = m_openByAddress.find(it->second.address);
    // Erasing counts that reach zero makes openFrom() return 0 and keeps the map to addresses
    // still holding connections.
    if (count != m_openByAddress.end() && --count->second <= 0) m_openByAddress.erase(count);
    m_connections.erase(it);
}

bool ConnectionLimits::setAnswering(Ticket ticket, bool answering) {
    const std::lock_guard lock(m_mutex);
    const auto it = m_connections.find(ticket);
    if (it == m_connections.end()) return false;
    it->second.answering = answering;
    return true;
}

void ConnectionLimits::release(Ticket ticket) {
    const std::lock_guard lock(m_mutex);
    const auto it = m_connections.find(ticket);
    if (it != m_connections.end()) forget(it);
}

int ConnectionLimits::open() const {
    const std::lock_guard lock(m_mutex);
    return static_cast<int>(m_connections.size());
}

int ConnectionLimits::openFrom(const std::string& address) const {
    const std::lock_guard lock(m_mutex);
    const auto it = m_openByAddress.find(address);
    return it == m_openByAddress.end() ? 0 : it->second;
}

}  // namespace velquist::service
