// velquist-connect-proxy: a CONNECT proxy on 127.0.0.1 for the offline demo and the pictures, so
// the proxy list can be seen at work without any other machine.

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "core/command_line.h"
#include "tools/connect_proxy/connect_proxy.h"

int main(int argc, char** argv) {
    velquist::standin::ConnectProxyOptions options;
    // Replaces the library default of 120 seconds.
    options.lifetimeSeconds = 600;
    std::string portFile;
    std::vector<std::string> routes;
    velquist::CommandLine line(
        "velquist-connect-proxy",
        "A CONNECT proxy on 127.0.0.1: opens tunnels to 127.0.0.1:PORT for each HOST named.");
    CLI::App& app = line.root();
    app.add_option("--route", routes, "a host the proxy tunnels to a local port; may be repeated")
        ->option_text("HOST=PORT")
        ->required()
        ->take_all()
        ->check(CLI::Validator(
            [](std::string& route) -> std::string {
                // The split is at the last '=', so "a=b=8080" gives host "a=b". A missing '=' or
                // an empty host fails.
                const auto equals = route.rfind('=');
                std::string port = equals == std::string::npos ? "" : route.substr(equals + 1);
                if (equals == std::string::npos || equals == 0 ||
                    !velquist::WholeNumber(1, 65535)(port).empty())
                    return "takes HOST=PORT with a port from 1 to 65535";
                return {};
            },
            "", "route"));
    app.add_option("--lifetime", options.lifetimeSeconds, "stop after this long (default 600)")
        ->option_text("SECONDS")
        ->check(velquist::WholeNumber(1, 86400, "seconds"));
    app.add_option("--port-file", portFile, "where the port is written")->option_text("PATH");
    // A value here means the parse ended the run, with help or an error, and the program exits
    // with it.
    if (const auto exitCode = line.parse(argc, argv, std::cout, std::cerr)) return *exitCode;
    for (const std::string& route : routes) {
        const auto equals = route.rfind('=');
        // Each route was already checked, so stoi gets a number from 1 to 65535. A repeated host
        // keeps its last port.
        options.routes[route.substr(0, equals)] = std::stoi(route.substr(equals + 1));
    }
    velquist::standin::ConnectProxy proxy;
    if (!proxy.start(options)) {
        std::cerr << "velquist-connect-proxy: cannot listen on 127.0.0.1\n";
        return 1;
    }
    std::cout << proxy.url() << std::endl;
    if (!portFile.empty()) {
        // The port is written to a temporary file and then renamed, so a reader never sees a
        // half-written file.
        const std::string temporary = portFile + ".tmp";
        std::ofstream(temporary) << proxy.port() << "\n";
        std::rename(temporary.c_str(), portFile.c_str());
    }
    // The proxy also stops itself after the same lifetime; stop() then joins its threads.
    std::this_thread::sleep_for(std::chrono::seconds(options.lifetimeSeconds));
    proxy.stop();
    return 0;
}
