#pragma once

// The vendor service program as the service benchmarks run it: a data folder of its own with the
// account "demo" (password "demo1234"), serving on a free loopback port for at most two minutes.
// Needs VELQUIST_BINARY_DIR and the fmt library.

#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace velquist::bench {

inline std::string ReadText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Starts a program with its standard output discarded and its standard error in `errPath`.
inline pid_t Spawn(std::vector<std::string> args, const std::string& errPath) {
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    pid_t pid = -1;
    if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

// The program a bench was given as its first argument, or the one built beside it.
inline std::string ServiceProgram(int argc, char** argv) {
    return argc > 1 ? argv[1] : std::string(VELQUIST_BINARY_DIR) + "/server/velquist-service";
}

struct RunningService {
    pid_t pid = -1;
    int port = 0;
    std::string errPath;  // what the service writes to its standard error
};

// Makes `folder` with the demo account and starts the service over it; nullopt, with the reason
// on the standard error, when either fails.
inline std::optional<RunningService> StartService(const std::string& program,
                                                  const std::filesystem::path& folder) {
    std::filesystem::create_directories(folder);
    const std::string data = (folder / "data").string();
    const std::string portFile = (folder / "port").string();
    RunningService service;
    service.errPath = (folder / "service.err").string();

    int status = 0;
    const pid_t add = Spawn({program, "--data", data, "account", "add", "demo", "demo1234"},
                            (folder / "add.err").string());
    if (add <= 0 || ::waitpid(add, &status, 0) != add || status != 0) {
        fmt::print(stderr, "cannot run {}\n", program);
        return std::nullopt;
    }
    service.pid = Spawn({program, "serve", "--data", data, "--port", "0", "--port-file", portFile,
                         "--lifetime", "120"},
                        service.errPath);
    for (int i = 0; i < 500 && service.port == 0; ++i) {
        const std::string text = ReadText(portFile);
        if (!text.empty()) service.port = std::stoi(text);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (service.port == 0) {
        fmt::print(stderr, "the service did not start: {}\n", ReadText(service.errPath));
        return std::nullopt;
    }
    return service;
}

inline void StopService(const RunningService& service) {
    ::kill(service.pid, SIGTERM);
    int status = 0;
    ::waitpid(service.pid, &status, 0);
}

}  // namespace velquist::bench
