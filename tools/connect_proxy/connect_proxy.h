#pragma once

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace velquist::standin {

struct ConnectProxyOptions {
    // Host names the proxy reaches, each mapped to a port on 127.0.0.1; the port a client asks
    // for is ignored. A name not listed is answered "502 Bad Gateway".
    std::map<std::string, int> routes;
    bool refuseTunnels = false;  // answer every CONNECT with "403 Forbidden"
    // Answer every CONNECT read within this long of the first one with "403 Forbidden": a proxy
    // that is down for a while as its clients start.
    std::chrono::milliseconds refuseTunnelsFor{0};
    // Read every CONNECT and answer nothing, holding the connection until the proxy stops: a
    // proxy that accepts and then stalls.
    bool stallTunnels = false;
    // When set, every CONNECT is answered with these bytes and closed: a proxy that speaks
    // something other than HTTP.
    std::string cannedReply = {};
    int maxConnections = 64;     // more at once are closed unanswered
    int lifetimeSeconds = 120;   // stops by itself after this long
};

// One CONNECT request as the proxy saw it, times on the steady clock.
struct TunnelRecord {
    using Clock = std::chrono::steady_clock;
    Clock::time_point asked;         // its request head was read
    Clock::time_point lastToClient;  // the last byte passed back to the client (`asked`: none)
    Clock::time_point closed;        // the proxy was done with it
    std::string userAgent;           // the request's User-Agent header; "" without one
    bool opened = false;             // a tunnel was opened (not refused, stalled or unroutable)
};

// An HTTP CONNECT proxy on 127.0.0.1 for tests, benchmarks and the demo: it opens a tunnel to
// the routed port and passes bytes both ways. Nothing else: no plain requests, no
// authentication, no other address than loopback.
class ConnectProxy {
  public:
    ConnectProxy();
    ~ConnectProxy();
    ConnectProxy(const ConnectProxy&) = delete;
    ConnectProxy& operator=(const ConnectProxy&) = delete;

    // False when the port cannot be bound. Serves until stop() or the lifetime's end.
    bool start(const ConnectProxyOptions& options);
    void stop();

    int port() const;
    std::string url() const;      // "http://127.0.0.1:PORT"
    int connectRequests() const;  // CONNECT requests read, answered or not
    int tunnelsOpened() const;
    // Every CONNECT request read so far, in the order they were read; one still open has
    // `closed` equal to `asked`.
    std::vector<TunnelRecord> log() const;

  private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

}  // namespace velquist::standin
