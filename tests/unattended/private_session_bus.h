/*
 * Starts a D-Bus daemon of the test's own and serves a notification service on it, so desktop
 * notifications can be caught. PrivateSessionBus forks and execs the daemon, reads the bus address
 * it prints through a pipe, and kills and reaps it in its destructor. RecordingNotificationServer
 * connects to that address as a bus client, registers Notify and GetCapabilities through a static
 * vtable whose user data is the server object, claims the well-known name, and then dispatches
 * calls on its own thread. Notify stores each call under a mutex that received reads. The bus must
 * start before its address is handed to the server's start.
 */
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace velquist::testing {

// A dbus-daemon of the test's own (--session --nofork), ended with the fixture, or with the
// test program should that die first.
class PrivateSessionBus {
  public:
    // Only this fixed path is used; no PATH lookup is done.
    static bool DaemonInstalled() { return ::access("/usr/bin/dbus-daemon", X_OK) == 0; }

    PrivateSessionBus() = default;
    // SIGTERM and then a blocking waitpid, so no zombie is left; m_pid stays -1 when start never
    // forked.
    ~PrivateSessionBus() {
        if (m_pid > 0) {
            ::kill(m_pid, SIGTERM);
            ::waitpid(m_pid, nullptr, 0);
        }
    }
    PrivateSessionBus(const PrivateSessionBus&) = delete;
    PrivateSessionBus& operator=(const PrivateSessionBus&) = delete;

    // Starts the daemon and reads the address it prints; false when it did not come up in 10 s.
    bool start() {
        int pipeFds[2];
        // O_CLOEXEC keeps both pipe ends out of the daemon; only the copy made at descriptor 3
        // survives exec.
        if (::pipe2(pipeFds, O_CLOEXEC) != 0) return false;
        // The daemon writes its address to descriptor 3, which the child points at the pipe's
        // write end.
        std::string printArg = "--print-address=3";
        // Built before fork, so the child needs no allocation before exec.
        std::vector<char*> argv = {const_cast<char*>("/usr/bin/dbus-daemon"),
                                   const_cast<char*>("--session"), const_cast<char*>("--nofork"),
                                   printArg.data(), nullptr};
        m_pid = ::fork();
        // The child ties its life to the parent, puts the pipe at descriptor 3, sends stdout and
        // stderr to /dev/null, then execs; exit code 127 marks an exec that failed.
        if (m_pid == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGTERM);
            ::dup2(pipeFds[1], 3);  // dup2 clears close-on-exec on the copy
            const int null = ::open("/dev/null", O_RDWR);
            ::dup2(null, 1);
            ::dup2(null, 2);
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
        ::close(pipeFds[1]);
        if (m_pid < 0) {
            ::close(pipeFds[0]);
            return false;
        }
        // The parent has closed its write end, so a daemon that exits makes read return 0 instead
        // of the wait running to the limit.
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        std::string text;
        // Reads until a newline arrives or 10 s pass; only the first line is taken as the address.
        while (text.find('\n') == std::string::npos && std::chrono::steady_clock::now() < limit) {
            pollfd p{pipeFds[0], POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0) continue;
            char chunk[512];
            const ssize_t n = ::read(pipeFds[0], chunk, sizeof chunk);
            // 0 means every writer closed, that is, the daemon ended before printing.
            if (n <= 0) break;
            text.append(chunk, static_cast<std::size_t>(n));
        }
        ::close(pipeFds[0]);
        const auto eol = text.find('\n');
        // m_pid stays set on failure, so the destructor still ends a daemon that started but
        // printed nothing.
        if (eol == std::string::npos) return false;
        m_address = text.substr(0, eol);
        return true;
    }

    const std::string& address() const { return m_address; }

  private:
    pid_t m_pid = -1;
    std::string m_address;
};

// Fields in the order of Notify's arguments; the hints dictionary is not kept.
struct ReceivedNotification {
    std::string appName;
    std::uint32_t replacesId = 0;
    std::string icon;
    std::string summary;
    std::string body;
    std::vector<std::string> actions;
    std::int32_t timeout = 0;
};

// org.freedesktop.Notifications at /org/freedesktop/Notifications on a bus, keeping every
// Notify call; served on a thread of its own until destroyed or `lifetimeSeconds` pass.
class RecordingNotificationServer {
  public:
    RecordingNotificationServer() = default;
    // The thread is joined before the slot and bus are released, since it calls sd_bus_process on
    // m_bus.
    ~RecordingNotificationServer() {
        m_stop = true;
        if (m_thread.joinable()) m_thread.join();
        sd_bus_slot_unref(m_slot);
        sd_bus_flush_close_unref(m_bus);
    }
    RecordingNotificationServer(const RecordingNotificationServer&) = delete;
    RecordingNotificationServer& operator=(const RecordingNotificationServer&) = delete;

    // True once the name is owned; `markup` is what GetCapabilities says of "body-markup".
    bool start(const std::string& address, bool markup, int lifetimeSeconds = 30) {
        m_markup = markup;
        // A failure at any step returns false with what was made so far left for the destructor to
        // release.
        if (sd_bus_new(&m_bus) < 0 || sd_bus_set_address(m_bus, address.c_str()) < 0 ||
            sd_bus_set_bus_client(m_bus, 1) < 0 || sd_bus_start(m_bus) < 0)
            return false;
        if (sd_bus_add_object_vtable(m_bus, &m_slot, "/org/freedesktop/Notifications",
                                     "org.freedesktop.Notifications", kVtable, this) < 0)
            return false;
        if (sd_bus_request_name(m_bus, "org.freedesktop.Notifications", 0) < 0) return false;
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(lifetimeSeconds);
        m_thread = std::thread([this, limit] {
            while (!m_stop && std::chrono::steady_clock::now() < limit) {
                const int r = sd_bus_process(m_bus, nullptr);
                if (r < 0) break;
                // sd_bus_process returns 0 when nothing was pending; the wait then lasts at most
                // 50 ms (the argument is in microseconds), so m_stop and the limit are rechecked.
                if (r == 0) sd_bus_wait(m_bus, 50'000);
            }
        });
        return true;
    }

    std::vector<ReceivedNotification> received() const {
        std::lock_guard lock(m_mutex);
        return m_received;
    }

  private:
    // Arguments are read in signature order and the hints dictionary is skipped. Any read failure
    // is returned as the call's error and nothing is stored.
    static int Notify(sd_bus_message* m, void* user, sd_bus_error*) {
        auto* self = static_cast<RecordingNotificationServer*>(user);
        ReceivedNotification n;
        const char *app = nullptr, *icon = nullptr, *summary = nullptr, *body = nullptr;
        int r = sd_bus_message_read(m, "susss", &app, &n.replacesId, &icon, &summary, &body);
        if (r < 0) return r;
        n.appName = app;
        n.icon = icon;
        n.summary = summary;
        n.body = body;
        char** actions = nullptr;
        if ((r = sd_bus_message_read_strv(m, &actions)) < 0) return r;
        // Each action string and then the array itself are freed once copied.
        for (char** a = actions; a && *a; ++a) {
            n.actions.push_back(*a);
            std::free(*a);
        }
        std::free(actions);
        if ((r = sd_bus_message_skip(m, "a{sv}")) < 0) return r;
        if ((r = sd_bus_message_read(m, "i", &n.timeout)) < 0) return r;
        {
            std::lock_guard lock(self->m_mutex);
            self->m_received.push_back(n);
        }
        // Every call gets id 7, whatever replacesId asked for.
        return sd_bus_reply_method_return(m, "u", static_cast<std::uint32_t>(7));
    }

    static int Capabilities(sd_bus_message* m, void* user, sd_bus_error*) {
        auto* self = static_cast<RecordingNotificationServer*>(user);
        // The count before the strings tells the "as" reply how many follow.
        if (self->m_markup) return sd_bus_reply_method_return(m, "as", 2, "body", "body-markup");
        return sd_bus_reply_method_return(m, "as", 1, "body");
    }

    static constexpr sd_bus_vtable kVtable[] = {
        SD_BUS_VTABLE_START(0),
        SD_BUS_METHOD("Notify", "susssasa{sv}i", "u", &RecordingNotificationServer::Notify,
                      SD_BUS_VTABLE_UNPRIVILEGED),
        SD_BUS_METHOD("GetCapabilities", "", "as", &RecordingNotificationServer::Capabilities,
                      SD_BUS_VTABLE_UNPRIVILEGED),
        SD_BUS_VTABLE_END};

    sd_bus* m_bus = nullptr;
    sd_bus_slot* m_slot = nullptr;
    bool m_markup = false;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
    mutable std::mutex m_mutex;
    std::vector<ReceivedNotification> m_received;
};

}  // namespace velquist::testing
