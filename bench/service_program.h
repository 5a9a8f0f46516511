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

#include "services/envelope.h"
#include "services/login.h"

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

// Makes `folder` with the demo account in the store `storeArgs` name ("--database URL"; none for
// the SQLite file in the folder); false, with the reason on the standard error, when it fails.
inline bool AddDemoAccount(const std::string& program, const std::filesystem::path& folder,
                           const std::vector<std::string>& storeArgs = {}) {
    std::filesystem::create_directories(folder);
    std::vector<std::string> args = {program, "--data", (folder / "data").string()};
    args.insert(args.end(), storeArgs.begin(), storeArgs.end());
    args.insert(args.end(), {"account", "add", "demo", "demo1234"});
    const std::string errPath = (folder / "add.err").string();
    int status = 0;
    const pid_t add = Spawn(args, errPath);
    if (add <= 0 || ::waitpid(add, &status, 0) != add || status != 0) {
        fmt::print(stderr, "cannot run {}: {}\n", program, ReadText(errPath));
        return false;
    }
    return true;
}

// Starts the service over `folder` (as AddDemoAccount made it) with `moreArgs` added to "serve";
// nullopt, with the reason on the standard error, when it does not start.
inline std::optional<RunningService> Serve(const std::string& program,
                                           const std::filesystem::path& folder,
                                           const std::vector<std::string>& moreArgs = {}) {
    std::filesystem::create_directories(folder);
    const std::string portFile = (folder / "port").string();
    RunningService service;
    service.errPath = (folder / "service.err").string();
    std::vector<std::string> args = {program,      "serve",    "--data",     (folder / "data").string(),
                                     "--port",     "0",        "--port-file", portFile,
                                     "--lifetime", "120"};
    args.insert(args.end(), moreArgs.begin(), moreArgs.end());
    service.pid = Spawn(args, service.errPath);
    for (int i = 0; i < 500 && service.port == 0 && service.pid > 0; ++i) {
        const std::string text = ReadText(portFile);
        if (!text.empty()) service.port = std::stoi(text);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (service.port == 0) {
        fmt::print(stderr, "the service did not start: {}\n", ReadText(service.errPath));
        if (service.pid > 0) {
            ::kill(service.pid, SIGTERM);
            ::waitpid(service.pid, nullptr, 0);
        }
        return std::nullopt;
    }
    return service;
}

// Makes `folder` with the demo account and starts the service over it; nullopt, with the reason
// on the standard error, when either fails.
inline std::optional<RunningService> StartService(const std::string& program,
                                                  const std::filesystem::path& folder) {
    if (!AddDemoAccount(program, folder)) return std::nullopt;
    return Serve(program, folder);
}

// `count` logins of the demo account as the client sends them, each with a time text of its own:
// one a second from the start of `year`.
inline std::vector<LoginRequest> DemoLogins(int count, int year) {
    std::vector<LoginRequest> logins;
    logins.reserve(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
        const int day = i / 86400;
        const int second = i % 86400;
        logins.push_back(BuildLoginRequest(
            "demo", Md5HexUpper("demo1234"),
            fmt::format("{}-{:02}-{:02} {:02}:{:02}:{:02}", year, 1 + day / 28, 1 + day % 28,
                        second / 3600, second / 60 % 60, second % 60)));
    }
    return logins;
}

// A login as a kept-alive HTTP/1.1 request.
inline std::string LoginMessage(const LoginRequest& login) {
    return fmt::format(
        "POST /clientlogin/ HTTP/1.1\r\nHost: h\r\n"
        "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: {}\r\n\r\n{}",
        login.body.size(), login.body);
}

// The trivial request: the home page, a fixed text that touches no store.
inline constexpr const char* kHomeMessage = "GET / HTTP/1.1\r\nHost: h\r\n\r\n";

inline void StopService(const RunningService& service) {
    ::kill(service.pid, SIGTERM);
    int status = 0;
    ::waitpid(service.pid, &status, 0);
}

}  // namespace velquist::bench
