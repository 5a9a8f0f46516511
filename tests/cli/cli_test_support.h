#pragma once

#include <fcntl.h>
#include <pty.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "temp_folder.h"
#include "usage_error.h"

namespace velquist::testing {

struct CliResult {
    int exitCode = -1;
    std::string out;
    std::string err;
};

inline bool Has(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

inline std::string ReadWhole(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// The problem named by velquist's usage error for COMMAND ("query natural"; "" for the program
// itself), or what came instead.
inline std::string UsageProblem(const CliResult& r, const std::string& command) {
    return UsageProblem(r.exitCode, r.out, r.err, "velquist", command);
}

// Runs SQL on the database of `dataDir`, which an earlier command has created, as another
// program could; "" when it ran, else SQLite's message.
inline std::string RunSql(const std::string& dataDir, const std::string& sql) {
    sqlite3* db = nullptr;
    if (sqlite3_open((dataDir + "/database/main_360.db").c_str(), &db) != SQLITE_OK) {
        sqlite3_close(db);
        return "the database cannot be opened";
    }
    char* error = nullptr;
    const int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error);
    const std::string message = rc == SQLITE_OK ? "" : error ? error : "SQLite error";
    sqlite3_free(error);
    sqlite3_close(db);
    return message;
}

// Runs the real `velquist` program with a data folder of its own; optionally feeds stdin and
// sends SIGINT once stdout holds `interruptAfter`.
class CliRunner {
  public:
    CliRunner() : dataDir(m_folder.file("data")) {}

    CliResult run(std::vector<std::string> args, const std::string& input = "",
                  const std::string& interruptAfter = "") const {
        const std::string outPath = m_folder.file("out.txt");
        const std::string errPath = m_folder.file("err.txt");
        const std::string inPath = m_folder.file("in.txt");
        std::ofstream(inPath, std::ios::binary) << input;
        // Built before the fork: the child of a threaded test may only exec.
        std::vector<std::string> full = FullArguments(std::move(args));
        std::vector<char*> argv = Pointers(full);
        std::vector<std::string> env = ChildEnvironment();
        std::vector<char*> envp = Pointers(env);

        const pid_t pid = fork();
        if (pid == 0) {
            const int in = open(inPath.c_str(), O_RDONLY);
            const int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            const int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            dup2(in, 0);
            dup2(out, 1);
            dup2(err, 2);
            if (!workingFolder.empty() && chdir(workingFolder.c_str()) != 0) _exit(126);
            execve(argv[0], argv.data(), envp.data());
            _exit(127);
        }
        if (!interruptAfter.empty()) {
            const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
            while (std::chrono::steady_clock::now() < limit &&
                   ReadWhole(outPath).find(interruptAfter) == std::string::npos)
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            kill(pid, SIGINT);
        }
        int status = 0;
        waitpid(pid, &status, 0);
        CliResult result;
        result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        result.out = ReadWhole(outPath);
        result.err = ReadWhole(errPath);
        return result;
    }

    // Runs the program on a terminal `columns` wide (0: a terminal that does not say its width),
    // with nothing on its input; its stdout and stderr both on that terminal, as they come.
    CliResult runOnTerminal(std::vector<std::string> args, unsigned short columns) const {
        std::vector<std::string> full = FullArguments(std::move(args));
        std::vector<char*> argv = Pointers(full);
        std::vector<std::string> env = ChildEnvironment();
        std::vector<char*> envp = Pointers(env);
        winsize size{};
        size.ws_row = 50;
        size.ws_col = columns;
        int terminal = -1;
        const pid_t pid = forkpty(&terminal, nullptr, nullptr, &size);
        if (pid == 0) {
            execve(argv[0], argv.data(), envp.data());
            _exit(127);
        }
        CliResult result;
        if (pid < 0) return result;
        char buffer[4096];
        for (;;) {
            const ssize_t got = read(terminal, buffer, sizeof buffer);
            if (got > 0) {
                result.out.append(buffer, static_cast<std::size_t>(got));
            } else if (got == 0 || errno != EINTR) {
                break;  // EIO once the program has closed its side
            }
        }
        close(terminal);
        int status = 0;
        waitpid(pid, &status, 0);
        result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        // The terminal turns every line end into CR LF.
        std::string text;
        for (std::size_t i = 0; i < result.out.size(); ++i)
            if (!(result.out[i] == '\r' && i + 1 < result.out.size() && result.out[i + 1] == '\n'))
                text += result.out[i];
        result.out = text;
        return result;
    }

    std::string folder() const { return m_folder.path(); }
    // Where a test's search stand-in writes its authority's certificate, which the program is
    // told to trust (--ca-file, ca_file, VELQUIST_CA_FILE).
    std::string caFile() const { return m_folder.file("standin-ca.pem"); }

  private:
    std::vector<std::string> FullArguments(std::vector<std::string> args) const {
        std::vector<std::string> full = {
            program.empty() ? std::string(VELQUIST_BINARY_DIR) + "/cli/velquist" : program};
        if (!dataDir.empty()) {
            full.push_back("--data-dir");
            full.push_back(dataDir);
        }
        for (auto& extra : globalArgs) full.push_back(extra);
        for (auto& a : args) full.push_back(std::move(a));
        return full;
    }

    static std::vector<char*> Pointers(std::vector<std::string>& texts) {
        std::vector<char*> pointers;
        for (auto& text : texts) pointers.push_back(text.data());
        pointers.push_back(nullptr);
        return pointers;
    }

    std::vector<std::string> ChildEnvironment() const {
        std::vector<std::string> env;
        for (char** e = environ; *e; ++e) {
            const std::string entry = *e;
            const std::string name = entry.substr(0, entry.find('='));
            bool replaced = false;
            for (const auto& change : environment) replaced = replaced || change.first == name;
            if (!replaced) env.push_back(entry);
        }
        for (const auto& [name, value] : environment)
            if (value) env.push_back(name + "=" + *value);
        return env;
    }

    TempFolder m_folder;  // first: dataDir lives in it

  public:
    std::string dataDir;
    std::vector<std::string> globalArgs;
    // Set (or, for nullopt, removed) in the program's environment only.
    std::vector<std::pair<std::string, std::optional<std::string>>> environment;
    std::string program;        // empty: the built velquist
    std::string workingFolder;  // empty: the test's own
};

}  // namespace velquist::testing
