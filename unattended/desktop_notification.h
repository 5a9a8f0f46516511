#pragma once

#include <string>

namespace velquist {

enum class DesktopOutcome {
    Shown,         // the notification service took it
    NotAvailable,  // no session bus, or no notification service on it
    Failed,        // the service was there but the call failed or timed out
};

struct DesktopResult {
    DesktopOutcome outcome = DesktopOutcome::NotAvailable;
    std::string detail;  // why not, for the log and the user
};

// DBUS_SESSION_BUS_ADDRESS, or "" when there is no session bus.
std::string SessionBusAddressFromEnvironment();

// Shows a notification of the application "Velquist" through the freedesktop notification
// service (org.freedesktop.Notifications) on the bus at `busAddress`; "" means there is none.
// Each call has a connection of its own and waits at most a few seconds, so it is safe on a
// worker thread. Plain text in `body` stays plain where the service reads markup.
DesktopResult ShowDesktopNotification(const std::string& busAddress, const std::string& summary,
                                      const std::string& body);

}  // namespace velquist
