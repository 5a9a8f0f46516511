/*
 * Runs an httplib server, plain or TLS, on a loopback port chosen by the system, with one handler
 * for every GET and POST path that logs the request and returns the text made by a caller-supplied
 * function. A listener thread serves requests and a watchdog thread stops the server once the
 * destructor sets the stop flag or a minute has passed; the handler also stops it once the log
 * reaches the budget. One mutex guards the log, the answer function and the stop flag. The
 * constructor returns only after the server is running or about two seconds have passed, and the
 * destructor joins both threads.
 */
#pragma once

#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tools/search_standin/tls_identity.h"

namespace velquist::testing {

// A vendor host on 127.0.0.1 that answers every GET and POST with what `answer` makes of the
// request, and keeps the requests. It stops by itself after a request budget or a minute. With
// `tls` it speaks https under that certificate.
class ScriptedServer {
  public:
    struct Seen {
        std::string method;
        std::string target;  // path and query
        std::string body;
    };
    using Answer = std::function<std::string(const httplib::Request&)>;

    // The request that brings the log to this count is still answered; stop() ends the listening,
    // so later requests get nothing.
    static constexpr int kRequestBudget = 200;

    explicit ScriptedServer(Answer answer, const standin::TlsCredentials* tls = nullptr)
        : m_server(MakeServer(tls)), m_answer(std::move(answer)) {
        httplib::Server& server = *m_server;
        server.set_keep_alive_timeout(1);
        // The answer function is copied under the lock and called outside it, so a slow answer
        // does not block seen() or other requests.
        const auto handle = [this](const httplib::Request& request, httplib::Response& response) {
            Answer answer;
            {
                const std::lock_guard lock(m_mutex);
                m_seen.push_back({request.method, request.target, request.body});
                if (static_cast<int>(m_seen.size()) >= kRequestBudget) m_server->stop();
                answer = m_answer;
            }
            // An empty Answer yields an empty text/plain body.
            response.set_content(answer ? answer(request) : std::string(), "text/plain");
        };
        server.Get(".*", handle);
        server.Post(".*", handle);
        // Binding before the listener thread starts means m_port, and so host(), is known as soon
        // as the constructor returns.
        m_port = server.bind_to_any_port("127.0.0.1");
        m_listener = std::thread([this] { m_server->listen_after_bind(); });
        m_watchdog = std::thread([this] {
            std::unique_lock lock(m_mutex);
            // The predicate makes the wait end at once if the destructor set the flag before the
            // watchdog took the lock.
            m_stopSignal.wait_for(lock, std::chrono::minutes(1), [this] { return m_stopping; });
            m_server->stop();
        });
        // Polls at most 400 times 5 ms, about two seconds, for the listener thread to start.
        for (int i = 0; i < 400 && !server.is_running(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        EXPECT_TRUE(server.is_running());
    }

    // The flag is set under the lock so the watchdog's predicate sees it. The watchdog then stops
    // the server, which lets listen_after_bind return, so the listener join cannot hang.
    ~ScriptedServer() {
        {
            const std::lock_guard lock(m_mutex);
            m_stopping = true;
        }
        m_stopSignal.notify_all();
        m_watchdog.join();
        m_listener.join();
    }

    ScriptedServer(const ScriptedServer&) = delete;
    ScriptedServer& operator=(const ScriptedServer&) = delete;

    std::string host() const { return "127.0.0.1:" + std::to_string(m_port); }

    std::vector<Seen> seen() const {
        const std::lock_guard lock(m_mutex);
        return m_seen;
    }

  private:
    // SSLServer derives from httplib::Server, so both kinds are held and driven through the same
    // pointer.
    static std::unique_ptr<httplib::Server> MakeServer(const standin::TlsCredentials* tls) {
        if (tls)
            return std::make_unique<httplib::SSLServer>(tls->certificate.get(), tls->key.get());
        return std::make_unique<httplib::Server>();
    }

    std::unique_ptr<httplib::Server> m_server;
    int m_port = 0;
    std::thread m_listener;
    std::thread m_watchdog;
    mutable std::mutex m_mutex;
    std::condition_variable m_stopSignal;
    bool m_stopping = false;   // guarded by m_mutex
    Answer m_answer;           // guarded by m_mutex
    std::vector<Seen> m_seen;  // guarded by m_mutex
};

}  // namespace velquist::testing
