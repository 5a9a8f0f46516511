#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "server/login_throttle.h"

namespace velquist::service {

struct ServiceOptions {
    std::string dataFolder;  // service.db and service.key
    // A PostgreSQL database ("postgresql://…") that keeps the accounts, feedback and reports
    // instead of service.db; "" for service.db.
    std::string database;
    std::string listenAddress = "127.0.0.1";
    int port = 0;             // 0 picks a free port
    int lifetimeSeconds = 0;  // stops by itself after this long; 0: only stop() ends it
    // A larger request body is refused unread.
    std::size_t maxBodyBytes = 64 * 1024;
    // From its first byte a request (headers and body) must be in whole within this time, or its
    // connection is closed.
    std::chrono::milliseconds requestDeadline{10000};
    // How long a connection may wait for a request to begin.
    std::chrono::milliseconds idleTimeout{5000};
    // Connections one address may hold open; more are closed as they come. 0: no limit.
    int maxConnectionsPerAddress = 32;
    // Connections held at once; more are closed as they come. Above three quarters of it only
    // addresses holding a few connections get more, and at the cap a newcomer takes the oldest
    // waiting connection of the busiest address. 0: no cap.
    int maxConnections = 512;
    // Feedback taken from one address in a day of the service's clock; more is answered "429".
    // 0: no limit.
    int maxFeedbackPerDay = 20;
    // Accounts registered from one address within an hour; more are answered 429 with the form
    // saying why. 0: no limit.
    int maxRegistrationsPerHour = 10;
    // How long a used time hash is remembered to refuse its replay.
    std::chrono::hours timeHashLife{48};
    LoginThrottle::Settings throttle;
    // Lines about refused requests and connections, from the server's threads; may be empty. A
    // refusal repeated from one address for one reason is written once at first, then counted,
    // with one line a `refusalLogInterval` saying how many came.
    std::function<void(const std::string&)> log;
    std::chrono::milliseconds refusalLogInterval{10000};
    // Proxies whose X-Forwarded-For names the client the per-address limits count; from any
    // other address the header is ignored.
    std::vector<std::string> trustedProxies;
    // Besides loopback, the addresses /metrics answers. It answers only a request made straight
    // to the service: one carrying a proxy's forwarding header is refused, so a proxy on the
    // same machine cannot hand the figures to the world.
    std::vector<std::string> metricsFrom;
};

// The vendor's web services in one HTTP server over its store (its own SQLite file, or a
// PostgreSQL database that several such servers share): the account service
// (login, registration and lost-password pages, user-agent exchange), the statistics service
// (feedback), the report service (usage reports) and the download service (update check and
// packages), each on its path, and for its operators /healthz (200 while the store answers,
// 503 when it does not) and /metrics (Prometheus's text format). Starts serving before start()
// returns; stop() and the destructor wait for its threads.
class VendorService {
  public:
    VendorService();
    ~VendorService();
    VendorService(const VendorService&) = delete;
    VendorService& operator=(const VendorService&) = delete;

    // False when the store cannot be opened or the address cannot be bound; lastError() says
    // why. An object starts once.
    bool start(const ServiceOptions& options);
    void stop();
    // False once stop() was called or the lifetime has run out.
    bool running() const;

    int port() const;
    std::string host() const;  // "ADDRESS:PORT"
    std::string lastError() const;

  private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

}  // namespace velquist::service
