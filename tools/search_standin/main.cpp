// velquist-search-standin: serves result pages on 127.0.0.1 for the offline demo and benchmarks.

#include <signal.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iostream>
#include <string>

#include "core/command_line.h"
#include "core/file_replace.h"
#include "tools/search_standin/search_standin.h"

int main(int argc, char** argv) {
    velquist::standin::StandinOptions options;
    std::string portFile;
    std::string certFile;
    velquist::CommandLine line(
        "velquist-search-standin",
        "Serves result pages on 127.0.0.1 for the offline demo and the benchmarks.");
    CLI::App& app = line.root();
    // Registers an integer option that is rejected unless it lies between low and high inclusive,
    // with text as its placeholder in help. For example, --fail-status accepts 100 through 599.
    const auto number = [&app](const char* name, int& into, long long low, long long high,
                               const char* text, const char* description) {
        app.add_option(name, into, description)
            ->option_text(text)
            ->check(velquist::WholeNumber(low, high));
    };
    number("--port", options.port, 0, 65535, "N", "the port; 0 picks a free one");
    app.add_option("--world", options.worldPath, "the keywords and their result pages (JSON)")
        ->option_text("FILE");
    number("--lifetime", options.lifetimeSeconds, 0, 7 * 24 * 3600, "SECONDS",
           "stop after this long (0: never)");
    number("--rate", options.rateLimitPerSecond, 0, 1000000, "PER_SECOND",
           "requests answered a second (0: no limit)");
    number("--fail-every", options.failEveryNth, 0, 1000000, "N",
           "answer every Nth request with --fail-status");
    number("--fail-status", options.failStatus, 100, 599, "CODE", "the status of those answers");
    number("--drop-every", options.dropEveryNth, 0, 1000000, "N",
           "close the connection on every Nth request unanswered");
    app.add_option("--port-file", portFile, "where the port is written")->option_text("PATH");
    app.add_option("--cert-file", certFile, "where the server's certificate is written")
        ->option_text("PATH");
    app.add_option("--ca-file", options.caFile,
                   "where the certificate of the stand-in's own authority is written, which\n"
                   "clients trust through their CA file (velquist --ca-file PATH)")
        ->option_text("PATH");
    // take_all keeps the hosts from every occurrence of --cert-name instead of only the last one.
    app.add_option("--cert-name", options.certificateNames,
                   "adds a host name the server's certificate covers besides 127.0.0.1 and\n"
                   "localhost (for a proxy that routes that name here); may be repeated")
        ->option_text("HOST")
        ->take_all();
    // When parse yields an exit code, that code is returned unchanged and nothing is started.
    if (const auto exitCode = line.parse(argc, argv, std::cout, std::cerr)) return *exitCode;

    // Blocked before any thread exists, so only the wait below ever sees these signals.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    velquist::standin::SearchStandin standin;
    if (!standin.start(options)) {
        std::cerr << "cannot start: " << standin.lastError() << "\n";
        return 1;
    }
    // The certificate and port are read only after start succeeds. With --port 0, the actual port
    // is known only at that point.
    if (!certFile.empty() && !velquist::ReplaceFile(certFile, standin.certificatePem())) {
        std::cerr << "cannot write " << certFile << ": " << std::strerror(errno) << "\n";
        return 1;
    }
    // Written after the certificate, so once the port file exists the certificate file is already
    // in place.
    if (!portFile.empty() &&
        !velquist::ReplaceFile(portFile, std::to_string(standin.port()) + "\n")) {
        std::cerr << "cannot write " << portFile << ": " << std::strerror(errno) << "\n";
        return 1;
    }
    std::cout << "listening on " << standin.host() << std::endl;

    // The wait times out every 200 ms so that running() turning false ends the loop even when no
    // signal arrives.
    const timespec tick{0, 200 * 1000 * 1000};
    while (standin.running()) {
        // Because both signals are blocked, they stay pending and are taken here. A timeout or
        // interruption returns -1, and the loop checks running() again.
        const int signal = sigtimedwait(&stopSignals, nullptr, &tick);
        if (signal == SIGINT || signal == SIGTERM) {
            break;
        }
    }
    // Reached both after a stop signal and after the server has stopped by itself.
    standin.stop();
    return 0;
}
