#include "tools/connect_proxy/connect_proxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace velquist::standin {

namespace {

// Each poll waits at most this long, which bounds how late a loop notices stopping or a deadline.
constexpr int kPollMs = 100;
// The size is checked before each read of up to 1024 bytes, so a kept head can reach about 9216
// bytes before it is dropped.
constexpr std::size_t kMaxRequestHead = 8192;
constexpr auto kHeadDeadline = std::chrono::seconds(5);
constexpr auto kIdleLimit = std::chrono::seconds(30);

// Sole owner of a descriptor: the destructor closes it, and a move hands it over and leaves -1
// behind. The user-declared move deletes copying.
class Socket {
  public:
    explicit Socket(int fd = -1) : m_fd(fd) {}
    ~Socket() {
        if (m_fd >= 0) ::close(m_fd);
    }
    Socket(Socket&& other) noexcept : m_fd(other.m_fd) { other.m_fd = -1; }
    Socket& operator=(Socket&& other) noexcept {
        if (this != &other) {
            if (m_fd >= 0) ::close(m_fd);
            m_fd = other.m_fd;
            other.m_fd = -1;
        }
        return *this;
    }
    int get() const { return m_fd; }
    explicit operator bool() const { return m_fd >= 0; }

  private:
    int m_fd;
};

// Loops because send may write only part of the data. MSG_NOSIGNAL makes a write to a closed peer
// fail instead of raising SIGPIPE.
bool SendAll(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t sent = ::send(fd, data, size, MSG_NOSIGNAL);
        if (sent <= 0) return false;
        data += sent;
        size -= static_cast<std::size_t>(sent);
    }
    return true;
}

bool SendText(int fd, const std::string& text) { return SendAll(fd, text.data(), text.size()); }

// On a failed connect, the local Socket closes the new descriptor as it goes out of scope, and an
// empty Socket is returned.
Socket ConnectLoopback(int port) {
    Socket fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) return fd;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0)
        return Socket();
    return fd;
}

// A header's value in a request head, "" when absent; the name matches whatever its case.
std::string HeaderValue(const std::string& head, const std::string& name) {
    // The search starts after the request line, so that line is never read as a header; each pass
    // takes the text between one CRLF and the next.
    std::size_t at = head.find("\r\n");
    while (at != std::string::npos && at + 2 < head.size()) {
        const std::size_t start = at + 2;
        const std::size_t end = head.find("\r\n", start);
        const std::string line =
            head.substr(start, end == std::string::npos ? std::string::npos : end - start);
        const std::size_t colon = line.find(':');
        // The colon must sit exactly at the name's length, so "User-Agent-X: a" does not match
        // "User-Agent". A line without a colon never matches.
        if (colon == name.size() &&
            std::equal(name.begin(), name.end(), line.begin(), [](char a, char b) {
                return std::tolower(static_cast<unsigned char>(a)) ==
                       std::tolower(static_cast<unsigned char>(b));
            })) {
            // Only leading spaces are skipped; anything after the value stays in it.
            const std::size_t value = line.find_first_not_of(' ', colon + 1);
            return value == std::string::npos ? std::string() : line.substr(value);
        }
        at = end;
    }
    return {};
}

}  // namespace

// State shared by the acceptor and connection threads: counters and stopping are atomics, while
// the vectors and firstAsked need the mutex.
struct ConnectProxy::Impl {
    ConnectProxyOptions options;
    Socket listener;
    int port = 0;
    std::atomic<bool> stopping{false};
    std::atomic<int> connectRequests{0};
    std::atomic<int> tunnelsOpened{0};
    // Connections being served now, checked against maxConnections; each connection thread
    // decrements it as it ends.
    std::atomic<int> live{0};
    std::thread acceptor;
    std::optional<TunnelRecord::Clock::time_point> firstAsked;  // guarded by mutex
    mutable std::mutex mutex;
    std::vector<std::thread> connections;  // guarded by mutex
    std::vector<TunnelRecord> records;     // guarded by mutex

    // The first call starts the window. With 2000 ms, a CONNECT checked 1500 ms after the first is
    // refused and one at 2500 ms is not. The first is refused too, since now minus now is zero.
    bool refusingNow() {
        if (options.refuseTunnelsFor.count() == 0) return false;
        const auto now = TunnelRecord::Clock::now();
        std::lock_guard lock(mutex);
        if (!firstAsked) firstAsked = now;
        return now - *firstAsked < options.refuseTunnelsFor;
    }

    // Records are reached by index, and the lock keeps log() from copying a record halfway through
    // a change.
    void updateRecord(std::size_t index, const std::function<void(TunnelRecord&)>& change) {
        std::lock_guard lock(mutex);
        change(records[index]);
    }

    // Reads up to the blank line that ends the request head; false on a timeout or a close.
    bool readHead(int fd, std::string& head) {
        const auto deadline = std::chrono::steady_clock::now() + kHeadDeadline;
        char buffer[1024];
        while (head.find("\r\n\r\n") == std::string::npos) {
            if (stopping || head.size() > kMaxRequestHead ||
                std::chrono::steady_clock::now() > deadline)
                return false;
            pollfd one{fd, POLLIN, 0};
            // A poll timeout or error loops back to the stop, size and deadline checks.
            if (::poll(&one, 1, kPollMs) <= 0) continue;
            const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
            if (got <= 0) return false;
            head.append(buffer, static_cast<std::size_t>(got));
        }
        return true;
    }

    // pending holds bytes the client sent after the head in the same reads; they go to the server
    // first so they are not lost.
    void relay(int client, int server, std::string pending, std::size_t record) {
        if (!pending.empty() && !SendText(server, pending)) return;
        pollfd both[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
        auto lastTraffic = std::chrono::steady_clock::now();
        char buffer[16384];
        // The idle limit restarts on traffic in either direction.
        while (!stopping && std::chrono::steady_clock::now() - lastTraffic < kIdleLimit) {
            both[0].revents = both[1].revents = 0;
            if (::poll(both, 2, kPollMs) <= 0) continue;
            for (int side = 0; side < 2; ++side) {
                // POLLHUP and POLLERR also lead to recv, whose 0 or -1 ends the relay.
                if (!(both[side].revents & (POLLIN | POLLHUP | POLLERR))) continue;
                const ssize_t got = ::recv(both[side].fd, buffer, sizeof buffer, 0);
                // Either side closing ends the whole tunnel; both sockets are closed by their
                // owners in serve.
                if (got <= 0) return;
                if (!SendAll(both[1 - side].fd, buffer, static_cast<std::size_t>(got))) return;
                lastTraffic = std::chrono::steady_clock::now();
                // Only server-to-client bytes stamp lastToClient.
                if (side == 1)
                    updateRecord(record, [now = lastTraffic](TunnelRecord& r) {
                        r.lastToClient = now;
                    });
            }
        }
    }

    void serve(Socket client) {
        std::string head;
        // A head that never completes is neither counted nor logged.
        if (!readHead(client.get(), head)) return;
        // Counted before the method check, so non-CONNECT requests count too.
        ++connectRequests;
        std::size_t record = 0;
        {
            const auto now = TunnelRecord::Clock::now();
            std::lock_guard lock(mutex);
            record = records.size();
            // asked, lastToClient and closed all start at now, so equal times mean nothing
            // happened yet.
            records.push_back({now, now, now, HeaderValue(head, "User-Agent"), false});
        }
        // Whichever way the request ends, the log says when.
        struct Closer {
            // Its destructor runs on every return from serve, including after relay and when an
            // exception passes through.
            Impl& impl;
            std::size_t record;
            ~Closer() {
                impl.updateRecord(record, [](TunnelRecord& r) {
                    r.closed = TunnelRecord::Clock::now();
                });
            }
        } closer{*this, record};
        // "CONNECT host:port HTTP/1.1"
        const auto lineEnd = head.find("\r\n");
        const std::string line = head.substr(0, lineEnd);
        // Bytes that followed the blank line in the same reads, handed to relay.
        std::string rest = head.substr(head.find("\r\n\r\n") + 4);
        if (line.rfind("CONNECT ", 0) != 0) {
            SendText(client.get(), "HTTP/1.1 405 Method Not Allowed\r\nContent-Length: 0\r\n\r\n");
            return;
        }
        // "CONNECT shop.test:443 HTTP/1.1" gives target "shop.test:443" and host "shop.test".
        // Without a colon, the whole target is the host.
        const std::string target = line.substr(8, line.find(' ', 8) - 8);
        const std::string host = target.substr(0, target.rfind(':'));
        // Refusal is checked before the canned reply, the stall and routing, so it wins when
        // several options are set.
        if (options.refuseTunnels || refusingNow()) {
            SendText(client.get(), "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n");
            return;
        }
        if (!options.cannedReply.empty()) {
            SendText(client.get(), options.cannedReply);
            return;
        }
        if (options.stallTunnels) {
            while (!stopping) std::this_thread::sleep_for(std::chrono::milliseconds(kPollMs));
            return;
        }
        const auto route = options.routes.find(host);
        // An unlisted host and a failed connect both end in the 502 below.
        Socket server = route == options.routes.end() ? Socket() : ConnectLoopback(route->second);
        if (!server) {
            SendText(client.get(), "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n");
            return;
        }
        if (!SendText(client.get(), "HTTP/1.1 200 Connection established\r\n\r\n")) return;
        ++tunnelsOpened;
        updateRecord(record, [](TunnelRecord& r) { r.opened = true; });
        // rest is moved because relay takes pending by value.
        relay(client.get(), server.get(), std::move(rest), record);
    }

    void acceptLoop() {
        const auto end =
            std::chrono::steady_clock::now() + std::chrono::seconds(options.lifetimeSeconds);
        while (!stopping && std::chrono::steady_clock::now() < end) {
            pollfd one{listener.get(), POLLIN, 0};
            if (::poll(&one, 1, kPollMs) <= 0) continue;
            Socket client(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
            if (!client) continue;
            // Returning to the loop destroys client, which closes the connection without an
            // answer.
            if (live.load() >= options.maxConnections) continue;  // closed unanswered
            // Incremented here rather than in the thread, so the next accept already sees it.
            ++live;
            std::lock_guard lock(mutex);
            // The Socket moves into the lambda, and mutable lets serve take it from there.
            connections.emplace_back([this, fd = std::move(client)]() mutable {
                // A thread's entry: nothing may leave it. A failed tunnel closes that one.
                try {
                    serve(std::move(fd));
                } catch (...) {
                    std::fputs("connect proxy: a tunnel failed inside the proxy\n", stderr);
                }
                // Decremented only after serve has returned and its sockets are closed.
                --live;
            });
        }
        // At the lifetime's end, running tunnels are told to wind down too; stop() still has to
        // join them.
        stopping = true;
    }
};

ConnectProxy::ConnectProxy() : m_impl(std::make_unique<Impl>()) {}

// Threads are joined before Impl is destroyed, since they hold a raw pointer to it.
ConnectProxy::~ConnectProxy() { stop(); }

bool ConnectProxy::start(const ConnectProxyOptions& options) {
    // A second start while already listening returns false.
    if (m_impl->listener) return false;
    m_impl->options = options;
    Socket listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!listener) return false;
    const int reuse = 1;
    ::setsockopt(listener.get(), SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    // The port is left 0 so the system picks a free one, which getsockname reads back.
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    if (::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        ::listen(listener.get(), 64) != 0 ||
        ::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0)
        return false;
    m_impl->port = ntohs(address.sin_port);
    m_impl->listener = std::move(listener);
    // The raw Impl pointer stays valid because the destructor's stop() joins this thread first.
    m_impl->acceptor = std::thread([impl = m_impl.get()] {
        try {
            impl->acceptLoop();
        } catch (...) {
            std::fputs("connect proxy: the listener failed; no more tunnels\n", stderr);
            impl->stopping = true;
        }
    });
    return true;
}

// Can be called again: a second call finds the acceptor unjoinable and the list empty.
void ConnectProxy::stop() {
    m_impl->stopping = true;
    if (m_impl->acceptor.joinable()) m_impl->acceptor.join();
    std::vector<std::thread> connections;
    {
        std::lock_guard lock(m_impl->mutex);
        // The list is taken under the lock and joined outside it, because ending threads need the
        // mutex in updateRecord.
        connections.swap(m_impl->connections);
    }
    for (std::thread& connection : connections) connection.join();
}

int ConnectProxy::port() const { return m_impl->port; }

std::string ConnectProxy::url() const { return "http://127.0.0.1:" + std::to_string(m_impl->port); }

int ConnectProxy::connectRequests() const { return m_impl->connectRequests.load(); }

int ConnectProxy::tunnelsOpened() const { return m_impl->tunnelsOpened.load(); }

// A copy is made under the lock, so callers can read it while tunnels go on.
std::vector<TunnelRecord> ConnectProxy::log() const {
    std::lock_guard lock(m_impl->mutex);
    return m_impl->records;
}

}  // namespace velquist::standin
