#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/unique_fd.h"
#include "server/refusal_log.h"
#include "server/service_metrics.h"

namespace velquist::service {

struct HttpRequest {
    std::string method;  // "GET", "POST", ... as sent
    std::string target;  // as sent: the path and the query
    std::string path;    // the target's path, percent-decoded, without the query
    std::vector<std::pair<std::string, std::string>> headers;  // in the order received
    std::string body;
    // The client's address: the connection's own, or the one a trusted proxy forwarded.
    std::string remoteAddress;
    // The address the connection comes from, a proxy's when one relays the request.
    std::string peerAddress;

    // The first header of that name in any case, or "".
    std::string header(std::string_view name) const;
    bool hasHeader(std::string_view name) const;
};

struct HttpResponse {
    int status = 200;
    std::string contentType = "text/plain; charset=utf-8";
    std::string body;
    // When open, the answer's body is this file from its start, sent piece by piece instead of
    // `body`, so a large package is never held in memory.
    UniqueFd file;
};

// An IP address as the server names clients (IPv4 reaching an IPv6 socket as IPv4), or "" when
// `text` is no IP address.
std::string NormalAddress(std::string_view text);

// Plain HTTP/1.1 on one address, event-driven: a few threads run every connection's reads,
// writes and deadlines, so an idle or slow connection holds no thread. Requests go one at a time
// per connection to a small pool of handler threads, where a handler may block (on a database
// commit) without stalling anyone's I/O.
class HttpServer {
  public:
    struct Settings {
        std::string address = "127.0.0.1";
        int port = 0;  // 0 picks a free port
        // A larger body is refused with 413 before it is read; the connection then closes.
        std::size_t maxBodyBytes = 64 * 1024;
        std::size_t maxHeaderBytes = 16 * 1024;
        // From its first byte, a request (headers and body) must be in within this time, or its
        // connection is closed.
        std::chrono::milliseconds requestDeadline{10000};
        // How long a connection may wait for the first byte of a request (the first one, or the
        // next one on a kept-alive connection).
        std::chrono::milliseconds idleTimeout{5000};
        // Each piece of an answer must be taken by the client within this time.
        std::chrono::milliseconds writeTimeout{10000};
        // Connections one address may hold; 0: no limit.
        int maxConnectionsPerAddress = 32;
        // Connections held at once; 0: no cap. Above three quarters of it only addresses that
        // hold a few connections get more (see ConnectionLimits).
        int maxConnections = 512;
        int ioThreads = 2;
        int handlerThreads = 4;
        // Lines the server writes (what it refuses or cuts off, coalesced per address and
        // reason through `refusals`); may be empty. Called from the server's threads.
        std::function<void(const std::string&)> log;
        // Where refusals are counted; when empty the server keeps its own over `log`.
        std::shared_ptr<RefusalLog> refusals;
        // Where requests, refusals and open connections are counted; when empty the server
        // keeps its own.
        std::shared_ptr<ServiceMetrics> metrics;
        // Addresses of proxies whose X-Forwarded-For names the client (its last entry, the one
        // the proxy itself appended). From any other address the header means nothing, since
        // a client could name any address in it and so slip past the per-address limits or
        // lock someone else out.
        std::vector<std::string> trustedProxies;
    };
    using Handler = std::function<HttpResponse(const HttpRequest&)>;

    HttpServer();
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    // Binds and starts serving; false with `error` set when the address cannot be used. A server
    // starts once.
    bool start(const Settings& settings, Handler handler, std::string& error);
    // Closes every connection and waits for the threads; answers still being made are dropped.
    // Call it from one thread, not from a handler.
    void stop();
    int port() const;
    // Connections held now (among the limits; not those closing after their last answer).
    int openConnections() const;

    struct Impl;

  private:
    std::unique_ptr<Impl> m_impl;
};

}  // namespace velquist::service
