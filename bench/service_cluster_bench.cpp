// The vendor service as several instances against one instance, in one run and under the same
// load client (16 kept-alive connections from 127.0.0.1, a bounded time and count):
//   (a) one velquist-service over its SQLite file, asked directly;
//   (b) two velquist-service processes over one PostgreSQL cluster of the bench's own (synced
//       commits, as the SQLite store's), behind one HAProxy; the instances trust it to name the
//       client (--trusted-proxy 127.0.0.1).
// For each it measures the trivial request (GET /, no store) through the same path, then logins,
// each with a time hash of its own, except that every seventh login is sent twice at once on two
// connections (so through HAProxy the two may reach different instances): at most one of the
// two may be answered as logged in. It prints logins/s, p50 and p99, the trivial rate, the
// ratios, how many time hashes were answered once, twice or not at all, how many were claimed in
// each store, and the machine. Exits 2 when a time hash was answered twice, or the claims in a
// store differ from the logins answered; 1 when a part does not start.
//
//   service_cluster_bench [PATH-TO-velquist-service]
//
// Needs PostgreSQL 15 and HAProxy (scripts/setup.sh). Run as root, PostgreSQL runs as "nobody".
// Everything it starts stops with it: the services after 120 s at most, HAProxy after 180 s, the
// cluster from its watchdog.

#include <fmt/format.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "load_client.h"
#include "postgres_cluster.h"
#include "temp_folder.h"
#include "services/login.h"

namespace {

using namespace std::chrono_literals;
using namespace velquist;
using velquist::testing::PostgresCluster;

constexpr int kConnections = 16;
constexpr auto kPhaseTime = 4s;
// Every request sent is answered or counted as broken before the claims are counted.
constexpr auto kDrain = 10s;
constexpr int kLoginsPrepared = 40000;
constexpr int kWarmUpLogins = 400;
constexpr int kRequestsMax = 400000;
// Of every 8 login requests, the second repeats the first: 7 logins, one of them sent twice.
constexpr int kRequestsPerRound = 8;
constexpr const char* kHaproxy = "/usr/sbin/haproxy";
constexpr const char* kTimeout = "/usr/bin/timeout";

// The login a request carries: request 8k + 1 repeats 8k, on the next connection.
int LoginOf(int request) {
    const int round = request / kRequestsPerRound;
    const int within = request % kRequestsPerRound;
    return round * (kRequestsPerRound - 1) + (within == 0 ? 0 : within - 1);
}
bool IsRepeat(int request) { return request % kRequestsPerRound == 1; }

// A child process, stopped (SIGTERM, SIGKILL after 10 s) and waited for when this goes.
class ChildProcess {
  public:
    explicit ChildProcess(pid_t pid = -1) : m_pid(pid) {}
    ~ChildProcess() { stop(); }
    ChildProcess(ChildProcess&& other) noexcept : m_pid(std::exchange(other.m_pid, -1)) {}
    ChildProcess& operator=(ChildProcess&& other) noexcept {
        if (this != &other) {
            stop();
            m_pid = std::exchange(other.m_pid, -1);
        }
        return *this;
    }

    pid_t pid() const { return m_pid; }
    bool running() {
        if (m_pid > 0 && ::waitpid(m_pid, nullptr, WNOHANG) != 0) m_pid = -1;
        return m_pid > 0;
    }

    void stop() {
        if (m_pid <= 0) return;
        ::kill(m_pid, SIGTERM);
        for (int i = 0; i < 200; ++i) {
            if (::waitpid(m_pid, nullptr, WNOHANG) != 0) {
                m_pid = -1;
                return;
            }
            std::this_thread::sleep_for(50ms);
        }
        ::kill(m_pid, SIGKILL);
        ::waitpid(m_pid, nullptr, 0);
        m_pid = -1;
    }

  private:
    pid_t m_pid;
};

// One request on a connection of its own: the status and body, or nullopt when none came
// within 5 s.
std::optional<std::pair<int, std::string>> FetchOnce(int port, const std::string& path) {
    UniqueFd fd = bench::ConnectTo(port);
    if (!fd) return std::nullopt;
    const std::string message = "GET " + path + " HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n";
    std::string received;
    std::size_t sent = 0;
    const auto deadline = bench::LoadClock::now() + 5s;
    while (bench::LoadClock::now() < deadline) {
        pollfd wait{fd.get().fd, static_cast<short>(sent < message.size() ? POLLOUT : POLLIN), 0};
        if (::poll(&wait, 1, 100) <= 0) continue;
        if (sent < message.size()) {
            const ssize_t put =
                ::send(fd.get().fd, message.data() + sent, message.size() - sent, MSG_NOSIGNAL);
            if (put > 0) sent += static_cast<std::size_t>(put);
            else if (errno != EAGAIN) return std::nullopt;
            continue;
        }
        char piece[16384];
        const ssize_t got = ::recv(fd.get().fd, piece, sizeof piece, 0);
        if (got < 0 && errno == EAGAIN) continue;
        if (got > 0) received.append(piece, static_cast<std::size_t>(got));
        const auto shape = bench::ShapeOf(received);
        if (shape && received.size() >= shape->bodyStart + shape->bodyLength)
            return std::pair{shape->status, received.substr(shape->bodyStart, shape->bodyLength)};
        if (got <= 0) return std::nullopt;
    }
    return std::nullopt;
}

// The value of the counter line starting with `series` in a Prometheus text; -1 without one.
long long Counter(const std::string& metrics, const std::string& series) {
    const auto at = metrics.find("\n" + series + " ");
    return at == std::string::npos ? -1 : std::atoll(metrics.c_str() + at + series.size() + 2);
}

// Time hashes of the "login" scope a SQLite store holds; -1 when it cannot be read.
long long SqliteClaims(const std::filesystem::path& database) {
    sqlite3* opened = nullptr;
    const int rc = sqlite3_open_v2(database.c_str(), &opened, SQLITE_OPEN_READONLY, nullptr);
    const std::unique_ptr<sqlite3, decltype(&sqlite3_close)> db(opened, &sqlite3_close);
    if (rc != SQLITE_OK) return -1;
    sqlite3_stmt* prepared = nullptr;
    if (sqlite3_prepare_v2(db.get(), "SELECT count(*) FROM seen_time WHERE scope='login'", -1,
                           &prepared, nullptr) != SQLITE_OK)
        return -1;
    const std::unique_ptr<sqlite3_stmt, decltype(&sqlite3_finalize)> count(prepared,
                                                                           &sqlite3_finalize);
    return sqlite3_step(count.get()) == SQLITE_ROW ? sqlite3_column_int64(count.get(), 0) : -1;
}

// The login outcomes an instance counted, warm-up included.
std::string Outcomes(int port) {
    const auto metrics = FetchOnce(port, "/metrics");
    const std::string text = metrics ? "\n" + metrics->second : std::string();
    std::string line;
    for (const char* outcome : {"accepted", "replayed", "throttled", "refused", "failed"}) {
        line += fmt::format("{}{} {}", line.empty() ? "" : ", ", outcome,
                            Counter(text, fmt::format("velquist_service_logins_total{{outcome=\"{}\"}}",
                                                      outcome)));
    }
    return line;
}

// How the time hashes sent were answered.
struct HashTally {
    int loggedInOnce = 0;   // distinct time hashes answered as logged in
    int loggedInTwice = 0;  // time hashes answered as logged in on both of their requests
    int pairsAnswered = 0;  // logins sent twice whose two answers both came
    int pairsOneLoggedIn = 0;
    int pairsNoneLoggedIn = 0;
    int refused = 0;  // answers other than logged in ("err": replays, throttled, failed)
};

HashTally TallyHashes(const bench::PhaseResult& login, const std::vector<LoginRequest>& logins) {
    HashTally tally;
    std::vector<int> loggedIn(logins.size(), 0);
    std::vector<int> answered(logins.size(), 0);
    for (std::size_t q = 0; q < login.bodies.size(); ++q) {
        if (login.bodies[q].empty()) continue;
        const auto index = static_cast<std::size_t>(LoginOf(static_cast<int>(q)));
        ++answered[index];
        if (CheckLoginAnswer(login.bodies[q], logins[index].timeHash).outcome ==
            LoginOutcome::LoggedIn)
            ++loggedIn[index];
        else
            ++tally.refused;
    }
    for (std::size_t q = 1; q < login.bodies.size(); ++q) {
        if (!IsRepeat(static_cast<int>(q))) continue;
        const auto index = static_cast<std::size_t>(LoginOf(static_cast<int>(q)));
        if (answered[index] != 2) continue;
        ++tally.pairsAnswered;
        if (loggedIn[index] == 1) ++tally.pairsOneLoggedIn;
        if (loggedIn[index] == 0) ++tally.pairsNoneLoggedIn;
    }
    for (const int times : loggedIn) {
        if (times >= 1) ++tally.loggedInOnce;
        if (times >= 2) ++tally.loggedInTwice;
    }
    return tally;
}

// Set by SIGINT, SIGTERM or SIGHUP: the bench stops between phases, and what it started with it.
volatile std::sig_atomic_t g_stopAsked = 0;
extern "C" void AskToStop(int) { g_stopAsked = 1; }

void StopOnSignals() {
    struct sigaction action {};
    action.sa_handler = AskToStop;
    sigemptyset(&action.sa_mask);
    for (const int signal : {SIGINT, SIGTERM, SIGHUP}) ::sigaction(signal, &action, nullptr);
}

struct SetupResult {
    std::string name;
    bench::PhaseResult trivial;
    bench::PhaseResult login;
    HashTally tally;
    long long claimed = -1;  // time hashes the store took during the measured logins
};

// The trivial phase, the login warm-up and the measured logins through `port`; `claims` counts
// the time hashes the store holds. Nullopt when a signal asked to stop.
template <class CountClaims>
std::optional<SetupResult> Measure(const std::string& name, int port,
                    const std::function<std::vector<pid_t>()>& servers,
                    const std::vector<LoginRequest>& warmUpLogins,
                    const std::vector<LoginRequest>& logins, CountClaims&& claims) {
    SetupResult result;
    result.name = name;
    bench::LoadPlan plan;
    plan.port = port;
    plan.connections = kConnections;
    plan.servers = servers();
    plan.requestCount = kRequestsMax;
    plan.request = [](int) { return std::string(bench::kHomeMessage); };
    // Warm-ups, so no phase pays for first connections (also the instances' to the database).
    plan.duration = 300ms;
    bench::RunLoad(plan);
    plan.duration = kPhaseTime;
    result.trivial = bench::RunLoad(plan);
    if (g_stopAsked) return std::nullopt;

    plan.requestCount = static_cast<int>(warmUpLogins.size());
    plan.duration = 2s;
    plan.drain = kDrain;
    plan.request = [&](int q) {
        return bench::LoginMessage(warmUpLogins[static_cast<std::size_t>(q)]);
    };
    bench::RunLoad(plan);
    if (g_stopAsked) return std::nullopt;

    plan.servers = servers();  // with the database connections the warm-up opened
    const long long before = claims();
    plan.requestCount =
        static_cast<int>(logins.size()) / (kRequestsPerRound - 1) * kRequestsPerRound;
    plan.duration = kPhaseTime;
    plan.keepBodies = true;
    plan.request = [&](int q) {
        return bench::LoginMessage(logins[static_cast<std::size_t>(LoginOf(q))]);
    };
    result.login = bench::RunLoad(plan);
    const long long after = claims();
    if (before >= 0 && after >= 0) result.claimed = after - before;
    result.tally = TallyHashes(result.login, logins);
    if (g_stopAsked) return std::nullopt;
    return result;
}

// The processes `parent` started that still run.
std::vector<pid_t> ChildrenOf(pid_t parent) {
    std::istringstream text(bench::ReadText("/proc/" + std::to_string(parent) + "/task/" +
                                            std::to_string(parent) + "/children"));
    std::vector<pid_t> children;
    for (pid_t child = 0; text >> child;) children.push_back(child);
    return children;
}

// The PostgreSQL server listening on `port` and its processes (a backend for each connection of
// the instances' pools), for their CPU time; empty when not found.
std::vector<pid_t> PostgresProcesses(int port) {
    const std::string portOption = std::string(1, '\0') + "-p" + std::string(1, '\0') +
                                   std::to_string(port) + std::string(1, '\0');
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        const std::string command = bench::ReadText(entry.path().string() + "/cmdline");
        if (command.rfind(std::string(PostgresCluster::kBinaries) + "/postgres", 0) != 0) continue;
        if (command.find(portOption) == std::string::npos &&
            command.find(" -p " + std::to_string(port) + " ") == std::string::npos)
            continue;
        const pid_t postmaster = static_cast<pid_t>(std::stoi(name));
        std::vector<pid_t> processes = ChildrenOf(postmaster);
        processes.push_back(postmaster);
        return processes;
    }
    return {};
}

std::string HaproxyConfig(int frontPort, int firstPort, int secondPort) {
    // As packaging/haproxy/velquist-service.cfg, on loopback and without its logging and
    // per-client limit (the load is one client of 16 connections).
    return fmt::format(
        "global\n"
        "    maxconn 1024\n"
        "defaults\n"
        "    mode http\n"
        "    timeout connect 5s\n"
        "    timeout client 30s\n"
        "    timeout server 30s\n"
        "    timeout http-keep-alive 5s\n"
        "frontend velquist\n"
        "    bind 127.0.0.1:{}\n"
        "    http-request del-header X-Forwarded-For\n"
        "    option forwardfor\n"
        "    default_backend velquist_instances\n"
        "backend velquist_instances\n"
        "    balance roundrobin\n"
        "    option httpchk\n"
        "    http-check send meth GET uri /healthz\n"
        "    http-check expect status 200\n"
        "    default-server check inter 2s fall 3 rise 2 maxconn 30 pool-max-conn 16\n"
        "    server one 127.0.0.1:{}\n"
        "    server two 127.0.0.1:{}\n",
        frontPort, firstPort, secondPort);
}

void PrintSetup(const SetupResult& setup) {
    bench::PrintPhase(setup.name + ", trivial (GET /)", setup.trivial);
    bench::PrintPhase(setup.name + ", login", setup.login);
    const double trivialRate = setup.trivial.answered / setup.trivial.seconds;
    const double loginRate = setup.login.answered / setup.login.seconds;
    fmt::print(
        "{}: a login costs {:.1f} trivial requests; {} more login answers came after the end, {} "
        "never\n",
        setup.name, trivialRate / loginRate, setup.login.answeredLate, setup.login.cutOff);
    const HashTally& t = setup.tally;
    fmt::print(
        "{}: time hashes answered as logged in: {} (twice: {}); refused answers: {}; logins sent "
        "twice and both answered: {}, of them one logged in: {}, none: {}; time hashes claimed "
        "in the store: {}\n",
        setup.name, t.loggedInOnce, t.loggedInTwice, t.refused, t.pairsAnswered,
        t.pairsOneLoggedIn, t.pairsNoneLoggedIn, setup.claimed);
}

bool Sound(const SetupResult& setup) {
    return setup.tally.loggedInTwice == 0 && setup.claimed == setup.tally.loggedInOnce &&
           setup.login.broken == 0 && setup.login.cutOff == 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string program = bench::ServiceProgram(argc, argv);
    for (const char* needed : {kHaproxy, kTimeout}) {
        if (::access(needed, X_OK) != 0) {
            fmt::print(stderr, "missing {}; run scripts/setup.sh\n", needed);
            return 1;
        }
    }
    const testing::TempFolder scratchFolder;
    const std::filesystem::path scratch = scratchFolder.path();
    const std::vector<LoginRequest> warmUpLogins = bench::DemoLogins(kWarmUpLogins, 2014);
    const std::vector<LoginRequest> logins = bench::DemoLogins(kLoginsPrepared, 2015);
    const std::string loadAverage = bench::ReadText("/proc/loadavg");

    // (a) One instance on its SQLite file, asked directly.
    StopOnSignals();
    std::optional<SetupResult> single;
    std::vector<std::string> perInstance;  // the logins each instance counted
    {
        const auto folder = scratch / "sqlite";
        const auto started = bench::StartService(program, folder);
        if (!started) return 1;
        ChildProcess service(started->pid);
        single = Measure(
            "SQLite, 1 instance", started->port, [&] { return std::vector<pid_t>{started->pid}; },
            warmUpLogins, logins, [&] { return SqliteClaims(folder / "data" / "service.db"); });
        if (!single) return 130;
        perInstance.push_back(Outcomes(started->port));
    }

    // (b) Two instances over one PostgreSQL behind HAProxy.
    PostgresCluster cluster(PostgresCluster::Commits::Synced);
    if (!cluster.running()) {
        fmt::print(stderr, "PostgreSQL did not start: {}\n", cluster.error());
        return 1;
    }
    const std::string databaseName = cluster.freshDatabase();
    if (databaseName.empty()) return 1;
    const std::vector<std::string> store = {"--database", cluster.url(databaseName)};
    const auto first = scratch / "one";
    const auto second = scratch / "two";
    if (!bench::AddDemoAccount(program, first, store)) return 1;
    // Every instance over one database holds a copy of the one key file.
    std::filesystem::create_directories(second / "data");
    std::filesystem::copy_file(first / "data" / "service.key", second / "data" / "service.key");
    std::vector<std::string> serveArgs = store;
    serveArgs.insert(serveArgs.end(),
                     {"--trusted-proxy", "127.0.0.1", "--connections-per-address", "64"});
    const auto firstStarted = bench::Serve(program, first, serveArgs);
    if (!firstStarted) return 1;
    ChildProcess firstService(firstStarted->pid);
    const auto secondStarted = bench::Serve(program, second, serveArgs);
    if (!secondStarted) return 1;
    ChildProcess secondService(secondStarted->pid);

    // A port found free may be taken before HAProxy binds it: try a few.
    ChildProcess haproxy;
    int frontPort = 0;
    for (int attempt = 0; attempt < 5 && frontPort == 0; ++attempt) {
        const int port = testing::ClosedPort();
        const auto config = scratch / "haproxy.cfg";
        std::ofstream(config) << HaproxyConfig(port, firstStarted->port, secondStarted->port);
        ChildProcess started(bench::Spawn({kTimeout, "-k", "5", "180", kHaproxy, "-db", "-f",
                                           config.string()},
                                          (scratch / "haproxy.err").string()));
        // Ready once both instances answered their health check through it.
        int healthy = 0;
        for (int i = 0; i < 100 && healthy < 4 && started.running(); ++i) {
            const auto answer = FetchOnce(port, "/healthz");
            healthy = answer && answer->first == 200 ? healthy + 1 : 0;
            if (healthy == 0) std::this_thread::sleep_for(100ms);
        }
        if (healthy < 4) continue;
        haproxy = std::move(started);
        frontPort = port;
    }
    if (g_stopAsked) return 130;
    if (frontPort == 0) {
        fmt::print(stderr, "HAProxy did not start: {}\n",
                   bench::ReadText((scratch / "haproxy.err").string()));
        return 1;
    }
    const auto servers = [&] {
        std::vector<pid_t> pids = {firstService.pid(), secondService.pid()};
        for (const pid_t proxy : ChildrenOf(haproxy.pid())) pids.push_back(proxy);
        for (const pid_t database : PostgresProcesses(cluster.port())) pids.push_back(database);
        return pids;
    };
    const std::optional<SetupResult> several =
        Measure("PostgreSQL, 2 instances behind HAProxy", frontPort, servers, warmUpLogins, logins,
                [&] {
                    return cluster.count(databaseName,
                                         "SELECT count(*) FROM seen_time WHERE scope='login'");
                });
    if (!several) return 130;
    perInstance.push_back(Outcomes(firstStarted->port));
    perInstance.push_back(Outcomes(secondStarted->port));
    const std::size_t processesBehind = servers().size();
    haproxy.stop();
    firstService.stop();
    secondService.stop();

    fmt::print("program: {}\n", program);
    fmt::print("machine: {} cores; load average before the run: {}", std::thread::hardware_concurrency(),
               loadAverage);
    fmt::print(
        "load: {} kept-alive connections from 127.0.0.1, {} s a phase; of every {} login requests "
        "the second repeats the first's time hash on the next connection\n",
        kConnections, std::chrono::duration<double>(kPhaseTime).count(), kRequestsPerRound);
    fmt::print(
        "server CPU: the service processes; behind HAProxy also HAProxy's and PostgreSQL's "
        "({} processes at the end)\n",
        processesBehind);
    PrintSetup(*single);
    PrintSetup(*several);
    fmt::print("logins the SQLite instance counted: {}\n", perInstance[0]);
    fmt::print("logins the instances behind HAProxy counted: one {}; two {}\n", perInstance[1],
               perInstance[2]);
    const auto rate = [](const bench::PhaseResult& phase) { return phase.answered / phase.seconds; };
    fmt::print(
        "PostgreSQL with 2 instances against SQLite with 1: logins/s {:.2f}x, login p99 {:.2f}x, "
        "trivial rate {:.2f}x\n",
        rate(several->login) / rate(single->login),
        bench::Percentile(several->login.latencies, 0.99) /
            bench::Percentile(single->login.latencies, 0.99),
        rate(several->trivial) / rate(single->trivial));
    const bool sound = Sound(*single) && Sound(*several);
    fmt::print("{}\n", sound ? "no time hash answered twice; every claim matches a login answered"
                             : "FAILED: a time hash answered twice, a claim without its login, or "
                               "a request without an answer");
    return sound ? 0 : 2;
}
