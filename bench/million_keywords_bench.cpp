// Runs the real command line over a list of a million keywords with five sites each: "keywords
// list" in every format and "export", measuring each run's peak resident size (wait4) and time
// against the sqlite3 shell reading the same rows in the same run. With --baseline PROGRAM the same
// commands run through another build of velquist too, for the figures before a change.
//
//   million_keywords_bench [--scale S] [--runs N] [--baseline PROGRAM]
//
// --scale 0.1 lists 100,000 keywords. The database has one check of history per keyword and
// site, so "export --history" at full scale has more rows than a worksheet and is refused.

#include <fcntl.h>
#include <fmt/format.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/schema.h"
#include "core/user_notifier.h"

namespace {

using Clock = std::chrono::steady_clock;

// Each keyword gets one seorank row and one rankhistory row per site, so the full scale of
// 1,000,000 keywords writes 5,000,000 of each.
constexpr int kSites = 5;
// RunProgram starts programs with execv, which does not search PATH, so the shell is named by its
// full path.
const char* const kSqliteShell = "/usr/bin/sqlite3";

// Deleter for Database, so the connection is closed on every return of BuildDatabase, including
// the early returns of false.
struct DatabaseCloser {
    void operator()(sqlite3* db) const noexcept { sqlite3_close(db); }
};
// Statements are declared after the Database in BuildDatabase, so they are destroyed first;
// sqlite3_close does not close a connection that still has unfinalized statements.
struct StatementFinalizer {
    void operator()(sqlite3_stmt* statement) const noexcept { sqlite3_finalize(statement); }
};
using Database = std::unique_ptr<sqlite3, DatabaseCloser>;
using Statement = std::unique_ptr<sqlite3_stmt, StatementFinalizer>;

// The length -1 makes SQLite read the SQL up to its terminating NUL; the returned Statement owns
// the prepared statement and finalizes it.
Statement Prepare(sqlite3* db, const char* sql) {
    sqlite3_stmt* statement = nullptr;
    sqlite3_prepare_v2(db, sql, -1, &statement, nullptr);
    return Statement(statement);
}

// Runs a prepared INSERT once and resets it so it can be bound and stepped again for the next row;
// bindings survive the reset. True only on SQLITE_DONE, so any failed insert ends the build.
bool StepOnce(sqlite3_stmt* statement) {
    const bool done = sqlite3_step(statement) == SQLITE_DONE;
    sqlite3_reset(statement);
    return done;
}

std::string SiteUrl(int s) { return fmt::format("www.site{}.com", s); }

// The list and one check of history per keyword and site, in one transaction.
bool BuildDatabase(const std::string& dbPath, int keywords) {
    // The tables the statements below write to must exist before any of them is prepared.
    velquist::SilentNotifier silent;
    if (!velquist::SyncSchema(dbPath, velquist::BuiltinSchemaScript(), velquist::kSchemaFromText,
                              silent) ||
        !velquist::EnsureRankHistoryTables(dbPath))
        return false;
    sqlite3* opened = nullptr;
    sqlite3_open(dbPath.c_str(), &opened);
    // Owned from here, so every return below closes the connection, rolling back the open
    // transaction if COMMIT was never reached.
    const Database db(opened);
    // With one transaction and no syncs, millions of rows are written without a journal flush per
    // row; only the final COMMIT has to succeed.
    sqlite3_exec(db.get(), "PRAGMA synchronous=OFF; BEGIN", nullptr, nullptr, nullptr);
    const Statement site = Prepare(db.get(), "INSERT INTO website (url, selected) VALUES (?, 1)");
    // The historysite ids 1 to 5 are the siteId values (s + 1) the rankhistory rows use.
    const Statement historySite =
        Prepare(db.get(), "INSERT INTO historysite (id, url) VALUES (?, ?)");
    for (int s = 0; s < kSites; ++s) {
        const std::string url = SiteUrl(s);
        sqlite3_bind_text(site.get(), 1, url.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_int(historySite.get(), 1, s + 1);
        sqlite3_bind_text(historySite.get(), 2, url.c_str(), -1, SQLITE_TRANSIENT);
        if (!StepOnce(site.get()) || !StepOnce(historySite.get())) return false;
    }
    const Statement keyword =
        Prepare(db.get(), "INSERT INTO seokeyword (keyword, time, keywordId) VALUES (?, ?, ?)");
    const Statement rank = Prepare(
        db.get(), "INSERT INTO seorank (rank, rankNum, url, keywordId) VALUES (?, ?, ?, ?)");
    const Statement historyKeyword = Prepare(
        db.get(),
        "INSERT INTO historykeyword (id, kind, keyword, plan, unit) VALUES (?, 0, ?, '', '')");
    // Rank numbers repeat across keywords. A row whose id is already stored is skipped rather than
    // making StepOnce fail, so the table ends with at most one row per rank number, 60 at most.
    const Statement historyRank =
        Prepare(db.get(), "INSERT OR IGNORE INTO historyrank (id, rank) VALUES (?, ?)");
    const Statement check =
        Prepare(db.get(),
                "INSERT INTO rankhistory (historyKeywordId, time, siteId, rankId, rankNum, state, "
                "pagesRead) VALUES (?, 1714528800, ?, ?, ?, 0, 1)");
    // Built once, so the SQLITE_STATIC url bindings in the loop point at strings that outlive
    // every step.
    std::vector<std::string> urls;
    for (int s = 0; s < kSites; ++s) urls.push_back(SiteUrl(s));
    for (int k = 1; k <= keywords; ++k) {
        // Destroyed at the end of each iteration, hence SQLITE_TRANSIENT, which makes SQLite copy
        // the text.
        const std::string text = fmt::format("北京鲜花速递关键词{}号", k);
        sqlite3_bind_text(keyword.get(), 1, text.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(keyword.get(), 2, "2024-05-01 10:00:00", -1, SQLITE_STATIC);
        sqlite3_bind_int(keyword.get(), 3, k);
        sqlite3_bind_int(historyKeyword.get(), 1, k);
        sqlite3_bind_text(historyKeyword.get(), 2, text.c_str(), -1, SQLITE_TRANSIENT);
        if (!StepOnce(keyword.get()) || !StepOnce(historyKeyword.get())) return false;
        for (int s = 0; s < kSites; ++s) {
            // Spreads ranks over 1 to 60: k = 1, s = 0 gives 31 % 60 + 1 = 32, shown on page (32 -
            // 1) / 10 + 1 = 4; s = 1 gives 39.
            const int rankNum = (k * 31 + s * 7) % 60 + 1;
            const std::string rankText =
                fmt::format("第{}名，第{}页", rankNum, (rankNum - 1) / 10 + 1);
            sqlite3_bind_text(rank.get(), 1, rankText.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_int(rank.get(), 2, rankNum);
            sqlite3_bind_text(rank.get(), 3, urls[s].c_str(), -1, SQLITE_STATIC);
            sqlite3_bind_int(rank.get(), 4, k);
            // Both the historyrank id and the check's rankId are the rank number, so each check
            // refers to the row carrying its text.
            sqlite3_bind_int(historyRank.get(), 1, rankNum);
            sqlite3_bind_text(historyRank.get(), 2, rankText.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_int(check.get(), 1, k);
            sqlite3_bind_int(check.get(), 2, s + 1);
            sqlite3_bind_int(check.get(), 3, rankNum);
            sqlite3_bind_int(check.get(), 4, rankNum);
            if (!StepOnce(rank.get()) || !StepOnce(historyRank.get()) || !StepOnce(check.get()))
                return false;
        }
    }
    return sqlite3_exec(db.get(), "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK;
}

// exitCode stays -1 when fork fails. peakMb is ru_maxrss, which Linux reports in kilobytes,
// divided by 1024.
struct Run {
    double seconds = 0;
    double peakMb = 0;
    int exitCode = -1;
    std::string error;  // the first line of its standard error
};

// Runs `argv` with stdout to /dev/null and stderr to the file `errors`, and reads its peak
// resident size from wait4.
Run RunProgram(const std::vector<std::string>& argv, const std::string& errors) {
    Run run;
    // Taken before fork, so the time includes starting the child.
    const auto start = Clock::now();
    const pid_t pid = fork();
    if (pid == 0) {
        const int out = open("/dev/null", O_WRONLY);
        const int err = open(errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        // Any failure in the child before exec exits with 127, which then shows in the exit
        // column.
        if (out < 0 || err < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0) _exit(127);
        std::vector<char*> pointers;
        // execv wants non-const char pointers, so the arguments are copied and their buffers lent
        // out.
        std::vector<std::string> copies = argv;
        for (auto& argument : copies) pointers.push_back(argument.data());
        pointers.push_back(nullptr);
        execv(pointers[0], pointers.data());
        _exit(127);
    }
    if (pid < 0) return run;
    int status = 0;
    rusage usage{};
    // wait4 reports the resource usage of this child alone, so each run's peak is its own.
    wait4(pid, &status, 0, &usage);
    run.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    run.peakMb = usage.ru_maxrss / 1024.0;
    // A signal is shown the way shells show it: killed by signal 9 gives 137.
    run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    if (FILE* file = std::fopen(errors.c_str(), "r")) {
        char line[512] = {};
        // Only the first line of standard error is kept, up to 511 bytes, without its newline.
        if (std::fgets(line, sizeof line, file)) run.error = line;
        std::fclose(file);
        if (!run.error.empty() && run.error.back() == '\n') run.error.pop_back();
    }
    std::filesystem::remove(errors);
    return run;
}

// The median time of `runs` runs and the largest peak among them.
Run Measure(const std::vector<std::string>& argv, const std::string& errors, int runs) {
    // main keeps runs at 1 or more, so all is never empty and all[size / 2] exists: for 3 runs it
    // is the middle one, for 4 the upper of the two middles.
    std::vector<Run> all;
    for (int i = 0; i < runs; ++i) all.push_back(RunProgram(argv, errors));
    std::sort(all.begin(), all.end(),
              [](const Run& a, const Run& b) { return a.seconds < b.seconds; });
    Run median = all[all.size() / 2];
    // The peak reported is the largest of all runs, not the median run's.
    for (const Run& r : all) median.peakMb = std::max(median.peakMb, r.peakMb);
    // A run whose exit code differs from the median run's replaces it, so a failure among passing
    // runs is not hidden by the median.
    for (const Run& r : all)
        if (r.exitCode != median.exitCode) median.exitCode = r.exitCode;
    return median;
}

struct Command {
    std::string name;
    std::vector<std::string> arguments;
};

}  // namespace

int main(int argc, char** argv) {
    double scale = 1.0;
    int runs = 3;
    std::optional<std::string> baseline;
    // Options are read as name and value pairs; a last name without a value is ignored, and an
    // unknown name skips its value.
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string option = argv[i];
        if (option == "--scale")
            scale = std::atof(argv[i + 1]);
        else if (option == "--runs")
            runs = std::max(1, std::atoi(argv[i + 1]));
        else if (option == "--baseline")
            baseline = argv[i + 1];
    }
    // --scale 0.1 gives 100,000; a scale of 0 or one atof cannot read still gives one keyword.
    const int keywords = std::max(1, static_cast<int>(1000000 * scale));
    // The tool's own path, two folders up, then cli/velquist: build/bench/million_keywords_bench
    // leads to build/cli/velquist.
    const std::string ours =
        (std::filesystem::path(argv[0]).parent_path().parent_path() / "cli" / "velquist").string();

    std::string pattern =
        (std::filesystem::temp_directory_path() / "velquist-million-bench-XXXXXX").string();
    // mkdtemp replaces the XXXXXX in place, so pattern then holds the name of the folder it
    // created.
    if (!mkdtemp(pattern.data())) {
        fmt::print(stderr, "cannot make a temporary folder\n");
        return 1;
    }
    const std::string folder = pattern;
    const std::string data = folder + "/data";
    // The database is built inside data, the folder passed as --data-dir to every command below.
    std::filesystem::create_directories(data + "/database");
    const std::string dbPath = data + "/database/main_360.db";
    const auto built = Clock::now();
    if (!BuildDatabase(dbPath, keywords)) {
        fmt::print(stderr, "cannot build the database\n");
        return 1;
    }
    fmt::print("{} keywords x {} sites (one check of history each), built in {:.1f} s\n", keywords,
               kSites, std::chrono::duration<double>(Clock::now() - built).count());

    // Workbooks are written into the temporary folder, so the final remove_all deletes them too.
    const std::vector<Command> commands = {
        {"keywords list (text)", {"keywords", "list"}},
        {"keywords list --format tsv", {"--format", "tsv", "keywords", "list"}},
        {"keywords list --format json", {"--format", "json", "keywords", "list"}},
        {"export", {"export", folder + "/list.xlsx"}},
        {"export --history", {"export", "--history", folder + "/history.xlsx"}},
    };
    // The same join of keywords and ranks; its time is the divisor of every "x sqlite3" figure.
    const std::string select =
        "SELECT a.keywordId,a.keyword,a.time,b.rank,b.url,b.rankNum FROM seokeyword AS a "
        "LEFT JOIN seorank AS b ON a.keywordId=b.keywordId ORDER BY id ASC, url ASC";
    const Run shell = Measure({kSqliteShell, dbPath, select}, folder + "/stderr", runs);
    fmt::print("sqlite3 reading the rows      {:7.2f} s  {:7.1f} MB  (exit {})\n\n", shell.seconds,
               shell.peakMb, shell.exitCode);

    // Within each command the baseline row follows this build's row, so the two can be compared
    // line by line.
    std::vector<std::pair<std::string, std::string>> programs = {{"this build", ours}};
    if (baseline) programs.emplace_back("baseline", *baseline);
    fmt::print("{:<28} {:<11} {:>8} {:>9} {:>9} {:>5}\n",
               "command (median of " + std::to_string(runs) + ")", "program", "time s", "peak MB",
               "x sqlite3", "exit");
    for (const Command& command : commands) {
        for (const auto& [label, program] : programs) {
            // --data-dir comes first, and global options such as --format follow it as part of the
            // command's arguments.
            std::vector<std::string> full = {program, "--data-dir", data};
            full.insert(full.end(), command.arguments.begin(), command.arguments.end());
            const Run run = Measure(full, folder + "/stderr", runs);
            // Three seconds against a shell time of two prints 1.50; the first line of standard
            // error is shown only for a run that exited with a non-zero code.
            fmt::print("{:<28} {:<11} {:8.2f} {:9.1f} {:9.2f} {:>5}{}\n", command.name, label,
                       run.seconds, run.peakMb, run.seconds / shell.seconds, run.exitCode,
                       run.exitCode == 0 || run.error.empty() ? "" : "  " + run.error);
        }
    }
    // The targets are printed but not checked; main returns 0 whatever the figures were.
    fmt::print("\ntargets: peak under 150 MB; time within 1.5x of the baseline\n");
    // Removes the database, the workbooks and the error file together.
    std::filesystem::remove_all(folder);
    return 0;
}
