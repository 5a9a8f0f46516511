#pragma once

#include <fcntl.h>
#include <libpq-fe.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "closed_port.h"

namespace velquist::testing {

// A PostgreSQL cluster of the tests' own in a fresh temporary folder, listening on 127.0.0.1
// and a free port only, stopped and removed when the object goes. PostgreSQL refuses to run as
// root, so under root its programs run as "nobody" on a folder that user owns. A watchdog stops
// and removes the cluster should the test program die without its destructor.
class PostgresCluster {
  public:
    static constexpr const char* kBinaries = "/usr/lib/postgresql/15/bin";
    static constexpr const char* kUser = "velquist";

    // The tests trade durability for speed; a benchmark set against SQLite's synced commits
    // keeps PostgreSQL's own: a commit is answered once it is on disk.
    enum class Commits { Unsynced, Synced };

    explicit PostgresCluster(Commits commits = Commits::Unsynced) {
        if (::access((std::string(kBinaries) + "/pg_ctl").c_str(), X_OK) != 0) {
            m_error = std::string("PostgreSQL 15 is not installed (no ") + kBinaries + "/pg_ctl)";
            return;
        }
        char pattern[] = "/tmp/velquist-pg-XXXXXX";
        if (!::mkdtemp(pattern)) {
            m_error = "cannot make a temporary folder";
            return;
        }
        m_folder = pattern;
        m_asNobody = ::geteuid() == 0;
        if (m_asNobody && ::chown(m_folder.c_str(), 65534, 65534) != 0) {
            m_error = "cannot give " + m_folder + " to nobody";
            return;
        }
        startWatchdog();
        if (!run({std::string(kBinaries) + "/initdb", "-D", dataFolder(), "-U", kUser, "-A",
                  "trust", "-E", "UTF8", "--locale=C", "--no-sync", "--no-instructions"},
                 std::chrono::seconds(120))) {
            m_error = "initdb failed: " + readLog();
            return;
        }
        // A port found free may be taken before the server binds it: try a few.
        for (int attempt = 0; attempt < 5 && m_port == 0; ++attempt) {
            const int port = ClosedPort();
            const std::string options =
                "-p " + std::to_string(port) + " -c listen_addresses=127.0.0.1 -k " + m_folder +
                " -c max_connections=200" +
                (commits == Commits::Unsynced
                     ? " -c fsync=off -c synchronous_commit=off -c full_page_writes=off"
                     : "");
            if (run({std::string(kBinaries) + "/pg_ctl", "-D", dataFolder(), "-l",
                     m_folder + "/server.log", "-o", options, "-w", "-t", "60", "start"},
                    std::chrono::seconds(90)))
                m_port = port;
        }
        if (m_port == 0) m_error = "pg_ctl start failed: " + readLog();
    }

    ~PostgresCluster() {
        if (m_port != 0)
            run({std::string(kBinaries) + "/pg_ctl", "-D", dataFolder(), "-m", "immediate", "-w",
                 "-t", "60", "stop"},
                std::chrono::seconds(90));
        if (m_watchdog > 0) {
            ::kill(m_watchdog, SIGKILL);
            ::waitpid(m_watchdog, nullptr, 0);
        }
        if (!m_folder.empty()) {
            std::error_code ignored;
            std::filesystem::remove_all(m_folder, ignored);
        }
    }
    PostgresCluster(const PostgresCluster&) = delete;
    PostgresCluster& operator=(const PostgresCluster&) = delete;

    bool running() const { return m_port != 0; }
    const std::string& error() const { return m_error; }
    int port() const { return m_port; }

    std::string url(const std::string& database = "postgres") const {
        return "postgresql://" + std::string(kUser) + "@127.0.0.1:" + std::to_string(m_port) +
               "/" + database;
    }

    // A new, empty database; its name, or "" when it could not be made.
    std::string freshDatabase() {
        const std::string name = "test_" + std::to_string(++m_databases);
        return execute("postgres", "CREATE DATABASE " + name) ? name : std::string();
    }

    // Runs `sql` in `database`; false when it fails.
    bool execute(const std::string& database, const std::string& sql) const {
        return query(database, sql) != nullptr;
    }

    // The number `sql` selects in `database`; -1 when it fails.
    long long count(const std::string& database, const std::string& sql) const {
        const auto result = query(database, sql);
        if (!result || PQntuples(result.get()) != 1) return -1;
        return std::atoll(PQgetvalue(result.get(), 0, 0));
    }

  private:
    using Result = std::unique_ptr<PGresult, decltype(&PQclear)>;

    // The result of `sql` in `database`, on a connection of its own; nullptr when it fails.
    Result query(const std::string& database, const std::string& sql) const {
        const std::unique_ptr<PGconn, decltype(&PQfinish)> connection(
            PQconnectdb(url(database).c_str()), &PQfinish);
        if (PQstatus(connection.get()) != CONNECTION_OK) return Result(nullptr, &PQclear);
        Result result(PQexec(connection.get(), sql.c_str()), &PQclear);
        const auto status = PQresultStatus(result.get());
        if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) result.reset();
        return result;
    }

    std::string dataFolder() const { return m_folder + "/data"; }

    std::string readLog() const {
        std::string text;
        for (const char* name : {"/command.log", "/server.log"}) {
            const int fd = ::open((m_folder + name).c_str(), O_RDONLY | O_CLOEXEC);
            if (fd < 0) continue;
            char buffer[4096];
            ssize_t n = 0;
            while ((n = ::read(fd, buffer, sizeof buffer)) > 0) text.append(buffer, n);
            ::close(fd);
        }
        return text;
    }

    // Runs a PostgreSQL program (as nobody under root) with its output in command.log; false
    // when it fails or outlasts `limit` (it is then killed).
    bool run(std::vector<std::string> args, std::chrono::seconds limit) const {
        if (m_asNobody)
            args.insert(args.begin(), {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534",
                                       "--clear-groups", "--"});
        std::vector<char*> argv;
        for (auto& arg : args) argv.push_back(arg.data());
        argv.push_back(nullptr);
        const std::string logPath = m_folder + "/command.log";
        const pid_t pid = ::fork();
        if (pid == 0) {
            const int log = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0666);
            const int in = ::open("/dev/null", O_RDONLY);
            ::dup2(in, 0);
            ::dup2(log, 1);
            ::dup2(log, 2);
            if (::chdir(m_folder.c_str()) != 0) ::_exit(126);
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
        if (pid < 0) return false;
        const auto deadline = std::chrono::steady_clock::now() + limit;
        int status = 0;
        while (::waitpid(pid, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > deadline) {
                ::kill(pid, SIGKILL);
                ::waitpid(pid, &status, 0);
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }

    // A shell that waits for this program to end, then stops the cluster and removes its
    // folder; killed by the destructor, which does that itself.
    void startWatchdog() {
        const std::string stop = std::string(m_asNobody ? "/usr/bin/setpriv --reuid=65534 "
                                                          "--regid=65534 --clear-groups -- "
                                                        : "") +
                                 kBinaries + "/pg_ctl -D '" + dataFolder() +
                                 "' -m immediate -w -t 30 stop";
        const std::string script = "while kill -0 " + std::to_string(::getpid()) +
                                   " 2>/dev/null; do sleep 1; done; " + stop +
                                   " >/dev/null 2>&1; rm -rf '" + m_folder + "'";
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::setsid();
            const int null = ::open("/dev/null", O_RDWR);
            ::dup2(null, 0);
            ::dup2(null, 1);
            ::dup2(null, 2);
            ::execl("/bin/sh", "sh", "-c", script.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        m_watchdog = pid;
    }

    std::string m_folder;
    std::string m_error;
    bool m_asNobody = false;
    int m_port = 0;
    int m_databases = 0;
    pid_t m_watchdog = -1;
};

}  // namespace velquist::testing
