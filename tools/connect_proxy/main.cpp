// velquist-connect-proxy: a CONNECT proxy on 127.0.0.1 for the offline demo and the pictures, so
// the proxy list can be seen at work without any other machine.

#include <charconv>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>
#include <string_view>
#include <thread>

#include "tools/connect_proxy/connect_proxy.h"

namespace {

constexpr const char* kUsage =
    "usage: velquist-connect-proxy --route HOST=PORT [--route HOST=PORT...] [--lifetime SECONDS]\n"
    "                              [--port-file PATH]\n"
    "Opens tunnels to 127.0.0.1:PORT for each HOST named; stops after the lifetime (600 s).\n";

bool ParseNumber(std::string_view text, int low, int high, int& out) {
    int value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || value < low || value > high)
        return false;
    out = value;
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    velquist::standin::ConnectProxyOptions options;
    options.lifetimeSeconds = 600;
    std::string portFile;
    for (int i = 1; i < argc; ++i) {
        const std::string_view flag = argv[i];
        if (flag == "--help" || flag == "-h") {
            std::cout << kUsage;
            return 0;
        }
        if (i + 1 >= argc) {
            std::cerr << kUsage;
            return 2;
        }
        const std::string value = argv[++i];
        if (flag == "--route") {
            const auto equals = value.rfind('=');
            int port = 0;
            if (equals == std::string::npos || equals == 0 ||
                !ParseNumber(std::string_view(value).substr(equals + 1), 1, 65535, port)) {
                std::cerr << kUsage;
                return 2;
            }
            options.routes[value.substr(0, equals)] = port;
        } else if (flag == "--lifetime") {
            if (!ParseNumber(value, 1, 86400, options.lifetimeSeconds)) {
                std::cerr << kUsage;
                return 2;
            }
        } else if (flag == "--port-file") {
            portFile = value;
        } else {
            std::cerr << kUsage;
            return 2;
        }
    }
    if (options.routes.empty()) {
        std::cerr << kUsage;
        return 2;
    }
    velquist::standin::ConnectProxy proxy;
    if (!proxy.start(options)) {
        std::cerr << "velquist-connect-proxy: cannot listen on 127.0.0.1\n";
        return 1;
    }
    std::cout << proxy.url() << std::endl;
    if (!portFile.empty()) {
        const std::string temporary = portFile + ".tmp";
        std::ofstream(temporary) << proxy.port() << "\n";
        std::rename(temporary.c_str(), portFile.c_str());
    }
    std::this_thread::sleep_for(std::chrono::seconds(options.lifetimeSeconds));
    proxy.stop();
    return 0;
}
