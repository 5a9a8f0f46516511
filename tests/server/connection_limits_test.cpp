#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "server/service_store.h"
#include "server/vendor_service.h"
#include "services/envelope.h"
#include "services/login.h"
#include "core/unique_fd.h"
#include "temp_folder.h"

namespace velquist::service {
namespace {

using namespace std::chrono_literals;
using velquist::testing::TempFolder;

UniqueFd ConnectTo(int port) {
    UniqueFd fd = AdoptFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (!fd || ::connect(fd.get().fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
        return {};
    return fd;
}

bool SendText(const UniqueFd& fd, std::string_view text) {
    while (!text.empty()) {
        const ssize_t sent = ::send(fd.get().fd, text.data(), text.size(), MSG_NOSIGNAL);
        if (sent <= 0) return false;
        text.remove_prefix(static_cast<std::size_t>(sent));
    }
    return true;
}

struct Received {
    std::string bytes;
    bool closed = false;  // the service ended the connection
};

// Reads until `done` says the bytes are enough, the service closes the connection or `limit`
// has passed.
template <class Done>
Received ReadFrom(const UniqueFd& fd, std::chrono::milliseconds limit, Done done) {
    Received received;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done(received.bytes)) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left <= 0ms) break;
        pollfd wait{fd.get().fd, POLLIN, 0};
        if (::poll(&wait, 1, static_cast<int>(left.count())) <= 0) break;
        char piece[4096];
        const ssize_t got = ::recv(fd.get().fd, piece, sizeof piece, 0);
        if (got <= 0) {
            received.closed = true;  // an orderly end or a reset
            break;
        }
        received.bytes.append(piece, static_cast<std::size_t>(got));
    }
    return received;
}

bool HasWholeHead(const std::string& bytes) { return bytes.find("\r\n\r\n") != std::string::npos; }

constexpr std::string_view kHomeRequest = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";

// The real service on loopback with the account "demo", started with the limits a test sets.
class ConnectionLimitsTest : public ::testing::Test {
  protected:
    void start() {
        {
            std::string error;
            auto store = ServiceStore::Open(m_serviceData.path(), error);
            ASSERT_TRUE(store) << error;
            ASSERT_EQ(store->addAccount("demo", "demo1234", {}), ServiceStore::Write::Done);
        }
        m_options.dataFolder = m_serviceData.path();
        m_options.lifetimeSeconds = 120;
        m_options.log = [this](const std::string& line) {
            const std::lock_guard lock(m_logMutex);
            m_log += line + "\n";
        };
        ASSERT_TRUE(m_service.start(m_options)) << m_service.lastError();
    }

    // A login answered with a client that waits a few seconds at most.
    bool loginAnswered() {
        const std::string timeText = "2015-03-01 08:05:" + std::to_string(10 + m_logins++);
        const LoginRequest request = BuildLoginRequest("demo", Md5HexUpper("demo1234"), timeText);
        httplib::Client client("127.0.0.1", m_service.port());
        client.set_connection_timeout(3, 0);
        client.set_read_timeout(3, 0);
        client.set_write_timeout(3, 0);
        const auto reply =
            client.Post("/clientlogin/", request.body, "application/x-www-form-urlencoded");
        return reply &&
               CheckLoginAnswer(reply->body, request.timeHash).outcome == LoginOutcome::LoggedIn;
    }

    std::string log() {
        const std::lock_guard lock(m_logMutex);
        return m_log;
    }

    ServiceOptions m_options;
    TempFolder m_serviceData;
    std::mutex m_logMutex;
    std::string m_log;  // guarded by m_logMutex
    VendorService m_service;
    int m_logins = 0;
};

TEST_F(ConnectionLimitsTest, ARequestTrickledInIsCutOffWhileOthersAreAnswered) {
    m_options.requestDeadline = 1s;
    start();
    // More slow clients than the threads a pool of them could tie up; half trickle their
    // headers, half a body after whole headers. Sent whole, each would take 20 s.
    const std::string header =
        "POST /clientlogin/ HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: " + std::string(40, 'z') +
        "\r\nContent-Length: 100\r\n\r\n";
    struct Slow {
        std::string sentAtOnce;
        std::string trickled;
    };
    const Slow kinds[] = {{"", header.substr(0, 100)},
                          {header, "act=login&code=" + std::string(85, 'A')}};
    constexpr int kClients = 12;
    std::atomic<int> trickling{0};
    std::atomic<int> cutOff{0};
    std::vector<std::thread> clients;
    for (int i = 0; i < kClients; ++i) {
        clients.emplace_back([&, kind = kinds[i % 2]] {
            const UniqueFd fd = ConnectTo(m_service.port());
            if (!fd || !SendText(fd, kind.sentAtOnce)) return;
            ++trickling;
            for (const char byte : kind.trickled) {
                if (!SendText(fd, std::string_view(&byte, 1))) break;
                if (ReadFrom(fd, 200ms, [](const std::string&) { return false; }).closed) {
                    ++cutOff;
                    return;
                }
            }
        });
    }
    const auto waitUntil = std::chrono::steady_clock::now() + 10s;
    while (trickling < kClients && std::chrono::steady_clock::now() < waitUntil)
        std::this_thread::sleep_for(10ms);
    ASSERT_EQ(trickling, kClients);
    EXPECT_TRUE(loginAnswered()) << log();
    for (auto& client : clients) client.join();
    EXPECT_EQ(cutOff, kClients) << log();
    EXPECT_NE(log().find("cut off"), std::string::npos) << log();
    EXPECT_TRUE(loginAnswered()) << log();
}

TEST_F(ConnectionLimitsTest, IdleConnectionsDoNotDelayALogin) {
    m_options.maxConnectionsPerAddress = 250;
    m_options.idleTimeout = 60s;  // they stay open for the whole test
    start();
    std::vector<UniqueFd> idle;
    for (int i = 0; i < 200; ++i) {
        idle.push_back(ConnectTo(m_service.port()));
        ASSERT_TRUE(idle.back()) << i;
    }
    EXPECT_TRUE(loginAnswered()) << log();
    // The idle ones are served too once they ask.
    ASSERT_TRUE(SendText(idle.front(), kHomeRequest));
    EXPECT_NE(ReadFrom(idle.front(), 5s, HasWholeHead).bytes.find("HTTP/1.1 200"),
              std::string::npos);
}

TEST_F(ConnectionLimitsTest, OneAddressHoldsNoMoreConnectionsThanItsLimit) {
    m_options.maxConnectionsPerAddress = 4;
    m_options.idleTimeout = 60s;
    start();
    std::vector<UniqueFd> held;
    for (int i = 0; i < 4; ++i) {
        held.push_back(ConnectTo(m_service.port()));
        // Answered, so the service has taken each of them before the next comes.
        ASSERT_TRUE(SendText(held.back(), kHomeRequest));
        const Received reply = ReadFrom(held.back(), 5s, HasWholeHead);
        ASSERT_NE(reply.bytes.find("HTTP/1.1 200"), std::string::npos) << i << reply.bytes;
    }
    const UniqueFd extra = ConnectTo(m_service.port());
    ASSERT_TRUE(extra);
    SendText(extra, kHomeRequest);
    const Received refused = ReadFrom(extra, 5s, HasWholeHead);
    EXPECT_TRUE(refused.closed);
    EXPECT_EQ(refused.bytes, "");
    EXPECT_NE(log().find("connections from 127.0.0.1 refused"), std::string::npos) << log();

    // A connection that ends makes room for another.
    held.pop_back();
    bool answered = false;
    for (int attempt = 0; attempt < 50 && !answered; ++attempt) {
        answered = loginAnswered();
        if (!answered) std::this_thread::sleep_for(100ms);
    }
    EXPECT_TRUE(answered) << log();
}

TEST_F(ConnectionLimitsTest, RawRequestsGetHttpAnswers) {
    start();
    const UniqueFd fd = ConnectTo(m_service.port());
    // Two requests in one write are answered in turn on the kept connection.
    ASSERT_TRUE(
        SendText(fd, std::string(kHomeRequest) + "GET /elsewhere HTTP/1.1\r\nHost: h\r\n\r\n"));
    const Received both = ReadFrom(fd, 5s, [](const std::string& bytes) {
        return bytes.find("HTTP/1.1 404") != std::string::npos && bytes.ends_with("err");
    });
    EXPECT_NE(both.bytes.find("HTTP/1.1 200"), std::string::npos) << both.bytes;
    EXPECT_LT(both.bytes.find("HTTP/1.1 200"), both.bytes.find("HTTP/1.1 404")) << both.bytes;
    // A client that asks first hears "100 Continue" before it sends its body.
    ASSERT_TRUE(SendText(fd,
                         "POST /clientlogin/ HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\n"
                         "Content-Length: 3\r\n\r\n"));
    EXPECT_NE(ReadFrom(fd, 5s, HasWholeHead).bytes.find("HTTP/1.1 100"), std::string::npos);
    ASSERT_TRUE(SendText(fd, "a=b"));
    const Received answered =
        ReadFrom(fd, 5s, [](const std::string& bytes) { return bytes.ends_with("err"); });
    EXPECT_NE(answered.bytes.find("HTTP/1.1 200"), std::string::npos) << answered.bytes;
    // What is no HTTP is answered 400 and the connection closed.
    const UniqueFd junk = ConnectTo(m_service.port());
    ASSERT_TRUE(SendText(junk, "HELLO THERE\r\n\r\n"));
    const Received refused = ReadFrom(junk, 5s, [](const std::string&) { return false; });
    EXPECT_NE(refused.bytes.find("HTTP/1.1 400"), std::string::npos) << refused.bytes;
    EXPECT_TRUE(refused.closed);
}

}  // namespace
}  // namespace velquist::service
