// Start of the command line: `velquist sites list` and `velquist keywords list` of a small list
// against the sqlite3 shell reading the same rows, run in turn (program, shell, program, shell,
// ...) so that both see the same load, many times; the medians and their ratio, of the time
// from start to exit and of the processor time (user and system) the process used, which a
// busy machine disturbs less.
//
//   cli_start_bench [--runs N] [VELQUIST...]
// Each VELQUIST given (default: this build's) is measured against the shell in the same run, so
// an older build's program can be set beside this one's.

#include <fcntl.h>
#include <fmt/format.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

const char* const kSqliteShell = "/usr/bin/sqlite3";
constexpr int kSites = 3;
constexpr int kKeywords = 20;

double Median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

struct RunTime {
    double wallMs = -1;  // negative: could not be started, or did not exit with 0
    double cpuMs = -1;
};

double Milliseconds(const timeval& time) {
    return static_cast<double>(time.tv_sec) * 1e3 + static_cast<double>(time.tv_usec) / 1e3;
}

// Runs the program with its output discarded; the times it took.
RunTime TimedRun(std::vector<std::string> arguments) {
    std::vector<char*> argv;
    for (std::string& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    const auto start = Clock::now();
    pid_t pid = 0;
    const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return {};
    int status = 0;
    rusage usage{};
    if (wait4(pid, &status, 0, &usage) != pid) return {};
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return {};
    return {ms, Milliseconds(usage.ru_utime) + Milliseconds(usage.ru_stime)};
}

struct Pair {
    const char* name;
    std::vector<std::string> command;  // after "velquist --data-dir DIR"
    std::string sql;                   // the same rows for the shell
};

}  // namespace

int main(int argc, char** argv) {
    int runs = 301;
    std::vector<std::string> programs;
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        if (argument == "--runs" && i + 1 < argc) {
            runs = std::max(1, std::atoi(argv[++i]));
        } else {
            programs.push_back(std::filesystem::absolute(argument).string());
        }
    }
    if (programs.empty()) programs.push_back(std::string(VELQUIST_BINARY_DIR) + "/cli/velquist");

    char folderTemplate[] = "/tmp/velquist-cli-start-XXXXXX";
    if (!mkdtemp(folderTemplate)) return 1;
    const std::string dataDir = folderTemplate;
    const std::string db = dataDir + "/database/main_360.db";
    // The list, made by the first program given; a small one, so the start is what is timed.
    std::vector<std::string> add = {programs[0], "--data-dir", dataDir, "keywords", "add"};
    for (int k = 1; k <= kKeywords; ++k) add.push_back(fmt::format("keyword {}", k));
    bool made = TimedRun(add).wallMs >= 0;
    for (int s = 1; s <= kSites; ++s)
        made = made && TimedRun({programs[0], "--data-dir", dataDir, "sites", "add",
                                 fmt::format("site{}.example.com", s)})
                               .wallMs >= 0;
    if (!made) {
        fmt::print(stderr, "cli_start_bench: {} could not make the list\n", programs[0]);
        return 1;
    }

    const Pair pairs[] = {
        {"sites list", {"sites", "list"}, "SELECT urlid,url,selected FROM website ORDER BY url;"},
        {"keywords list",
         {"keywords", "list"},
         "SELECT k.id,k.keyword,k.time,r.url,r.rank FROM seokeyword k LEFT JOIN seorank r ON "
         "r.keywordId=k.keywordId ORDER BY k.id;"},
    };
    fmt::print("{} sites, {} keywords; {} runs each, program and shell in turn; medians\n\n",
               kSites, kKeywords, runs);
    fmt::print("{:<16} {:>10} {:>10} {:>7} {:>10} {:>10} {:>7}  {}\n", "command", "velquist",
               "sqlite3", "ratio", "cpu", "cpu", "ratio", "program");
    int failures = 0;
    for (const Pair& pair : pairs) {
        for (const std::string& program : programs) {
            std::vector<std::string> command = {program, "--data-dir", dataDir};
            command.insert(command.end(), pair.command.begin(), pair.command.end());
            std::vector<double> ours;
            std::vector<double> shell;
            std::vector<double> ourCpu;
            std::vector<double> shellCpu;
            for (int run = 0; run < runs; ++run) {
                const RunTime a = TimedRun(command);
                const RunTime b = TimedRun({kSqliteShell, db, pair.sql});
                if (a.wallMs < 0 || b.wallMs < 0) {
                    ++failures;
                    break;
                }
                ours.push_back(a.wallMs);
                shell.push_back(b.wallMs);
                ourCpu.push_back(a.cpuMs);
                shellCpu.push_back(b.cpuMs);
            }
            if (ours.empty()) {
                fmt::print("{:<16} failed: {}\n", pair.name, program);
                continue;
            }
            const double ourMedian = Median(ours);
            const double shellMedian = Median(shell);
            const double ourCpuMedian = Median(ourCpu);
            const double shellCpuMedian = Median(shellCpu);
            fmt::print(
                "{:<16} {:>8.2f}ms {:>8.2f}ms {:>6.2f}x {:>8.2f}ms {:>8.2f}ms {:>6.2f}x  {}\n",
                pair.name, ourMedian, shellMedian, ourMedian / shellMedian, ourCpuMedian,
                shellCpuMedian, ourCpuMedian / shellCpuMedian, program);
        }
    }
    std::filesystem::remove_all(dataDir);
    return failures == 0 ? 0 : 1;
}
