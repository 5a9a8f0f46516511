// Window start with N keywords in the database (100,000 unless --keywords N), each start in a
// process of its own: makes the main window (which clears the results and loads the sites), opens
// it and waits until it has painted once; then waits until the natural page has its rows, shows
// that page and waits until its list has painted them. Against the sqlite3 command line reading
// the same keyword rows in the same run. Each start is measured twice: a plain one, and the first
// one after a run (every keyword with a result per site and a query time, which the start
// clears). The peak memory of each start's process is reported per keyword, above that of a
// start on a database without keywords.
//
//   window_start_bench [--keywords N] [--sites S] [--runs R]

#include <fcntl.h>
#include <fmt/format.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QApplication>
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/database.h"
#include "core/paths.h"
#include "core/schema.h"
#include "core/user_notifier.h"
#include "records/natural_records.h"
#include "records/site_records.h"
#include "ui/common/report_control.h"
#include "ui/common/window_mailbox.h"
#include "ui/ranking/ranking_list_page.h"
#include "ui/skin/skin.h"
#include "ui/velquist_dlg.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kDefaultKeywords = 100000;
constexpr int kDefaultSites = 2;
constexpr int kDefaultRuns = 5;
const char* const kSqliteShell = "/usr/bin/sqlite3";

double Median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

double Since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Runs `argv[0]` with its output to `output` (or /dev/null); its exit code and resource use.
struct Finished {
    bool succeeded = false;
    rusage usage{};
};

Finished RunProgram(std::vector<std::string> args, const char* output = "/dev/null") {
    std::vector<char*> argv;
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, output, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t pid = 0;
    const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    Finished finished;
    if (rc != 0) return finished;
    int status = 0;
    wait4(pid, &status, 0, &finished.usage);
    finished.succeeded = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    return finished;
}

// The sqlite3 shell reading every keyword row, its output discarded.
bool ReadWithShell(const std::string& dbPath) {
    return RunProgram({kSqliteShell, dbPath,
                       "SELECT id,keyword,time,keywordId FROM seokeyword ORDER BY id ASC;"})
        .succeeded;
}

// Notes the first paint of the widget it watches.
class PaintWatch final : public QObject {
  public:
    bool painted = false;
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == QEvent::Paint) painted = true;
        return false;
    }
};

// Sleeps between events rather than spinning: a spinning loop would take a core from the
// background load it waits for.
void WaitUntil(const std::function<bool()>& done) {
    while (!done()) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
}

// One start, in the child process: seconds to the window's first paint, then to the natural
// list's first paint with its rows.
int RunStart(int argc, char** argv, const std::string& folder, const std::string& resultPath) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    // The skins beside the program, as Morvane finds them in its folder.
    const std::filesystem::path self = std::filesystem::canonical("/proc/self/exe");
    velquist::ui::SetProgramFolder(
        QString::fromStdString((self.parent_path().parent_path() / "app").string()));

    velquist::ui::MainWindowSettings settings;
    settings.paths = velquist::PathsForDataFolder(folder);
    velquist::ui::MainWindowHooks hooks;
    hooks.startUserAgentDiscovery = [](const std::string&,
                                       std::shared_ptr<velquist::ui::WindowMailbox>) {};
    const auto start = Clock::now();
    velquist::ui::CVelquistDlg window(settings, hooks);
    PaintWatch windowPaint;
    window.installEventFilter(&windowPaint);
    window.openWindow();
    WaitUntil([&] { return windowPaint.painted; });
    const double firstPaint = Since(start);

    auto* natural =
        qobject_cast<velquist::ui::CRankingListPage*>(window.page(velquist::ui::PageTab::Natural));
    if (!natural) return 1;
    WaitUntil([&] { return !natural->loading(); });
    PaintWatch listPaint;
    natural->list()->viewport()->installEventFilter(&listPaint);
    window.selectPage(velquist::ui::PageTab::Natural);
    WaitUntil([&] { return listPaint.painted; });
    const double rowsShown = Since(start);
    const int rows = static_cast<int>(natural->rows().size());

    std::ofstream(resultPath) << firstPaint << ' ' << rowsShown << ' ' << rows << '\n';
    return 0;
}

struct StartFigures {
    double firstPaint = 0;
    double rowsShown = 0;
    int rows = 0;
    double peakMb = 0;
};

std::optional<StartFigures> MeasureStart(const std::string& folder) {
    const std::string resultPath = folder + "/start-figures.txt";
    std::filesystem::remove(resultPath);
    const Finished finished = RunProgram(
        {std::filesystem::canonical("/proc/self/exe").string(), "--start", folder, resultPath});
    StartFigures figures;
    std::ifstream result(resultPath);
    if (!finished.succeeded || !(result >> figures.firstPaint >> figures.rowsShown >> figures.rows))
        return std::nullopt;
    figures.peakMb = static_cast<double>(finished.usage.ru_maxrss) / 1024.0;  // ru_maxrss is KB
    return figures;
}

bool RunSql(const std::string& dbPath, const char* sql) {
    velquist::DbConnection db;
    if (!db.open(dbPath)) return false;
    char* error = nullptr;
    const bool ok = sqlite3_exec(db.handle(), sql, nullptr, nullptr, &error) == SQLITE_OK;
    if (error) {
        fmt::print(stderr, "{}\n", error);
        sqlite3_free(error);
    }
    return ok;
}

// What a run over every keyword leaves: a result per site and keyword, and the query times.
bool StoreRunResults(const std::string& dbPath) {
    return RunSql(dbPath,
                  "BEGIN;"
                  "INSERT INTO seorank (rank,rankNum,url,keywordId) "
                  "SELECT CASE WHEN k.keywordId % 3 = 0 THEN '无' "
                  "ELSE '第' || (k.keywordId % 5 + 1) || '页第' || (k.keywordId % 10 + 1) || '位' "
                  "END, k.keywordId % 50, w.url, k.keywordId FROM seokeyword AS k, website AS w "
                  "ORDER BY k.keywordId, w.url;"
                  "UPDATE seokeyword SET time='2026-12-14 09:30:00';"
                  "COMMIT;");
}

velquist::AppPaths MakeDatabase(const std::string& folder, int keywordCount, int siteCount) {
    std::filesystem::remove_all(folder);
    const velquist::AppPaths paths = velquist::PathsForDataFolder(folder);
    velquist::SilentNotifier silent;
    velquist::PrepareDatabase(paths.dataFolder, paths.databaseFolder, paths.databasePath, silent);
    std::vector<velquist::PromotionSite> sites;
    for (int site = 0; site < siteCount; ++site)
        sites.push_back({fmt::format("www.site{}.velquist-demo.com", site), 1});
    velquist::SaveSites(paths.databasePath, sites);
    std::vector<std::string> keywords;
    keywords.reserve(static_cast<std::size_t>(keywordCount));
    for (int i = 0; i < keywordCount; ++i)
        keywords.push_back(fmt::format("北京鲜花速递关键词{}号", i));
    velquist::addNaturalKeywords(paths.databasePath, keywords, silent);
    return paths;
}

int IntOption(int argc, char** argv, const char* name, int fallback) {
    for (int i = 1; i + 1 < argc; ++i)
        if (std::string(argv[i]) == name) return std::max(0, std::atoi(argv[i + 1]));
    return fallback;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 4 && std::string(argv[1]) == "--start") return RunStart(argc, argv, argv[2], argv[3]);

    const int keywordCount = IntOption(argc, argv, "--keywords", kDefaultKeywords);
    const int siteCount = IntOption(argc, argv, "--sites", kDefaultSites);
    const int runs = std::max(1, IntOption(argc, argv, "--runs", kDefaultRuns));
    const std::string root =
        (std::filesystem::temp_directory_path() / "velquist-window-bench").string();
    const velquist::AppPaths empty = MakeDatabase(root + "/empty", 0, siteCount);
    const velquist::AppPaths full = MakeDatabase(root + "/full", keywordCount, siteCount);

    struct Series {
        std::vector<double> firstPaint, rowsShown, peakMb, shell;
    };
    Series plain, afterRun, none;
    bool ok = true;
    const auto add = [&ok](Series& series, const std::optional<StartFigures>& figures,
                           int expectedRows) {
        if (!figures || figures->rows != expectedRows) {
            fmt::print(stderr, "a start failed or showed {} rows of {}\n",
                       figures ? figures->rows : -1, expectedRows);
            ok = false;
            return;
        }
        series.firstPaint.push_back(figures->firstPaint);
        series.rowsShown.push_back(figures->rowsShown);
        series.peakMb.push_back(figures->peakMb);
    };
    const auto shell = [&ok](Series& series, const std::string& dbPath) {
        const auto start = Clock::now();
        ok &= ReadWithShell(dbPath);
        series.shell.push_back(Since(start));
    };
    for (int run = 0; run < runs; ++run) {
        add(none, MeasureStart(empty.dataFolder), 0);
        add(plain, MeasureStart(full.dataFolder), keywordCount);
        shell(plain, full.databasePath);
        ok &= StoreRunResults(full.databasePath);
        add(afterRun, MeasureStart(full.dataFolder), keywordCount);
        shell(afterRun, full.databasePath);
    }
    if (!ok || plain.firstPaint.empty() || afterRun.firstPaint.empty() || none.peakMb.empty()) {
        std::filesystem::remove_all(root);
        return 1;
    }

    const double emptyPeak = Median(none.peakMb);
    fmt::print("window start, {} keywords x {} sites (median of {} starts, each a process):\n",
               keywordCount, siteCount, runs);
    fmt::print("  empty database: first paint {:.3f} s, peak {:.1f} MB\n",
               Median(none.firstPaint), emptyPeak);
    for (const auto& [name, series] :
         {std::pair<const char*, const Series&>{"plain start", plain},
          std::pair<const char*, const Series&>{"first start after a run", afterRun}}) {
        const double base = Median(series.shell);
        const double paint = Median(series.firstPaint);
        const double shown = Median(series.rowsShown);
        const double peak = Median(series.peakMb);
        fmt::print("  {}:\n", name);
        fmt::print("    window made, opened, painted         {:8.3f} s  {:6.2f} x\n", paint,
                   paint / base);
        fmt::print("    natural list painted with its rows   {:8.3f} s  {:6.2f} x\n", shown,
                   shown / base);
        fmt::print("    sqlite3 reads the keyword rows       {:8.3f} s\n", base);
        fmt::print("    peak memory {:.1f} MB, {:.1f} MB above the empty database: {:.0f} bytes "
                   "a keyword\n",
                   peak, peak - emptyPeak,
                   keywordCount > 0 ? (peak - emptyPeak) * 1024 * 1024 / keywordCount : 0.0);
    }
    std::filesystem::remove_all(root);
    return 0;
}
