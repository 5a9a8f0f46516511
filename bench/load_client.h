#pragma once

// The load client of the service benchmarks: kept-alive HTTP/1.1 connections from 127.0.0.1,
// each sending its next request as soon as the answer to the last one is in, for a bounded time
// and number of requests. Needs the fmt library.

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "core/unique_fd.h"
#include "service_program.h"

namespace velquist::bench {

using LoadClock = std::chrono::steady_clock;

// User and system CPU seconds the processes have used so far.
inline double CpuSeconds(const std::vector<pid_t>& pids) {
    double seconds = 0;
    for (const pid_t pid : pids) {
        std::istringstream stat(ReadText("/proc/" + std::to_string(pid) + "/stat"));
        std::string field;
        // The name (field 2) may hold blanks; it ends at the last ')'.
        std::getline(stat, field, ')');
        std::vector<std::string> fields;
        while (stat >> field) fields.push_back(field);
        if (fields.size() < 13) continue;
        const double ticks = std::stod(fields[11]) + std::stod(fields[12]);  // utime, stime
        seconds += ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
    }
    return seconds;
}

inline UniqueFd ConnectTo(int port) {
    UniqueFd fd = AdoptFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<std::uint16_t>(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (!fd || ::connect(fd.get().fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) return {};
    const int one = 1;
    ::setsockopt(fd.get().fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    ::fcntl(fd.get().fd, F_SETFL, ::fcntl(fd.get().fd, F_GETFL) | O_NONBLOCK);
    return fd;
}

// Where an answer's body starts and how long it is, once its head is in; nullopt before.
struct AnswerShape {
    int status = 0;
    std::size_t bodyStart = 0;
    std::size_t bodyLength = 0;
};

inline std::optional<AnswerShape> ShapeOf(const std::string& received) {
    const auto headEnd = received.find("\r\n\r\n");
    if (headEnd == std::string::npos) return std::nullopt;
    AnswerShape shape;
    shape.bodyStart = headEnd + 4;
    if (received.size() > 12) shape.status = std::atoi(received.c_str() + 9);  // "HTTP/1.1 200"
    std::string head = received.substr(0, headEnd);
    std::transform(head.begin(), head.end(), head.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    const auto length = head.find("\r\ncontent-length:");
    if (length != std::string::npos)
        shape.bodyLength = std::strtoul(head.c_str() + length + 17, nullptr, 10);
    return shape;
}

struct LoadPlan {
    int port = 0;
    int connections = 16;
    // Request q goes out on connection q % connections, so requests q and q + 1 always take
    // different connections.
    int requestCount = 0;
    LoadClock::duration duration{};
    // After `duration`, no request is sent, but answers still coming are waited for this long.
    LoadClock::duration drain{};
    std::function<std::string(int)> request;
    bool keepBodies = false;
    std::vector<pid_t> servers;  // whose CPU time the phase notes
};

struct PhaseResult {
    int answered = 0;      // with 200 while requests were sent
    int answeredLate = 0;  // with 200 after that, while the answers in flight were waited for
    int broken = 0;  // connections lost, answers other than 200
    int cutOff = 0;  // requests still without an answer when the phase (and its drain) ended
    double seconds = 0;  // while requests were sent: the phase's time, or less when all were done
    double serverCpuSeconds = 0;
    std::vector<double> latencies;    // seconds, sorted
    std::vector<std::string> bodies;  // by request number, when kept; "" for none
};

inline PhaseResult RunLoad(const LoadPlan& plan) {
    struct Connection {
        UniqueFd fd;
        int nextNumber = 0;  // of its own share
        std::string out;
        std::size_t sent = 0;
        std::string in;
        int number = -1;  // the request in flight; -1 for none
        LoadClock::time_point started;
    };
    PhaseResult result;
    if (plan.keepBodies) result.bodies.resize(static_cast<std::size_t>(plan.requestCount));
    std::vector<Connection> connections(static_cast<std::size_t>(plan.connections));
    for (int i = 0; i < plan.connections; ++i) connections[static_cast<std::size_t>(i)].nextNumber = i;
    bool sending = true;
    const auto startNext = [&](Connection& c) {
        c.number = -1;
        if (!sending || c.nextNumber >= plan.requestCount) return;
        if (!c.fd) c.fd = ConnectTo(plan.port);
        if (!c.fd) return;
        c.number = c.nextNumber;
        c.nextNumber += plan.connections;
        c.out = plan.request(c.number);
        c.sent = 0;
        c.in.clear();
        c.started = LoadClock::now();
    };
    const double cpuBefore = CpuSeconds(plan.servers);
    const auto start = LoadClock::now();
    const auto end = start + plan.duration;
    auto sendingEnded = end;
    for (auto& c : connections) startNext(c);
    while (LoadClock::now() < end + plan.drain) {
        if (sending && LoadClock::now() >= end) {
            sending = false;
            sendingEnded = LoadClock::now();
        }
        std::vector<pollfd> waits;
        std::vector<Connection*> owners;
        for (auto& c : connections) {
            if (c.number < 0) continue;
            const bool toSend = c.sent < c.out.size();
            waits.push_back({c.fd.get().fd, static_cast<short>(toSend ? POLLOUT : POLLIN), 0});
            owners.push_back(&c);
        }
        if (waits.empty()) break;
        ::poll(waits.data(), waits.size(), 50);
        for (std::size_t i = 0; i < waits.size(); ++i) {
            if (waits[i].revents == 0) continue;
            Connection& c = *owners[i];
            const int fd = c.fd.get().fd;
            if (c.sent < c.out.size()) {
                const ssize_t put =
                    ::send(fd, c.out.data() + c.sent, c.out.size() - c.sent, MSG_NOSIGNAL);
                if (put > 0) {
                    c.sent += static_cast<std::size_t>(put);
                    continue;
                }
                if (put < 0 && errno == EAGAIN) continue;
            } else {
                char piece[16384];
                const ssize_t got = ::recv(fd, piece, sizeof piece, 0);
                if (got < 0 && errno == EAGAIN) continue;
                if (got > 0) {
                    c.in.append(piece, static_cast<std::size_t>(got));
                    const auto shape = ShapeOf(c.in);
                    if (!shape || c.in.size() < shape->bodyStart + shape->bodyLength) continue;
                    const auto now = LoadClock::now();
                    result.latencies.push_back(
                        std::chrono::duration<double>(now - c.started).count());
                    if (shape->status == 200) {
                        ++(sending ? result.answered : result.answeredLate);
                        if (plan.keepBodies)
                            result.bodies[static_cast<std::size_t>(c.number)] =
                                c.in.substr(shape->bodyStart, shape->bodyLength);
                    } else {
                        ++result.broken;
                    }
                    startNext(c);
                    continue;
                }
            }
            // Closed or failed: counted, and the connection opened again for the next request.
            ++result.broken;
            c.fd.reset();
            startNext(c);
        }
    }
    for (const auto& c : connections)
        if (c.number >= 0) ++result.cutOff;
    if (sending) sendingEnded = LoadClock::now();
    result.seconds = std::chrono::duration<double>(sendingEnded - start).count();
    result.serverCpuSeconds = CpuSeconds(plan.servers) - cpuBefore;
    std::sort(result.latencies.begin(), result.latencies.end());
    return result;
}

inline double Percentile(const std::vector<double>& sorted, double fraction) {
    if (sorted.empty()) return 0;
    const auto index = static_cast<std::size_t>(fraction * static_cast<double>(sorted.size() - 1));
    return sorted[index];
}

inline void PrintPhase(const std::string& what, const PhaseResult& phase) {
    fmt::print(
        "{}: {} answered in {:.2f} s = {:.0f}/s; p50 {:.2f} ms, p99 {:.2f} ms; {} broken; "
        "server CPU {:.2f} s ({:.0f} % of one core)\n",
        what, phase.answered, phase.seconds, phase.answered / phase.seconds,
        Percentile(phase.latencies, 0.50) * 1e3, Percentile(phase.latencies, 0.99) * 1e3,
        phase.broken, phase.serverCpuSeconds, 100 * phase.serverCpuSeconds / phase.seconds);
}

}  // namespace velquist::bench
