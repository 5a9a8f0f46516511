// Times the keyword import of a 100,000-line text file and of a 100,000-row workbook against the
// sqlite3 command line importing the same keywords in the same run, and prints medians and ratios.

#include <fcntl.h>
#include <fmt/format.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xlsxwriter.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "core/schema.h"
#include "core/user_notifier.h"
#include "records/keyword_import.h"

// Passed to posix_spawn so the sqlite3 shell inherits this process's environment.
extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

// Row count of both keyword files and of the TSV the shell imports; MakeKeywords yields exactly
// this many distinct keywords.
constexpr int kKeywords = 100000;
// Odd, so Median picks the true middle run, index 2 of the 5 sorted times.
constexpr int kRuns = 5;
const char* const kSqliteShell = "/usr/bin/sqlite3";

// Wall time on the monotonic clock, so a clock change during a run cannot skew it.
double SecondsOf(const std::function<void()>& work) {
    const auto start = Clock::now();
    work();
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Sorts its own copy; with an even count it would return the upper of the two middle values, and
// it must not get an empty vector.
double Median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// Runs the shell with the script as its standard input and its output sent to /dev/null, so the
// import is timed without any printing; true only when the child exits normally with status 0.
bool RunShell(const std::string& dbPath, const std::string& script) {
    std::string program = kSqliteShell;
    std::string db = dbPath;
    // posix_spawn takes non-const char pointers, hence the local string copies.
    char* argv[] = {program.data(), db.data(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, script.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    const int rc = posix_spawn(&pid, kSqliteShell, &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    // A failed spawn returns before waitpid, as there is no child to wait for.
    if (rc != 0) return false;
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Opens its own connection, after the shell has exited, to see how many rows the import left; -1
// when the count query yields no row.
int CountRows(const std::string& dbPath, const char* table) {
    sqlite3* db = nullptr;
    sqlite3_open(dbPath.c_str(), &db);
    sqlite3_stmt* count = nullptr;
    sqlite3_prepare_v2(db, fmt::format("SELECT COUNT(*) FROM {}", table).c_str(), -1, &count,
                       nullptr);
    const int rows = sqlite3_step(count) == SQLITE_ROW ? sqlite3_column_int(count, 0) : -1;
    sqlite3_finalize(count);
    sqlite3_close(db);
    return rows;
}

// Deletes the previous run's database and builds the schema again, so each timed import starts on
// empty tables.
std::string FreshDatabase(const std::string& folder, const std::string& name) {
    const std::string path = folder + "/" + name;
    std::filesystem::remove(path);
    velquist::SilentNotifier silent;
    velquist::SyncSchema(path, velquist::BuiltinSchemaScript(), velquist::kSchemaFromText, silent);
    return path;
}

// Keywords in a scattered order, so the unique index is not filled in sequence.
std::vector<std::string> MakeKeywords() {
    std::vector<std::string> keywords;
    keywords.reserve(kKeywords);
    for (int i = 0; i < kKeywords; ++i)
        keywords.push_back(
            fmt::format("北京鲜花速递关键词{}号", (static_cast<long long>(i) * 7919) % kKeywords));
    return keywords;
}

// A workbook as a spreadsheet program saves it: shared strings, the heading in A1.
void WriteWorkbook(const std::string& path, const std::vector<std::string>& keywords) {
    lxw_workbook* workbook = workbook_new(path.c_str());
    lxw_worksheet* sheet = workbook_add_worksheet(workbook, nullptr);
    // The heading takes row 0, so keyword i lands in row i+1.
    worksheet_write_string(sheet, 0, 0, "关键词", nullptr);
    for (std::size_t i = 0; i < keywords.size(); ++i)
        worksheet_write_string(sheet, static_cast<lxw_row_t>(i + 1), 0, keywords[i].c_str(),
                               nullptr);
    // The file is written only when the workbook is closed.
    workbook_close(workbook);
}

// ours, shell and read are medians in seconds; added and imported come from the last run, imported
// being -1 when the shell failed.
struct Figures {
    double ours = 0;
    double shell = 0;
    double read = 0;
    int added = 0;
    int imported = 0;
};

Figures Bench(const std::string& folder, const std::string& file, const std::string& script) {
    std::vector<double> ours, shell, read;
    Figures figures;
    for (int run = 0; run < kRuns; ++run) {
        read.push_back(
            SecondsOf([&] { velquist::ReadKeywordFile(file, velquist::RankKind::Natural); }));

        // Built outside the timed lambda, so schema creation is not counted.
        const std::string ourDb = FreshDatabase(folder, "import.db");
        velquist::SilentNotifier silent;
        ours.push_back(SecondsOf([&] {
            figures.added =
                velquist::ImportKeywordFile(ourDb, file, velquist::RankKind::Natural, silent)
                    .add.added;
        }));

        const std::string shellDb = folder + "/shell.db";
        std::filesystem::remove(shellDb);
        sqlite3* db = nullptr;
        sqlite3_open(shellDb.c_str(), &db);
        // The same table and unique index the shell fills, created before timing, so both sides
        // pay for index upkeep.
        sqlite3_exec(db,
                     "CREATE TABLE seokeyword ([keyword] VARCHAR(1024), [keywordId] INTEGER);"
                     "CREATE UNIQUE INDEX keywordOly ON seokeyword (keyword);",
                     nullptr, nullptr, nullptr);
        sqlite3_close(db);
        bool ok = false;
        shell.push_back(SecondsOf([&] { ok = RunShell(shellDb, script); }));
        // Counted after timing, so the count query stays out of the shell's figure.
        figures.imported = ok ? CountRows(shellDb, "seokeyword") : -1;
    }
    figures.ours = Median(ours);
    figures.shell = Median(shell);
    figures.read = Median(read);
    return figures;
}

void Print(const char* what, const Figures& f, double target) {
    fmt::print("import {} keywords from {} (median of {}):\n", kKeywords, what, kRuns);
    fmt::print("  ImportKeywordFile            {:8.3f} s   ({} added; reading alone {:.3f} s)\n",
               f.ours, f.added, f.read);
    fmt::print("  sqlite3 .import, one tx      {:8.3f} s   ({} rows)\n", f.shell, f.imported);
    // Below 1 means ImportKeywordFile beat the shell; the target is the largest ratio accepted.
    fmt::print("  ratio                        {:8.2f} x   (target <= {:g})\n\n", f.ours / f.shell,
               target);
}

}  // namespace

int main() {
    // The process id keeps concurrent runs from sharing files.
    const std::string folder =
        (std::filesystem::temp_directory_path() / fmt::format("velquist-import-bench-{}", getpid()))
            .string();
    std::filesystem::create_directories(folder);
    const auto keywords = MakeKeywords();

    const std::string text = folder + "/keywords.txt";
    const std::string tsv = folder + "/keywords.tsv";
    {
        std::ofstream out(text, std::ios::binary);
        std::ofstream lines(tsv, std::ios::binary);
        for (int i = 0; i < kKeywords; ++i) {
            // The text file uses CRLF endings; the TSV pairs each keyword with an id from 1 to
            // kKeywords for the shell's two columns.
            out << keywords[i] << "\r\n";
            lines << keywords[i] << '\t' << (i + 1) << '\n';
        }
    }
    const std::string workbook = folder + "/keywords.xlsx";
    WriteWorkbook(workbook, keywords);
    const std::string script = folder + "/import.sql";
    // BEGIN and COMMIT wrap .import in one transaction; the temporary stream is flushed and closed
    // at the end of this statement.
    std::ofstream(script) << ".mode tabs\nBEGIN;\n.import " << tsv << " seokeyword\nCOMMIT;\n";

    // Both benchmarks use the same script, so the sqlite3 side is timed again on identical TSV
    // input.
    Print("a text file", Bench(folder, text, script), 2);
    Print("an xlsx workbook", Bench(folder, workbook, script), 4);
    std::filesystem::remove_all(folder);
    return 0;
}
