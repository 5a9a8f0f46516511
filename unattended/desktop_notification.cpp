/*
 * Sends one desktop notification over D-Bus through sd-bus. ShowDesktopNotification opens a
 * private client connection to the given address, asks the notification service for its
 * capabilities to learn whether the body must be markup-escaped, then calls Notify and maps the
 * result to Shown, NotAvailable or Failed. The connection, the messages and the error are held by
 * small owning wrappers, so every early return releases them. Errors meaning that nobody answers
 * the service name count as NotAvailable, not Failed.
 */
#include "unattended/desktop_notification.h"

#include <systemd/sd-bus.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "core/text.h"

namespace velquist {

namespace {

constexpr const char* kService = "org.freedesktop.Notifications";
constexpr const char* kPath = "/org/freedesktop/Notifications";
constexpr const char* kInterface = "org.freedesktop.Notifications";
// Five seconds in microseconds, applied to each of the two calls (GetCapabilities and Notify), so
// one notification can wait about ten seconds in those calls.
constexpr std::uint64_t kCallTimeoutUsec = 5'000'000;

struct BusCloser {
    // flush_close_unref sends any still-queued outgoing messages before closing, so tearing down
    // the bus does not drop them.
    void operator()(sd_bus* bus) const noexcept { sd_bus_flush_close_unref(bus); }
};
using Bus = std::unique_ptr<sd_bus, BusCloser>;

struct MessageUnref {
    void operator()(sd_bus_message* message) const noexcept { sd_bus_message_unref(message); }
};
using Message = std::unique_ptr<sd_bus_message, MessageUnref>;

// Owns one sd_bus_error and frees it on destruction; copying is deleted because two copies would
// free the same name and message twice.
class BusError {
  public:
    BusError() = default;
    ~BusError() { sd_bus_error_free(&m_error); }
    BusError(const BusError&) = delete;
    BusError& operator=(const BusError&) = delete;

    sd_bus_error* get() { return &m_error; }
    bool is(const char* name) const { return sd_bus_error_has_name(&m_error, name); }
    // Prefers the service's own message, then the error name, then the errno text; sd-bus returns
    // negative codes, so -ETIMEDOUT and ETIMEDOUT both give the timeout text.
    std::string text(int code) const {
        if (m_error.message) return m_error.message;
        if (m_error.name) return m_error.name;
        return std::strerror(code < 0 ? -code : code);
    }

  private:
    sd_bus_error m_error = SD_BUS_ERROR_NULL;
};

// Whether the service reads markup in bodies; a service that cannot say is taken as plain.
bool ReadsBodyMarkup(sd_bus* bus) {
    // Every failure below (building the call, the call itself, reading the reply) returns false,
    // so the body is then sent unescaped as plain text.
    sd_bus_message* rawCall = nullptr;
    if (sd_bus_message_new_method_call(bus, &rawCall, kService, kPath, kInterface,
                                       "GetCapabilities") < 0)
        return false;
    Message call(rawCall);
    sd_bus_message* rawReply = nullptr;
    BusError error;
    if (sd_bus_call(bus, call.get(), kCallTimeoutUsec, error.get(), &rawReply) < 0) return false;
    Message reply(rawReply);
    char** capabilities = nullptr;
    // The string array and each string in it belong to the caller; the loop does not stop at a
    // match, so every string is freed before the array.
    if (sd_bus_message_read_strv(reply.get(), &capabilities) < 0) return false;
    bool markup = false;
    for (char** c = capabilities; c && *c; ++c) {
        markup = markup || std::strcmp(*c, "body-markup") == 0;
        std::free(*c);
    }
    std::free(capabilities);
    return markup;
}

// These four names mean no service, no owner of the name, or no such object or interface, which is
// reported as "no notification service" rather than as a refusal.
bool MeansNoService(const BusError& error) {
    return error.is(SD_BUS_ERROR_SERVICE_UNKNOWN) || error.is(SD_BUS_ERROR_NAME_HAS_NO_OWNER) ||
           error.is(SD_BUS_ERROR_UNKNOWN_OBJECT) || error.is(SD_BUS_ERROR_UNKNOWN_INTERFACE);
}

}  // namespace

std::string SessionBusAddressFromEnvironment() {
    const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    return address ? std::string(address) : std::string();
}

DesktopResult ShowDesktopNotification(const std::string& busAddress, const std::string& summary,
                                      const std::string& body) {
    // An empty address never touches sd-bus: there is no bus to reach, which is NotAvailable
    // rather than Failed.
    if (busAddress.empty()) return {DesktopOutcome::NotAvailable, "no session bus"};
    sd_bus* rawBus = nullptr;
    int r = sd_bus_new(&rawBus);
    if (r < 0) return {DesktopOutcome::Failed, std::strerror(-r)};
    Bus bus(rawBus);
    // r keeps the code of whichever step failed first; any failure in address, client mode (the
    // bus Hello handshake) or start means the bus is unreachable.
    if ((r = sd_bus_set_address(bus.get(), busAddress.c_str())) < 0 ||
        (r = sd_bus_set_bus_client(bus.get(), 1)) < 0 || (r = sd_bus_start(bus.get())) < 0)
        return {DesktopOutcome::NotAvailable,
                std::string("the session bus cannot be reached: ") + std::strerror(-r)};

    const std::string shownBody = ReadsBodyMarkup(bus.get())
                                      ? EscapeMarkup(body)
                                      : body;  // "<" and "&" of a keyword stay text
    sd_bus_message* rawCall = nullptr;
    if ((r = sd_bus_message_new_method_call(bus.get(), &rawCall, kService, kPath, kInterface,
                                            "Notify")) < 0)
        return {DesktopOutcome::Failed, std::strerror(-r)};
    // In the append below, 0 is the empty actions array, 1 is the single hints entry (urgency, a
    // byte of value 1) and -1 leaves the expiry to the service.
    Message call(rawCall);
    // app_name, replaces_id, app_icon, summary, body, actions, hints (urgency: normal), timeout.
    r = sd_bus_message_append(call.get(), "susssasa{sv}i", "Velquist", 0u, "", summary.c_str(),
                              shownBody.c_str(), 0, 1, "urgency", "y", 1, -1);
    if (r < 0) return {DesktopOutcome::Failed, std::strerror(-r)};
    sd_bus_message* rawReply = nullptr;
    BusError error;
    r = sd_bus_call(bus.get(), call.get(), kCallTimeoutUsec, error.get(), &rawReply);
    // Wrapped before r is checked so the reply is released on the success path; on failure
    // rawReply stays null and the empty pointer frees nothing.
    Message reply(rawReply);
    if (r < 0) {
        if (MeansNoService(error))
            return {DesktopOutcome::NotAvailable, "no notification service on the session bus"};
        return {DesktopOutcome::Failed, "the notification service refused: " + error.text(r)};
    }
    return {DesktopOutcome::Shown, {}};
}

}  // namespace velquist
