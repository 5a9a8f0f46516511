// The natural-ranking page, offscreen: how long the GUI thread stalls while five workers query
// the search stand-in and their results arrive (a 10 ms timer records the gaps between its
// firings); how long 100,000 keywords take to load and show against the sqlite3 command line
// running the same SELECT in the same run, first without rank history and then with two checks
// of every keyword in it, so that each site cell carries its change mark, and how long the GUI
// thread stalls meanwhile (the list is read on the background pool; a 1 ms timer records the
// gaps); and how long sorting them by a site column takes.

#include <fcntl.h>
#include <fmt/format.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>
#include <QWindow>
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "core/database.h"
#include "core/paths.h"
#include "core/process_state.h"
#include "core/schema.h"
#include "core/user_notifier.h"
#include "records/natural_records.h"
#include "records/rank_history.h"
#include "records/site_records.h"
#include "tools/search_standin/search_standin.h"
#include "ui/common/message_box.h"
#include "ui/common/report_control.h"
#include "ui/common/report_model.h"
#include "ui/ranking/dialog_seo.h"
#include "ui/skin/ybutton.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kKeywords = 100000;
constexpr int kSites = 9;
constexpr int kRuns = 5;
constexpr int kStressKeywords = 300;
constexpr int kPacedKeywords = 25;
const char* const kSqliteShell = "/usr/bin/sqlite3";

double Since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// CPU time of the calling thread: tells the GUI thread's own work from waiting for a core.
double ThreadCpuMs() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
}

double Median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

std::string SiteUrl(int site) { return fmt::format("www.site{}.com", site); }

// A data folder of its own with the program's schema and `sites` as the stored sites.
velquist::AppPaths MakeDataFolder(const std::string& folder, int sites) {
    std::filesystem::create_directories(folder);
    velquist::AppPaths paths = velquist::PathsForDataFolder(folder);
    velquist::SilentNotifier silent;
    velquist::PrepareDatabase(paths.dataFolder, paths.databaseFolder, paths.databasePath, silent);
    std::vector<velquist::PromotionSite> stored;
    for (int s = 0; s < sites; ++s) stored.push_back({SiteUrl(s), 1});
    velquist::SaveSites(paths.databasePath, stored);
    velquist::ReloadSiteList(paths.databasePath);
    return paths;
}

constexpr const char* kShownTime = "2024-05-01 10:00:00";

std::string RankText(int rankNum) {
    return rankNum > 60 ? std::string("无")
                        : fmt::format("第{}名，第{}页", rankNum, (rankNum - 1) / 10 + 1);
}

std::string KeywordText(int number) { return fmt::format("北京鲜花速递关键词{}号", number); }

// 100,000 keywords with a result per site, ranks spread over the first six pages; `ranks` gets
// the rank numbers, keyword by keyword.
bool FillKeywords(const std::string& dbPath, std::vector<int>& ranks) {
    sqlite3* db = nullptr;
    if (sqlite3_open(dbPath.c_str(), &db) != SQLITE_OK) return false;
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    sqlite3_stmt* keyword = nullptr;
    sqlite3_prepare_v2(db, "INSERT INTO seokeyword (keyword,time,keywordId) VALUES (?,?,?)", -1,
                       &keyword, nullptr);
    sqlite3_stmt* rank = nullptr;
    sqlite3_prepare_v2(db, "INSERT INTO seorank (rank,rankNum,url,keywordId) VALUES (?,?,?,?)", -1,
                       &rank, nullptr);
    std::mt19937 random(7);
    for (int k = 1; k <= kKeywords; ++k) {
        const std::string text = KeywordText(k);
        sqlite3_bind_text(keyword, 1, text.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(keyword, 2, kShownTime, -1, SQLITE_STATIC);
        sqlite3_bind_int(keyword, 3, k);
        sqlite3_step(keyword);
        sqlite3_reset(keyword);
        for (int s = 0; s < kSites; ++s) {
            const int rankNum = static_cast<int>(random() % 70) + 1;
            ranks.push_back(rankNum);
            const std::string rankText = RankText(rankNum);
            sqlite3_bind_text(rank, 1, rankText.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_int(rank, 2, rankNum);
            const std::string url = SiteUrl(s);
            sqlite3_bind_text(rank, 3, url.c_str(), -1, SQLITE_TRANSIENT);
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

// The history of every keyword: a check a day before, then the one the list shows.
bool FillHistory(const std::string& dbPath, const std::vector<int>& ranks) {
    using namespace velquist;
    DbConnection db(dbPath);
    WriteTransaction transaction(db);
    if (!transaction.begun()) return false;
    RankHistoryAppender appender(db);
    const auto shown = ParseLocalTime(kShownTime);
    if (!shown) return false;
    std::vector<std::string> urls;
    for (int s = 0; s < kSites; ++s) urls.push_back(SiteUrl(s));
    std::vector<std::string> texts(kSites);
    std::vector<HistoryResult> results(kSites);
    for (int k = 0; k < kKeywords; ++k) {
        const HistoryKey key{RankKind::Natural, KeywordText(k + 1), "", ""};
        for (const bool latest : {false, true}) {
            for (int s = 0; s < kSites; ++s) {
                const int now = ranks[static_cast<std::size_t>(k * kSites + s)];
                const int rankNum = latest ? now : (now + 17) % 70 + 1;
                texts[s] = RankText(rankNum);
                results[s] = {urls[s], texts[s], rankNum,
                              rankNum > 60 ? RankState::NotFound : RankState::Ranked};
            }
            if (!appender.append(key, latest ? *shown : *shown - 86400, results)) return false;
        }
    }
    return transaction.commit();
}

// The latest stored check of every keyword, read as the page reads them for its change marks.
double HistoryReadSeconds(const std::string& dbPath) {
    std::vector<velquist::HistoryKey> keys;
    keys.reserve(kKeywords);
    for (int k = 1; k <= kKeywords; ++k)
        keys.push_back({velquist::RankKind::Natural, KeywordText(k), "", ""});
    std::vector<double> reads;
    for (int run = 0; run < kRuns; ++run) {
        const auto start = Clock::now();
        if (!velquist::LoadLatestChecks(dbPath, keys)) return -1;
        reads.push_back(Since(start));
    }
    return Median(reads);
}

// The sqlite3 shell running the page's SELECT, its output discarded.
double ShellSelectSeconds(const std::string& dbPath) {
    std::string program = kSqliteShell;
    std::string path = dbPath;
    std::string sql =
        "SELECT a.keywordId,a.keyword,a.time,b.rank,b.url,b.rankNum FROM seokeyword AS a "
        "\t\t\t\t\t\t  LEFT JOIN seorank AS b ON a.keywordId=b.keywordId ORDER BY id ASC, url ASC";
    char* argv[] = {program.data(), path.data(), sql.data(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    const auto start = Clock::now();
    pid_t pid = 0;
    const int rc = posix_spawn(&pid, kSqliteShell, &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return -1;
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? Since(start) : -1;
}

// The gaps between firings of a fine timer on the GUI thread, with the GUI thread's own CPU
// time in each, while the event loop runs.
class GapRecorder {
  public:
    GapRecorder() {
        m_ticker.setTimerType(Qt::PreciseTimer);
        m_ticker.setInterval(1);
        QObject::connect(&m_ticker, &QTimer::timeout, [this] { record(); });
    }
    void start() {
        m_clock.start();
        m_last = 0;
        m_lastCpu = ThreadCpuMs();
        m_ticker.start();
    }
    void stop() {
        record();
        m_ticker.stop();
    }
    std::vector<double> gaps;  // ms
    std::vector<double> cpu;   // ms of the GUI thread's own work in each gap

  private:
    void record() {
        const qint64 now = m_clock.nsecsElapsed();
        const double threadCpu = ThreadCpuMs();
        gaps.push_back(static_cast<double>(now - m_last) / 1e6);
        cpu.push_back(threadCpu - m_lastCpu);
        m_last = now;
        m_lastCpu = threadCpu;
    }
    QTimer m_ticker;
    QElapsedTimer m_clock;
    qint64 m_last = 0;
    double m_lastCpu = 0;
};

void PrintGaps(const char* what, const GapRecorder& recorder) {
    std::vector<double> sorted = recorder.gaps;
    std::sort(sorted.begin(), sorted.end());
    if (sorted.empty()) return;
    const auto worst =
        std::max_element(recorder.gaps.begin(), recorder.gaps.end()) - recorder.gaps.begin();
    const long over = std::count_if(sorted.begin(), sorted.end(), [](double gap) {
        return gap > 1000.0 / 60;
    });
    // On a busy machine a gap can be the thread waiting for a core; its own work says what the
    // page itself held the thread for.
    const double mostWork = *std::max_element(recorder.cpu.begin(), recorder.cpu.end());
    fmt::print(
        "  GUI thread {}: {} gaps, largest {:.1f} ms (its own work {:.1f} ms), 99th percentile "
        "{:.1f} ms, {} over 16.7 ms; its own work at most {:.1f} ms in any gap   (target: none "
        "over one frame)\n",
        what, sorted.size(), sorted.back(), recorder.cpu[static_cast<std::size_t>(worst)],
        sorted[sorted.size() * 99 / 100], over, mostWork);
}

// One load of the page as the user meets it: the reload asked for, the rows read on the pool
// and shown, and the list painted with them. Seconds.
double LoadAndShow(velquist::ui::CDialogSeo& page) {
    const auto start = Clock::now();
    QEventLoop shown;
    const auto connection = QObject::connect(&page, &velquist::ui::CRankingListPage::rowsReloaded,
                                             &shown, &QEventLoop::quit);
    page.reload();
    shown.exec();
    QObject::disconnect(connection);
    page.list()->viewport()->repaint();
    return Since(start);
}

void Settle(QWidget& widget) {
    for (int i = 0; i < 200 && !(widget.windowHandle() && widget.windowHandle()->isExposed()); ++i)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    QCoreApplication::processEvents();
}

void BenchLoadAndSort(const std::string& folder) {
    const velquist::AppPaths paths = MakeDataFolder(folder + "/load", kSites);
    std::vector<int> ranks;
    if (!FillKeywords(paths.databasePath, ranks)) {
        fmt::print("could not fill the database\n");
        return;
    }
    velquist::ui::RankingPageContext context;
    context.paths = paths;
    GapRecorder plainGaps;
    // Opening the page: the site columns, the load on the pool, the list and its first paint.
    auto start = Clock::now();
    velquist::ui::CDialogSeo page(context);
    {
        QEventLoop shown;
        QObject::connect(&page, &velquist::ui::CRankingListPage::rowsReloaded, &shown,
                         &QEventLoop::quit);
        page.resize(1280, 720);
        page.show();
        if (page.loading()) shown.exec();
    }
    Settle(page);
    page.list()->viewport()->repaint();
    const double open = Since(start);
    // The baseline's runs alternate with the page's, so that both meet the machine in the same
    // state; on a shared machine the ratio of two separate series wanders by a tenth.
    std::vector<double> shell;
    std::vector<double> reloads;
    for (int run = 0; run < kRuns; ++run) {
        shell.push_back(ShellSelectSeconds(paths.databasePath));
        plainGaps.start();
        reloads.push_back(LoadAndShow(page));
        plainGaps.stop();
    }
    const int rows = page.list()->reportRowCount();
    const double ours = Median(reloads);
    const double baseline = Median(shell);
    // Every row shows a check time, so each reload also asks the history for its marks; read
    // alone, that is the part of the reload the sqlite3 SELECT has no counterpart for.
    const double historyRead = HistoryReadSeconds(paths.databasePath);

    // The same list with its history: the latest checks are read and every cell gets its mark.
    if (!FillHistory(paths.databasePath, ranks)) {
        fmt::print("could not fill the history\n");
        return;
    }
    std::vector<double> marked;
    GapRecorder markedGaps;
    for (int run = 0; run < kRuns; ++run) {
        markedGaps.start();
        marked.push_back(LoadAndShow(page));
        markedGaps.stop();
    }
    const double withMarks = Median(marked);
    long moved = 0;
    const auto* model = page.list()->reportModel();
    for (int row = 0; row < rows; ++row)
        for (int s = 0; s < kSites; ++s)
            moved += model->moveAt(row, velquist::ui::CDialogSeo::kFirstSiteColumn + s) != 0;

    fmt::print("load and show {} keywords x {} sites (median of {}):\n", rows, kSites, kRuns);
    fmt::print("  page reload + paint          {:8.3f} s   (first opening {:.3f} s)\n", ours, open);
    fmt::print("  sqlite3 same SELECT          {:8.3f} s\n", baseline);
    fmt::print("  ratio                        {:8.2f} x   (target <= 1.5)\n", ours / baseline);
    fmt::print("  of which the history read    {:8.3f} s   (no checks stored yet)\n", historyRead);
    PrintGaps("during the reloads", plainGaps);
    fmt::print("  with two checks each in the history, change marks on {} cells:\n", moved);
    fmt::print(
        "  page reload + paint          {:8.3f} s   ({:.2f} x the reload without, {:.2f} x "
        "sqlite3)\n",
        withMarks, withMarks / ours, withMarks / baseline);
    PrintGaps("during the reloads", markedGaps);
    fmt::print("\n");

    const int column = velquist::ui::CDialogSeo::kFirstSiteColumn + 4;
    std::vector<double> sorts;
    for (int run = 0; run < kRuns; ++run) {
        start = Clock::now();
        page.sortRows(column, run % 2 == 0 ? 2 : 3);
        sorts.push_back(Since(start));
    }
    fmt::print("sort {} rows by a site column ({} runs, both directions):\n", rows, kRuns);
    fmt::print("  median {:.1f} ms, slowest {:.1f} ms   (target < 200 ms)\n", Median(sorts) * 1000,
               *std::max_element(sorts.begin(), sorts.end()) * 1000);
    fmt::print("  first rows after the last sort: {} / {}\n\n",
               page.list()->reportModel()->index(0, column).data().toString().toStdString(),
               page.list()->reportModel()->index(rows - 1, column).data().toString().toStdString());
}

// Answers every message at once, so the run's end does not wait on a box.
class QuietNotifier final : public velquist::UserNotifier {
  public:
    using UserNotifier::showMessage;
    void showMessage(const std::string&, const std::string&) override {}
    bool askYesNo(const std::string&, const std::string&) override { return false; }
};

// A run of `count` keywords with the program's own pauses, or without any (`paused` false), so
// results arrive as fast as five workers can fetch.
void BenchStalls(const std::string& folder, int count, bool paused) {
    const velquist::AppPaths paths =
        MakeDataFolder(folder + (paused ? "/paced-run" : "/stress-run"), 2);
    std::vector<std::string> keywords;
    for (int k = 0; k < count; ++k) keywords.push_back(fmt::format("鲜花速递{}号", k));
    velquist::SilentNotifier silent;
    velquist::addNaturalKeywords(paths.databasePath, keywords, silent);

    velquist::standin::SearchStandin standin;
    velquist::standin::StandinOptions options;
    options.worldJson =
        R"({"planted_sites": [")" + SiteUrl(0) + R"(", ")" + SiteUrl(1) + R"("], "keywords": {}})";
    options.lifetimeSeconds = 600;
    options.caFile = folder + "/standin-ca.pem";
    if (!standin.start(options)) {
        fmt::print("stand-in: {}\n", standin.lastError());
        return;
    }
    QuietNotifier quiet;
    velquist::ui::SetNotifier(&quiet);
    velquist::ui::RankingPageContext context;
    context.paths = paths;
    context.hosts.searchHost = standin.host();
    context.hosts.caFile = options.caFile;
    context.hosts.httpTimeoutSeconds = 20;
    if (!paused)
        context.prepareRun = [](velquist::QueryPage& page) {
            page.scan.sleep = [](std::chrono::milliseconds) {};
        };
    velquist::ui::CDialogSeo page(context);
    page.resize(1280, 720);
    page.show();
    Settle(page);
    page.list()->tickAll();

    std::vector<double> gaps;
    std::vector<double> gapCpu;  // what the GUI thread itself worked in each gap
    QElapsedTimer clock;
    QTimer ticker;
    ticker.setTimerType(Qt::PreciseTimer);
    ticker.setInterval(10);
    qint64 last = 0;
    double lastCpu = ThreadCpuMs();
    QObject::connect(&ticker, &QTimer::timeout, [&] {
        const qint64 now = clock.nsecsElapsed();
        const double cpu = ThreadCpuMs();
        gaps.push_back(static_cast<double>(now - last) / 1e6);
        gapCpu.push_back(cpu - lastCpu);
        last = now;
        lastCpu = cpu;
    });
    int results = 0;
    QObject::connect(page.list()->reportModel(), &QAbstractItemModel::dataChanged,
                     [&results] { ++results; });
    QEventLoop loop;
    QObject::connect(&page, &velquist::ui::CRankingListPage::runFinished, &loop, &QEventLoop::quit);
    clock.start();
    ticker.start();
    // The press itself counts: it clears the shown results and starts the workers.
    QTimer::singleShot(50, &page,
                       [&page] { page.tool(velquist::ui::CRankingListPage::kStart)->click(); });
    const auto start = Clock::now();
    loop.exec();
    const double seconds = Since(start);
    ticker.stop();
    velquist::ui::SetNotifier(nullptr);
    standin.stop();

    if (!gaps.empty()) {  // the first gap runs from the clock's start, before the timer
        gaps.erase(gaps.begin());
        gapCpu.erase(gapCpu.begin());
    }
    std::vector<double> sorted = gaps;
    std::sort(sorted.begin(), sorted.end());
    const double largest = sorted.empty() ? 0 : sorted.back();
    const double p99 = sorted.empty() ? 0 : sorted[sorted.size() * 99 / 100];
    const auto worst = std::max_element(gaps.begin(), gaps.end()) - gaps.begin();
    const double worstCpu = gaps.empty() ? 0 : gapCpu[static_cast<std::size_t>(worst)];
    const double maxCpu = gapCpu.empty() ? 0 : *std::max_element(gapCpu.begin(), gapCpu.end());
    const long over = std::count_if(gaps.begin(), gaps.end(), [](double gap) { return gap > 50; });
    fmt::print("GUI thread during a run of {} keywords, five workers, {} ({:.1f} s):\n", count,
               paused ? "the program's pauses" : "no pauses", seconds);
    fmt::print("  {} timer firings, {} list updates, {} keywords finished\n", gaps.size(), results,
               page.finishedCount());
    fmt::print(
        "  largest gap {:.1f} ms, 99th percentile {:.1f} ms, {} gaps over 50 ms   (target: "
        "no stall > 50 ms)\n",
        largest, p99, over);
    fmt::print(
        "  GUI thread's own work: {:.1f} ms in the largest gap, {:.1f} ms at most in any "
        "gap\n\n",
        worstCpu, maxCpu);
}

}  // namespace

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    const std::string folder =
        (std::filesystem::temp_directory_path() / fmt::format("ranking-page-bench-{}", getpid()))
            .string();
    BenchStalls(folder, kPacedKeywords, true);
    BenchStalls(folder, kStressKeywords, false);
    BenchLoadAndSort(folder);
    std::filesystem::remove_all(folder);
    return 0;
}
