#include "server/connection_limits.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include "core/unique_fd.h"
#include "server/service_store.h"
#include "server/vendor_service.h"
#include "services/envelope.h"
#include "services/feedback.h"
#include "services/login.h"
#include "temp_folder.h"

namespace velquist::service {
namespace {

using namespace std::chrono_literals;
using velquist::testing::TempFolder;

// A connection to the service on 127.0.0.1 from `source`, another loopback address, so that
// one test can play many clients.
UniqueFd ConnectTo(int port, const char* source = "127.0.0.1") {
    UniqueFd fd = AdoptFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in from{};
    from.sin_family = AF_INET;
    if (!fd || ::inet_pton(AF_INET, source, &from.sin_addr) != 1 ||
        ::bind(fd.get().fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0)
        return {};
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd.get().fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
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

TEST_F(ConnectionLimitsTest, AnAnsweredConnectionFreesItsPlaceBeforeTheClientCloses) {
    m_options.maxConnectionsPerAddress = 1;
    start();
    // A client that opens a connection for each request and keeps the old ones open a while:
    // once the service has answered and ended its side, the next one must find the place free.
    std::vector<UniqueFd> answered;
    for (int i = 0; i < 5; ++i) {
        answered.push_back(ConnectTo(m_service.port()));
        ASSERT_TRUE(answered.back());
        ASSERT_TRUE(
            SendText(answered.back(), "HEAD / HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n"));
        const Received reply =
            ReadFrom(answered.back(), 5s, [](const std::string&) { return false; });
        EXPECT_NE(reply.bytes.find("HTTP/1.1 200"), std::string::npos) << i << "\n" << log();
        EXPECT_TRUE(reply.closed) << i;
    }
}

TEST(ConnectionLimits, ACrowdWithinItsLimitsLeavesRoomForNewcomers) {
    using Refusal = ConnectionLimits::Refusal;
    ConnectionLimits limits({40, 12});
    int closed = 0;
    std::vector<ConnectionLimits::Ticket> tickets;
    const auto admit = [&](const std::string& address) {
        const auto admission = limits.admit(address, [&closed] { ++closed; });
        if (admission.ticket != 0) tickets.push_back(admission.ticket);
        return admission;
    };
    // Four addresses ask for twelve each, in turn. Past three quarters of the cap each of them
    // holds four or more, and gets no more.
    for (int round = 0; round < 12; ++round) {
        for (const char* address : {"a", "b", "c", "d"}) {
            const auto admission = admit(address);
            if (admission.ticket == 0) {
                EXPECT_EQ(admission.refusal, Refusal::ServiceBusy) << address;
            }
        }
    }
    EXPECT_EQ(limits.open(), 30);
    EXPECT_EQ(limits.openFrom("a"), 8);
    EXPECT_EQ(limits.openFrom("d"), 7);
    // Newcomers get a few each, up to the cap.
    for (const char* address : {"e", "e", "e", "e", "f", "f", "f", "f", "g", "g"})
        EXPECT_NE(admit(address).ticket, 0u) << address;
    EXPECT_EQ(admit("e").refusal, Refusal::ServiceBusy);
    EXPECT_EQ(limits.open(), 40);

    // At the cap a newcomer takes the oldest waiting connection of the busiest address.
    const auto third = admit("g");
    EXPECT_NE(third.ticket, 0u);
    EXPECT_EQ(third.closedAddress, "a");
    EXPECT_EQ(closed, 1);
    EXPECT_EQ(limits.openFrom("a"), 7);
    EXPECT_EQ(limits.open(), 40);
    EXPECT_FALSE(limits.setAnswering(tickets.front(), true));  // that one is gone
    limits.release(tickets.front());                           // and counts no more
    EXPECT_EQ(limits.open(), 40);

    // Connections answering a request are never taken: with all of them answering, a newcomer
    // waits for a place to be freed.
    for (const auto ticket : tickets) limits.setAnswering(ticket, true);
    EXPECT_EQ(admit("h").refusal, Refusal::ServiceFull);
    EXPECT_EQ(closed, 1);
    limits.release(tickets.back());
    EXPECT_NE(admit("h").ticket, 0u);

    // Without a cap only the address's own limit counts.
    ConnectionLimits perAddressOnly({0, 2});
    const auto first = perAddressOnly.admit("a", [] {});
    EXPECT_NE(perAddressOnly.admit("a", [] {}).ticket, 0u);
    EXPECT_EQ(perAddressOnly.admit("a", [] {}).refusal, Refusal::AddressFull);
    for (int i = 0; i < 100; ++i)
        EXPECT_NE(perAddressOnly.admit("b" + std::to_string(i), [] {}).ticket, 0u);
    perAddressOnly.release(first.ticket);
    EXPECT_NE(perAddressOnly.admit("a", [] {}).ticket, 0u);
}

// A crowd of loopback addresses, each within its own limit, against a scaled-down cap.
struct Crowd {
    const char* what;
    int maxConnections;
    int addresses;
    int connectionsEach;  // asked for by each address, in turn
    int held;             // of them, held by the service before the newcomer comes
    bool newcomerTakesOne;
};

void PrintTo(const Crowd& crowd, std::ostream* out) { *out << crowd.what; }

class CrowdTest : public ConnectionLimitsTest, public ::testing::WithParamInterface<Crowd> {};

TEST_P(CrowdTest, ALoginFromANewAddressIsAnsweredWhileTheCrowdHoldsOn) {
    const Crowd& crowd = GetParam();
    m_options.maxConnections = crowd.maxConnections;
    m_options.idleTimeout = 60s;  // the crowd's connections stay for the whole test
    start();
    std::vector<UniqueFd> held;
    int refused = 0;
    for (int round = 0; round < crowd.connectionsEach; ++round) {
        for (int i = 0; i < crowd.addresses; ++i) {
            const std::string source = "127.0.0." + std::to_string(2 + i);
            UniqueFd fd = ConnectTo(m_service.port(), source.c_str());
            ASSERT_TRUE(fd) << source;
            // Answered (HEAD: nothing left to read) or closed unanswered, so the service has
            // decided on each before the next comes.
            SendText(fd, "HEAD / HTTP/1.1\r\nHost: h\r\n\r\n");
            const Received reply = ReadFrom(fd, 5s, HasWholeHead);
            if (reply.bytes.find("HTTP/1.1 200") != std::string::npos) {
                held.push_back(std::move(fd));
            } else {
                EXPECT_TRUE(reply.closed && reply.bytes.empty()) << reply.bytes;
                ++refused;
            }
        }
    }
    EXPECT_EQ(static_cast<int>(held.size()), crowd.held) << log();
    EXPECT_EQ(refused, crowd.addresses * crowd.connectionsEach - crowd.held);

    EXPECT_TRUE(loginAnswered()) << log();

    // The one taken to make room is closed; wait for it, not for time.
    std::vector<pollfd> waits;
    for (const auto& fd : held) waits.push_back({fd.get().fd, POLLIN, 0});
    const int ready = ::poll(waits.data(), waits.size(), crowd.newcomerTakesOne ? 5000 : 0);
    EXPECT_EQ(ready, crowd.newcomerTakesOne ? 1 : 0) << log();
    EXPECT_EQ(log().find("closed while waiting") != std::string::npos, crowd.newcomerTakesOne)
        << log();
}

INSTANTIATE_TEST_SUITE_P(Crowds, CrowdTest,
                         ::testing::Values(
                             // Past three quarters of the cap (30) each address holds four or more
                             // and is refused; the newcomer finds a place left.
                             Crowd{"FewBusyAddresses", 40, 4, 12, 30, false},
                             // Everyone holds few, so the cap fills; the newcomer takes the oldest
                             // waiting connection of a busiest address.
                             Crowd{"ManyAddressesHoldingFew", 12, 4, 3, 12, true}),
                         [](const auto& info) { return std::string(info.param.what); });

// Thousands of refusals of one kind from one address, and the lines they leave.
enum class Flood { FailedLogins, FeedbackOverLimit, RefusedConnections, CutOffRequests };

struct FloodCase {
    const char* what;
    Flood flood;
    int refusals;
    const char* lineStart;  // of every line the flood leaves
};

void PrintTo(const FloodCase& flood, std::ostream* out) { *out << flood.what; }

class FloodTest : public ConnectionLimitsTest, public ::testing::WithParamInterface<FloodCase> {
  protected:
    void flood(const FloodCase& flood) {
        switch (flood.flood) {
            case Flood::FailedLogins: {
                httplib::Client client("127.0.0.1", m_service.port());
                const std::string body =
                    BuildLoginRequest("demo", Md5HexUpper("guess"), "2015-03-01 08:05:09").body;
                for (int i = 0; i < flood.refusals; ++i) {
                    const auto reply =
                        client.Post("/clientlogin/", body, "application/x-www-form-urlencoded");
                    ASSERT_TRUE(reply && reply->body == "err") << i;
                }
                return;
            }
            case Flood::FeedbackOverLimit: {
                httplib::Client client("127.0.0.1", m_service.port());
                const std::string body =
                    BuildFeedbackBody({"QQ", "1", "slow"}, {"cpu", "RAM: 1 MB", "os", "64"},
                                      {"001A2B3C4D5E", "001A2B3C4D5E"}, "2015-03-01 08:05:09");
                for (int i = 0; i <= flood.refusals; ++i) {
                    const auto reply = client.Post("/index.php?do=universal_opinion", body,
                                                   "application/x-www-form-urlencoded");
                    ASSERT_TRUE(reply && reply->status == (i == 0 ? 200 : 429)) << i;
                }
                return;
            }
            case Flood::RefusedConnections: {
                const UniqueFd kept = ConnectTo(m_service.port());
                ASSERT_TRUE(SendText(kept, "HEAD / HTTP/1.1\r\nHost: h\r\n\r\n"));
                ASSERT_TRUE(HasWholeHead(ReadFrom(kept, 5s, HasWholeHead).bytes));
                for (int i = 0; i < flood.refusals; ++i) {
                    const UniqueFd fd = ConnectTo(m_service.port());
                    ASSERT_TRUE(fd);
                    ASSERT_TRUE(ReadFrom(fd, 5s, [](const std::string&) { return false; }).closed);
                }
                return;
            }
            case Flood::CutOffRequests: {
                std::vector<UniqueFd> slow;
                for (int i = 0; i < flood.refusals; ++i) {
                    slow.push_back(ConnectTo(m_service.port()));
                    ASSERT_TRUE(SendText(slow.back(), "GET / HTTP/1.1\r\nHost: h\r\n"));
                }
                for (const auto& fd : slow)
                    ASSERT_TRUE(ReadFrom(fd, 5s, [](const std::string&) { return false; }).closed);
                return;
            }
        }
    }
};

TEST_P(FloodTest, RepeatedRefusalsFromOneAddressLeaveAFewLinesThatCountThemAll) {
    const FloodCase& flood = GetParam();
    m_options.refusalLogInterval = 1h;  // the counts come out when the service stops
    m_options.maxFeedbackPerDay = 1;
    m_options.maxConnectionsPerAddress = flood.flood == Flood::RefusedConnections ? 1 : 32;
    m_options.idleTimeout = 60s;
    m_options.requestDeadline = 200ms;
    start();
    this->flood(flood);
    // The first refusal is in the log at once.
    EXPECT_NE(log().find(flood.lineStart), std::string::npos) << log();
    m_service.stop();

    // Per line (address and reason): written once at first, then one count.
    std::map<std::string, std::pair<int, long long>> byLine;  // line: lines written, refusals
    std::istringstream lines(log());
    for (std::string line; std::getline(lines, line);) {
        if (line.find("from 127.0.0.1") == std::string::npos) continue;
        EXPECT_TRUE(line.starts_with(flood.lineStart)) << line;
        const auto count = line.find(" (");
        auto& [written, refusals] = byLine[line.substr(0, count)];
        ++written;
        refusals += count == std::string::npos ? 1 : std::stoll(line.substr(count + 2));
    }
    long long total = 0;
    for (const auto& [line, counts] : byLine) {
        EXPECT_LE(counts.first, 2) << line;
        total += counts.second;
    }
    EXPECT_LE(byLine.size(), 2u) << log();
    EXPECT_EQ(total, flood.refusals) << log();
}

INSTANTIATE_TEST_SUITE_P(
    Floods, FloodTest,
    ::testing::Values(FloodCase{"FailedLogins", Flood::FailedLogins, 2000,
                                "login from 127.0.0.1 refused: "},
                      FloodCase{"FeedbackOverLimit", Flood::FeedbackOverLimit, 300,
                                "feedback from 127.0.0.1 refused: 1 a day taken already"},
                      FloodCase{"RefusedConnections", Flood::RefusedConnections, 300,
                                "connections from 127.0.0.1 refused: 1 open already"},
                      FloodCase{"CutOffRequests", Flood::CutOffRequests, 30,
                                "request from 127.0.0.1 cut off: not whole within 200 ms"}),
    [](const auto& info) { return std::string(info.param.what); });

}  // namespace
}  // namespace velquist::service
