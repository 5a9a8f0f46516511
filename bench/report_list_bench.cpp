// The report list with 100,000 keyword rows x 12 columns (tick, keyword, time and nine sites):
// time to populate it as the natural-ranking page does (load the rows, hand the count to the
// list, first paint), time to scroll it from top to bottom offscreen, and peak memory, against
// the sqlite3 command line reading the same rows with the same SELECT in the same run.

#include <fcntl.h>
#include <fmt/format.h>
#include <spawn.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <QApplication>
#include <QScrollBar>
#include <QWindow>
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/schema.h"
#include "core/user_notifier.h"
#include "records/natural_records.h"
#include "ui/common/qt_text.h"
#include "ui/common/report_control.h"

// Declared so that posix_spawn can hand this process's environment to the sqlite3 child unchanged.
extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kKeywords = 100000;
constexpr int kSites = 9;
// The first three columns are the row number, the keyword and the time, followed by one column per
// site. With 9 sites that makes 12 columns, matching the columns RunList adds and the layout
// cellText serves.
constexpr int kColumns = 3 + kSites;
// The populate pass and the shell run are each repeated this many times, and main prints the
// median.
constexpr int kRuns = 5;
const char* const kSqliteShell = "/usr/bin/sqlite3";

double Since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Takes its argument by value, so sorting leaves the caller's data alone. It needs at least one
// value. With kRuns = 5 it returns index 2, the third smallest value; with an even count it
// returns the upper of the two middle values.
double Median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// CPU time of this process, so a busy machine shows apart from the work itself.
double CpuSeconds() {
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

long CurrentRssKb() {
    long pages = 0, resident = 0;
    // The second field of statm is the resident page count. If the file cannot be read, both
    // values stay 0 and the result is 0 KB.
    std::ifstream("/proc/self/statm") >> pages >> resident;
    // Converts pages to KB. With 4096-byte pages the factor is 4, so 1000 resident pages gives
    // 4000 KB.
    return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

// One list feeds the database rows, the column headers and loadNaturalList, so all three agree on
// which site is which column.
std::vector<std::string> SiteUrls() {
    std::vector<std::string> sites;
    for (int s = 0; s < kSites; ++s) sites.push_back(fmt::format("www.site{}.com", s));
    return sites;
}

std::string NaturalSelect() {
    return "SELECT a.keywordId,a.keyword,a.time,b.rank,b.url,b.rankNum FROM seokeyword AS a "
           "\t\t\t\t\t\t  LEFT JOIN seorank AS b ON a.keywordId=b.keywordId ORDER BY id ASC, url "
           "ASC";
}

// Syncs the schema, then inserts kKeywords keyword rows with kSites rank rows each, which is
// 900,000 rank rows. Success depends only on whether the final COMMIT succeeds.
bool MakeDatabase(const std::string& dbPath) {
    velquist::SilentNotifier silent;
    if (!velquist::SyncSchema(dbPath, velquist::BuiltinSchemaScript(), velquist::kSchemaFromText,
                              silent))
        return false;
    const auto sites = SiteUrls();
    sqlite3* db = nullptr;
    if (sqlite3_open(dbPath.c_str(), &db) != SQLITE_OK) return false;
    // A single transaction around every insert, so sqlite commits once instead of once per row.
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    sqlite3_stmt* keyword = nullptr;
    sqlite3_prepare_v2(db, "INSERT INTO seokeyword (keyword,time,keywordId) VALUES (?,?,?)", -1,
                       &keyword, nullptr);
    sqlite3_stmt* rank = nullptr;
    sqlite3_prepare_v2(db, "INSERT INTO seorank (rank,rankNum,url,keywordId) VALUES (?,?,?,?)", -1,
                       &rank, nullptr);
    for (int k = 1; k <= kKeywords; ++k) {
        const std::string text = fmt::format("北京鲜花速递关键词{}号", k);
        // SQLITE_TRANSIENT makes sqlite copy the text, because this string is destroyed at the end
        // of the iteration. The time literal and the sites entries outlive the step, so
        // SQLITE_STATIC is enough for them.
        sqlite3_bind_text(keyword, 1, text.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(keyword, 2, "2024-05-01 10:00:00", -1, SQLITE_STATIC);
        sqlite3_bind_int(keyword, 3, k);
        sqlite3_step(keyword);
        // Reset lets the same prepared statement be reused for the next keyword; the next
        // iteration rebinds every parameter.
        sqlite3_reset(keyword);
        for (int s = 0; s < kSites; ++s) {
            // Spreads ranks over 1 to 60. For example, k=1 and s=0 gives 31 % 60 + 1 = 32, and the
            // page is (32-1)/10+1 = 4.
            const int rankNum = (k * 31 + s * 7) % 60 + 1;
            const std::string rankText =
                fmt::format("第{}名，第{}页", rankNum, (rankNum - 1) / 10 + 1);
            sqlite3_bind_text(rank, 1, rankText.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_int(rank, 2, rankNum);
            sqlite3_bind_text(rank, 3, sites[s].c_str(), -1, SQLITE_STATIC);
            sqlite3_bind_int(rank, 4, k);
            sqlite3_step(rank);
            sqlite3_reset(rank);
        }
    }
    sqlite3_finalize(keyword);
    sqlite3_finalize(rank);
    const bool committed = sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK;
    sqlite3_close(db);
    return committed;
}

// seconds is wall time including process start-up. peakKb comes from ru_maxrss. ok is true only
// when the shell exited normally with status 0.
struct ShellRun {
    double seconds = 0;
    long peakKb = 0;
    bool ok = false;
};

// The sqlite3 shell running the list's SELECT with its output discarded.
ShellRun RunShell(const std::string& dbPath) {
    std::string program = kSqliteShell;
    std::string path = dbPath;
    std::string sql = NaturalSelect();
    // posix_spawn takes non-const char*, so argv points into the writable buffers of these local
    // strings, which outlive the spawn call.
    char* argv[] = {program.data(), path.data(), sql.data(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child's stdout is reopened on /dev/null, so the timing covers querying and formatting
    // the rows but not writing them anywhere.
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    ShellRun run;
    const auto start = Clock::now();
    pid_t pid = 0;
    const int rc = posix_spawn(&pid, kSqliteShell, &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    // If spawning fails, run keeps ok false, and main reports the shell as FAILED.
    if (rc != 0) return run;
    int status = 0;
    rusage usage{};
    // Blocks until this child exits and fills usage for that child alone; on Linux ru_maxrss is in
    // kilobytes.
    wait4(pid, &status, 0, &usage);
    run.seconds = Since(start);
    run.peakKb = usage.ru_maxrss;
    run.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    return run;
}

// What the natural-ranking page answers for its list: the loaded rows, converted per cell.
class NaturalRows final : public velquist::ui::CReportRowSource {
  public:
    // Counts every call through cellsAsked. Column 0 gives the 1-based row number and columns 3
    // onward map to site column-3, so column 11 is site 8. A keyword with fewer sites gets empty
    // text. row must be below list.rows.size().
    QString cellText(int row, int column) const override {
        ++cellsAsked;
        const auto& keyword = list.rows[static_cast<std::size_t>(row)];
        switch (column) {
            case 0:
                return QString::number(row + 1);
            case 1:
                return velquist::ui::Q(keyword.keyword);
            case 2:
                return velquist::ui::Q(keyword.time);
            default: {
                const auto site = static_cast<std::size_t>(column - 3);
                return site < keyword.sites.size() ? velquist::ui::Q(keyword.sites[site].rankText)
                                                   : QString();
            }
        }
    }
    velquist::NaturalList list;
    // mutable because cellText is const yet must count each call.
    mutable long cellsAsked = 0;
};

// Filled by the child that runs the list, read by the parent through a pipe.
struct ListFigures {
    // Every member is plain data in fixed arrays, so the whole struct can cross the pipe as raw
    // bytes. Per run, load times loadNaturalList alone, while populate also covers setRows and the
    // first paint.
    double populate[kRuns] = {};
    double load[kRuns] = {};
    double scrollSeconds = 0;
    double scrollCpuSeconds = 0;
    long scrollPages = 0;
    long cellsAskedScrolling = 0;
    long rows = 0;
    long qobjectsEmpty = 0;
    long qobjectsFull = 0;
    long rssBeforeKb = 0;         // application and empty list shown
    long rssRowsLoadedKb = 0;     // rows loaded, list still empty
    long rssListPopulatedKb = 0;  // after the list took the rows and painted
    long peakKb = 0;
    // Holds the last cell's UTF-8 text, cut by snprintf to at most 63 bytes plus the terminator.
    char lastCell[64] = {};
    bool ok = false;
};

void Settle(QWidget& widget) {
    // Waits at most 200 rounds of up to 10 ms for the window to be exposed, then drains whatever
    // events are still pending.
    for (int i = 0; i < 200 && !(widget.windowHandle() && widget.windowHandle()->isExposed()); ++i)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    QCoreApplication::processEvents();
}

ListFigures RunList(const std::string& dbPath) {
    ListFigures figures;
    int argc = 1;
    char name[] = "report_list_bench";
    char* argv[] = {name, nullptr};
    // Created here, so the Qt application exists only in the forked child, never in the parent.
    QApplication app(argc, argv);
    const auto sites = SiteUrls();

    NaturalRows source;
    velquist::ui::CMyReportControl list;
    list.setRowSource(&source);
    // Column order must match cellText: number, keyword, time, then the sites in SiteUrls order.
    list.addReportColumn(QStringLiteral("序号"), 62, false, velquist::ui::ReportColumnKind::Check);
    list.addReportColumn(QStringLiteral("关键词"), 200, true);
    list.addReportColumn(QStringLiteral("查询时间"), 180, true);
    for (const auto& site : sites)
        list.addReportColumn(velquist::ui::Q(site),
                             velquist::ui::CMyReportControl::kSiteColumnWidth, true);
    list.resize(1280, 720);
    list.show();
    Settle(list);
    // Counted with the list empty, to compare against the count taken once 100,000 rows are set.
    figures.qobjectsEmpty = list.findChildren<QObject*>().size();
    figures.rssBeforeKb = CurrentRssKb();

    for (int run = 0; run < kRuns; ++run) {
        // The list drops its rows before the source is cleared, so it is never asked about rows
        // the source no longer holds.
        list.setRows(0);
        source.list = {};
        QCoreApplication::processEvents();
        const auto start = Clock::now();
        auto loaded = velquist::loadNaturalList(dbPath, sites);
        // If loading fails, figures goes back with ok still false.
        if (!loaded) return figures;
        source.list = std::move(*loaded);
        figures.load[run] = Since(start);
        // Memory is sampled only on the first run, when loading first grows the process.
        if (run == 0) figures.rssRowsLoadedKb = CurrentRssKb();
        list.setRows(static_cast<int>(source.list.rows.size()));
        QCoreApplication::processEvents();
        // repaint paints synchronously, so the first paint falls inside the populate time.
        list.viewport()->repaint();
        figures.populate[run] = Since(start);
        if (run == 0) figures.rssListPopulatedKb = CurrentRssKb();
    }
    figures.rows = list.reportRowCount();
    figures.qobjectsFull = list.findChildren<QObject*>().size();

    QScrollBar* bar = list.verticalScrollBar();
    source.cellsAsked = 0;
    const auto start = Clock::now();
    const double cpuStart = CpuSeconds();
    // Steps one page at a time and clamps the last step to the maximum. With maximum 250 and
    // pageStep 100, the values set are 0, 100, 200 and then 250, which is 4 pages, before the
    // break.
    for (int value = bar->minimum();; value += bar->pageStep()) {
        bar->setValue(std::min(value, bar->maximum()));
        list.viewport()->repaint();
        ++figures.scrollPages;
        if (value >= bar->maximum()) break;
    }
    figures.scrollSeconds = Since(start);
    figures.scrollCpuSeconds = CpuSeconds() - cpuStart;
    figures.cellsAskedScrolling = source.cellsAsked;
    // Reads the source directly after cellsAsked was saved, so this call is not part of the scroll
    // count.
    const QString last = source.cellText(kKeywords - 1, kColumns - 1);
    const QByteArray lastUtf8 = last.toUtf8();
    std::snprintf(figures.lastCell, sizeof figures.lastCell, "%s", lastUtf8.constData());
    // Succeeds only if every keyword reached the list and painting asked for at least one cell.
    figures.ok = figures.rows == kKeywords && source.cellsAsked > 0;
    return figures;
}

// Runs the list in a child process, so its peak memory is the list's own.
ListFigures RunListInChild(const std::string& dbPath) {
    ListFigures figures;
    int pipes[2];
    // If the pipe cannot be made, the default figures with ok false are returned.
    if (pipe(pipes) != 0) return figures;
    const pid_t pid = fork();
    if (pid == 0) {
        close(pipes[0]);
        const ListFigures child = RunList(dbPath);
        const bool written = write(pipes[1], &child, sizeof child) == sizeof child;
        // _exit ends the child without running the exit handlers and static destructors copied
        // from the parent. The exit status tells whether the whole struct was written.
        _exit(written ? 0 : 1);
    }
    close(pipes[1]);
    if (pid > 0) {
        // A short read, for instance when the child died before writing, resets figures so that ok
        // is false. If fork itself failed, figures stays default.
        if (read(pipes[0], &figures, sizeof figures) != sizeof figures) figures = {};
        rusage usage{};
        wait4(pid, nullptr, 0, &usage);
        // Set in the parent after the read, so it holds the child's peak whatever the child sent.
        figures.peakKb = usage.ru_maxrss;
    }
    close(pipes[0]);
    return figures;
}

}  // namespace

int main() {
    // Defaults to the offscreen platform so the bench needs no display; a platform the caller
    // already chose is kept.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    std::string pattern = (std::filesystem::temp_directory_path() / "velquist-report-bench-XXXXXX");
    // mkdtemp rewrites the XXXXXX in place, so pattern becomes the path of the created folder.
    if (!mkdtemp(pattern.data())) {
        fmt::print(stderr, "cannot make a temporary folder\n");
        return 1;
    }
    const std::string folder = pattern;
    const std::string dbPath = folder + "/main_360.db";
    if (!MakeDatabase(dbPath)) {
        fmt::print(stderr, "cannot make the test database\n");
        std::filesystem::remove_all(folder);
        return 1;
    }

    std::vector<double> shellSeconds;
    long shellPeakKb = 0;
    bool shellOk = true;
    // Every shell run happens before the list child. The peak is the largest across runs, and one
    // failed run fails the shell column.
    for (int run = 0; run < kRuns; ++run) {
        const ShellRun shell = RunShell(dbPath);
        shellSeconds.push_back(shell.seconds);
        shellPeakKb = std::max(shellPeakKb, shell.peakKb);
        shellOk = shellOk && shell.ok;
    }
    const ListFigures list = RunListInChild(dbPath);
    std::filesystem::remove_all(folder);
    if (!list.ok || !shellOk) {
        fmt::print(stderr, "run failed: list {}, sqlite3 {}\n", list.ok ? "ok" : "FAILED",
                   shellOk ? "ok" : "FAILED");
        return 1;
    }

    const double populate = Median(std::vector<double>(list.populate, list.populate + kRuns));
    const double load = Median(std::vector<double>(list.load, list.load + kRuns));
    const double shell = Median(shellSeconds);
    fmt::print("report list, {} rows x {} columns (median of {}):\n", list.rows, kColumns, kRuns);
    fmt::print("  populate: load + set rows + first paint  {:8.3f} s\n", populate);
    fmt::print("    of which loadNaturalList               {:8.3f} s\n", load);
    // A difference of two medians, not a median of per-run differences.
    fmt::print("    of which set rows + first paint        {:8.3f} s\n", populate - load);
    fmt::print("  sqlite3 same SELECT to /dev/null         {:8.3f} s\n", shell);
    fmt::print("  ratio populate / sqlite3                 {:8.2f} x   (target <= 1.5)\n",
               populate / shell);
    fmt::print(
        "  scroll top to bottom, {} pages          {:8.3f} s   ({:.2f} ms a page, {} cells "
        "asked)\n",
        list.scrollPages, list.scrollSeconds, 1000.0 * list.scrollSeconds / list.scrollPages,
        list.cellsAskedScrolling);
    fmt::print("    CPU time while scrolling               {:8.3f} s   ({:.2f} ms a page)\n",
               list.scrollCpuSeconds, 1000.0 * list.scrollCpuSeconds / list.scrollPages);
    fmt::print("  last cell                                {}\n", list.lastCell);
    fmt::print("  peak memory, list process                {:8.1f} MB\n", list.peakKb / 1024.0);
    fmt::print("  peak memory, sqlite3                     {:8.1f} MB\n", shellPeakKb / 1024.0);
    fmt::print("  ratio peak memory list / sqlite3         {:8.2f} x\n",
               static_cast<double>(list.peakKb) / static_cast<double>(std::max(shellPeakKb, 1L)));
    fmt::print(
        "  resident: empty list {:.1f} MB, rows loaded {:.1f} MB, list populated {:.1f} MB\n",
        list.rssBeforeKb / 1024.0, list.rssRowsLoadedKb / 1024.0, list.rssListPopulatedKb / 1024.0);
    // Resident growth between rows loaded and list populated on the first run, per row. For
    // example, 2 MB of growth over 100,000 rows comes to about 21 bytes a row.
    fmt::print("  list's own cost                          {:8.1f} bytes a row\n",
               1024.0 * static_cast<double>(list.rssListPopulatedKb - list.rssRowsLoadedKb) /
                   static_cast<double>(list.rows));
    fmt::print("  QObjects in the list: empty {}, with {} rows {}\n", list.qobjectsEmpty, list.rows,
               list.qobjectsFull);
    return 0;
}
