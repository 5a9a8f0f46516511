// Logins against a trivial request to the same vendor service program, under the same load: a
// load client of 16 kept-alive connections from 127.0.0.1 first asks for the home page (a fixed
// text, no store) for a few seconds, then logs in for a few seconds, each login with a time hash
// of its own as the client makes them. It prints requests a second, the median and 99th
// percentile answer times and the service's CPU use of both, the ratio of the two rates, and
// whether every login was answered as logged in.
//
//   service_login_bench [PATH-TO-velquist-service]

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/unique_fd.h"
#include "service_program.h"
#include "services/envelope.h"
#include "services/login.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using namespace velquist;

constexpr int kConnections = 16;
constexpr auto kPhaseTime = 4s;
// Logins prepared ahead, so the load client spends nothing on them while it measures; a phase
// also ends when they run out.
constexpr int kLoginsPrepared = 40000;
constexpr int kRequestsMax = 400000;

// User and system CPU seconds the process has used so far.
double CpuSeconds(pid_t pid) {
    std::istringstream stat(bench::ReadText("/proc/" + std::to_string(pid) + "/stat"));
    std::string field;
    // The name (field 2) may hold blanks; it ends at the last ')'.
    std::getline(stat, field, ')');
    std::vector<std::string> fields;
    while (stat >> field) fields.push_back(field);
    if (fields.size() < 13) return 0;
    const double ticks = std::stod(fields[11]) + std::stod(fields[12]);  // utime, stime
    return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

UniqueFd ConnectTo(int port) {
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

std::optional<AnswerShape> ShapeOf(const std::string& received) {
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

struct PhaseResult {
    int answered = 0;
    int broken = 0;  // connections lost or answers other than 200
    double seconds = 0;
    double serviceCpuSeconds = 0;
    std::vector<double> latencies;    // seconds
    std::vector<std::string> bodies;  // by request number, when kept
};

// Runs `kConnections` kept-alive connections, each sending the next request as soon as its
// answer is in, until `duration` is over or `requestCount` requests were sent.
PhaseResult RunLoad(int port, pid_t service, int requestCount, Clock::duration duration,
                    const std::function<std::string(int)>& request, bool keepBodies) {
    struct Connection {
        UniqueFd fd;
        std::string out;
        std::size_t sent = 0;
        std::string in;
        int number = -1;
        Clock::time_point started;
    };
    PhaseResult result;
    if (keepBodies) result.bodies.resize(static_cast<std::size_t>(requestCount));
    std::vector<Connection> connections(kConnections);
    int next = 0;
    const auto startNext = [&](Connection& c) {
        c.number = -1;
        if (next >= requestCount) return;
        if (!c.fd) c.fd = ConnectTo(port);
        if (!c.fd) return;
        c.number = next++;
        c.out = request(c.number);
        c.sent = 0;
        c.in.clear();
        c.started = Clock::now();
    };
    const double cpuBefore = CpuSeconds(service);
    const auto start = Clock::now();
    const auto end = start + duration;
    for (auto& c : connections) startNext(c);
    while (Clock::now() < end) {
        std::vector<pollfd> waits;
        std::vector<Connection*> owners;
        for (auto& c : connections) {
            if (c.number < 0) continue;
            const bool sending = c.sent < c.out.size();
            waits.push_back({c.fd.get().fd, static_cast<short>(sending ? POLLOUT : POLLIN), 0});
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
                    result.latencies.push_back(
                        std::chrono::duration<double>(Clock::now() - c.started).count());
                    if (shape->status == 200) {
                        ++result.answered;
                        if (keepBodies)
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
    result.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    result.serviceCpuSeconds = CpuSeconds(service) - cpuBefore;
    std::sort(result.latencies.begin(), result.latencies.end());
    return result;
}

double Percentile(const std::vector<double>& sorted, double fraction) {
    if (sorted.empty()) return 0;
    const auto index = static_cast<std::size_t>(fraction * static_cast<double>(sorted.size() - 1));
    return sorted[index];
}

void PrintPhase(const char* what, const PhaseResult& phase) {
    fmt::print(
        "{}: {} answered in {:.2f} s = {:.0f}/s; p50 {:.2f} ms, p99 {:.2f} ms; {} broken; "
        "service CPU {:.2f} s ({:.0f} % of one core)\n",
        what, phase.answered, phase.seconds, phase.answered / phase.seconds,
        Percentile(phase.latencies, 0.50) * 1e3, Percentile(phase.latencies, 0.99) * 1e3,
        phase.broken, phase.serviceCpuSeconds, 100 * phase.serviceCpuSeconds / phase.seconds);
}

}  // namespace

int main(int argc, char** argv) {
    const std::string program = bench::ServiceProgram(argc, argv);
    const auto folder = std::filesystem::temp_directory_path() /
                        ("velquist-login-bench-" + std::to_string(::getpid()));
    const auto started = bench::StartService(program, folder);
    if (!started) return 1;
    const int port = started->port;
    const pid_t service = started->pid;

    // Each login as the client sends it, with a time text of its own (one a second of a year).
    std::vector<LoginRequest> logins;
    logins.reserve(kLoginsPrepared);
    for (int i = 0; i < kLoginsPrepared; ++i) {
        const int day = i / 86400;
        const int second = i % 86400;
        logins.push_back(BuildLoginRequest(
            "demo", Md5HexUpper("demo1234"),
            fmt::format("2015-{:02}-{:02} {:02}:{:02}:{:02}", 1 + day / 28, 1 + day % 28,
                        second / 3600, second / 60 % 60, second % 60)));
    }
    const auto loginMessage = [&logins](int number) {
        const std::string& body = logins[static_cast<std::size_t>(number)].body;
        return fmt::format(
            "POST /clientlogin/ HTTP/1.1\r\nHost: h\r\n"
            "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: {}\r\n\r\n{}",
            body.size(), body);
    };
    const auto homeMessage = [](int) { return std::string("GET / HTTP/1.1\r\nHost: h\r\n\r\n"); };

    // A short warm-up of both, so neither phase pays for first connections and page faults.
    RunLoad(port, service, kRequestsMax, 300ms, homeMessage, false);
    const PhaseResult trivial =
        RunLoad(port, service, kRequestsMax, kPhaseTime, homeMessage, false);
    const PhaseResult login = RunLoad(
        port, service, kLoginsPrepared, kPhaseTime,
        [&](int number) { return loginMessage(number); }, true);
    bench::StopService(*started);

    int loggedIn = 0;
    for (std::size_t i = 0; i < login.bodies.size(); ++i) {
        if (login.bodies[i].empty()) continue;
        if (CheckLoginAnswer(login.bodies[i], logins[i].timeHash).outcome == LoginOutcome::LoggedIn)
            ++loggedIn;
    }

    fmt::print("program: {}\n", program);
    fmt::print("load: {} kept-alive connections from 127.0.0.1, {} s a phase\n", kConnections,
               std::chrono::duration<double>(kPhaseTime).count());
    PrintPhase("trivial (GET /)", trivial);
    PrintPhase("login", login);
    const double trivialRate = trivial.answered / trivial.seconds;
    const double loginRate = login.answered / login.seconds;
    const double p99 = Percentile(login.latencies, 0.99);
    fmt::print("logins answered as logged in: {} of {}\n", loggedIn, login.answered);
    fmt::print(
        "a login costs {:.1f} trivial requests (logins/s = 1/{:.1f} of the trivial rate; "
        "target: at most 20, login p99 under 100 ms)\n",
        trivialRate / loginRate, trivialRate / loginRate);
    std::filesystem::remove_all(folder);
    const bool met = trivialRate / loginRate <= 20 && p99 < 0.1 && loggedIn == login.answered &&
                     login.broken == 0;
    return met ? 0 : 2;
}
