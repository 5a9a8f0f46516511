// Logins against a trivial request to the same vendor service program, under the same load: a
// load client of 16 kept-alive connections from 127.0.0.1 first asks for the home page (a fixed
// text, no store) for a few seconds, then logs in for a few seconds, each login with a time hash
// of its own as the client makes them. It prints requests a second, the median and 99th
// percentile answer times and the service's CPU use of both, the ratio of the two rates, and
// whether every login was answered as logged in.
//
//   service_login_bench [PATH-TO-velquist-service]

#include <fmt/format.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "load_client.h"
#include "services/envelope.h"
#include "services/login.h"

namespace {

using namespace std::chrono_literals;
using namespace velquist;

constexpr int kConnections = 16;
constexpr auto kPhaseTime = 4s;
// Logins prepared ahead, so the load client spends nothing on them while it measures; a phase
// also ends when they run out.
constexpr int kLoginsPrepared = 40000;
constexpr int kRequestsMax = 400000;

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
    const std::vector<LoginRequest> logins = bench::DemoLogins(kLoginsPrepared, 2015);
    const auto loginMessage = [&logins](int number) {
        return bench::LoginMessage(logins[static_cast<std::size_t>(number)]);
    };
    const auto homeMessage = [](int) { return std::string(bench::kHomeMessage); };

    // A short warm-up of both, so neither phase pays for first connections and page faults.
    bench::LoadPlan plan;
    plan.port = port;
    plan.connections = kConnections;
    plan.servers = {service};
    plan.requestCount = kRequestsMax;
    plan.duration = 300ms;
    plan.request = homeMessage;
    bench::RunLoad(plan);
    plan.duration = kPhaseTime;
    const bench::PhaseResult trivial = bench::RunLoad(plan);
    plan.requestCount = kLoginsPrepared;
    plan.request = loginMessage;
    plan.keepBodies = true;
    const bench::PhaseResult login = bench::RunLoad(plan);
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
    bench::PrintPhase("trivial (GET /)", trivial);
    bench::PrintPhase("login", login);
    const double trivialRate = trivial.answered / trivial.seconds;
    const double loginRate = login.answered / login.seconds;
    const double p99 = bench::Percentile(login.latencies, 0.99);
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
