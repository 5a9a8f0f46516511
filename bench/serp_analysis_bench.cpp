// Builds a year of daily kept checks (1,000 keywords x 5 result pages of 10 addresses; --scale F
// takes that fraction of the keywords), then times the competitors of the last month and of the
// whole year, and the passes of the last month, each against the plain read of the entries it
// covers (one SELECT of those checks' packed lists, every entry unpacked and dropped). Last, the
// window's competitor page, offscreen, over the same database: how long from the choice of a period
// until its table, chart and passes are shown, and the longest the GUI thread went without handling
// its events meanwhile (a 1 ms timer records the gaps between its firings).

#include <fmt/format.h>
#include <sqlite3.h>
#include <time.h>
#include <unistd.h>

#include <QApplication>
#include <QEventLoop>
#include <QTimer>
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "core/database.h"
#include "core/kept_entry_list.h"
#include "core/schema.h"
#include "core/user_notifier.h"
#include "records/serp_analysis.h"
#include "records/site_records.h"
#include "ui/analysis/analysis_loaders.h"
#include "ui/analysis/competitor_page.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace velquist;

constexpr int kDays = 365;
constexpr int kPages = 5;
constexpr int kPerPage = 10;
constexpr int kCandidates = 80;  // the domains that may show on one keyword's pages
constexpr int kDomains = 20'000;
constexpr std::int64_t kDay = 24 * 3600;
constexpr std::int64_t kFirstDay = 1'735'689'600;  // 2025-01-01 00:00 UTC
constexpr int kRepeats = 3;

double SecondsOf(const std::function<void()>& work) {
    const auto start = Clock::now();
    work();
    return std::chrono::duration<double>(Clock::now() - start).count();
}

double Median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// Says which write failed, for a generation that stops.
bool Failed(DbConnection& db, const char* what) {
    fmt::print(stderr, "{}: {}\n", what, db.errorMessage());
    return false;
}

bool Run(DbConnection& db, const char* sql) {
    if (db.execute(sql) == kSqliteOk) return true;
    fmt::print(stderr, "{}: {}\n", sql, db.errorMessage());
    return false;
}

// Each keyword has its own candidates, one address each; every day a few neighbours swap and
// now and then a candidate from outside comes in, so the pages move like real ones.
bool Generate(const std::string& dbPath, int keywords) {
    DbConnection db(dbPath);
    if (!db.isOpen() || !EnsureRankHistoryTables(db)) return Failed(db, "history tables");
    Run(db, "PRAGMA journal_mode=WAL");
    if (!Run(db, "BEGIN")) return false;
    std::mt19937 random(25);
    {
        DbStatement domain(db, "INSERT INTO serpdomain (id, domain) VALUES (?1, ?2)");
        for (int d = 1; d <= kDomains; ++d) {
            domain.reset();
            domain.bindInt(1, d);
            domain.bindText(2, d == 1 ? "mine.com" : fmt::format("site{}.example.com", d));
            if (domain.step() != kSqliteDone) return Failed(db, "domain");
        }
    }
    DbStatement keyword(db,
                        "INSERT INTO historykeyword (id, kind, keyword, plan, unit) VALUES "
                        "(?1, 0, ?2, '', '')");
    DbStatement address(db, "INSERT INTO serpaddress (id, address, domainId) VALUES (?1, ?2, ?3)");
    std::vector<std::vector<int>> order(keywords);  // address ids, best first
    int nextAddress = 1;
    std::uniform_int_distribution<int> anyDomain(2, kDomains);
    for (int k = 0; k < keywords; ++k) {
        keyword.reset();
        keyword.bindInt(1, k + 1);
        keyword.bindText(2, fmt::format("关键词{:04}", k));
        if (keyword.step() != kSqliteDone) return Failed(db, "keyword");
        for (int c = 0; c < kCandidates; ++c) {
            // The user's site is on a third of the keywords.
            const int d = c == 0 && k % 3 == 0 ? 1 : anyDomain(random);
            address.reset();
            address.bindInt(1, nextAddress);
            address.bindText(2, d == 1 ? fmt::format("www.mine.com/{}", k)
                                       : fmt::format("www.site{}.example.com/k{}-{}", d, k, c));
            address.bindInt(3, d);
            if (address.step() != kSqliteDone) return Failed(db, "address");
            order[k].push_back(nextAddress++);
        }
        std::shuffle(order[k].begin(), order[k].end(), random);
    }
    DbStatement check(db,
                      "INSERT INTO serpcheck (id, historyKeywordId, time, pagesRead, entryCount, "
                      "entries) VALUES (?1, ?2, ?3, ?4, ?5, ?6)");
    std::uniform_int_distribution<int> place(0, kCandidates - 2);
    std::int64_t checkId = 0;
    std::vector<PackedKeptEntry> entries;
    for (int day = 0; day < kDays; ++day) {
        for (int k = 0; k < keywords; ++k) {
            for (int swap = 0; swap < 4; ++swap) {
                const int at = place(random);
                std::swap(order[k][at], order[k][at + 1]);
            }
            // One check in fifty fails (no kept page); one in twenty read two pages only.
            if (random() % 50 == 0) continue;
            const int pages = random() % 20 == 0 ? 2 : kPages;
            entries.clear();
            for (int p = 0; p < pages * kPerPage; ++p)
                entries.push_back({order[k][p], p / kPerPage + 1, p + 1});
            const auto packed = PackKeptEntries(entries);
            if (!packed) return Failed(db, "packing");
            check.reset();
            check.bindInt64(1, ++checkId);
            check.bindInt(2, k + 1);
            check.bindInt64(3, kFirstDay + day * kDay + k);
            check.bindInt(4, pages);
            check.bindInt64(5, static_cast<std::int64_t>(entries.size()));
            check.bindBlob(6, *packed);
            if (check.step() != kSqliteDone) return Failed(db, "check");
        }
        if (day % 30 == 29) fmt::print("  generated {} days\n", day + 1);
    }
    return Run(db, "COMMIT");
}

// The baseline: every entry of the period's checks read once, as the analysis must at least:
// each check's list stepped through and its entries dropped.
std::int64_t PlainRead(const std::string& dbPath, const SerpPeriod& period) {
    DbConnection db(dbPath);
    DbStatement rows(db, "SELECT c.entries FROM serpcheck c WHERE c.time >= ?1 AND c.time < ?2");
    rows.bindInt64(1, period.since);
    rows.bindInt64(2, period.until);
    std::int64_t n = 0;
    while (rows.step() == kSqliteRow) {
        KeptEntryUnpacker list(rows.columnBlob(0));
        PackedKeptEntry entry;
        while (list.next(entry)) n += entry.position > 0;
    }
    return n;
}

double ThreadCpuSeconds() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// Times every event the GUI thread handles, so that its own longest piece of work shows apart
// from the time other threads and programs take the core from it.
class TimedApplication : public QApplication {
  public:
    using QApplication::QApplication;
    bool notify(QObject* receiver, QEvent* event) override {
        if (m_depth++ > 0) {
            const bool handled = QApplication::notify(receiver, event);
            --m_depth;
            return handled;
        }
        const auto start = Clock::now();
        const double cpuStart = ThreadCpuSeconds();
        const bool handled = QApplication::notify(receiver, event);
        --m_depth;
        const double took = std::chrono::duration<double>(Clock::now() - start).count();
        longestEventCpu = std::max(longestEventCpu, ThreadCpuSeconds() - cpuStart);
        if (took > longestEvent) {
            longestEvent = took;
            longestWhat =
                fmt::format("{} event {} to {}", receiver->metaObject()->className(),
                            static_cast<int>(event->type()), receiver->objectName().toStdString());
        }
        return handled;
    }
    double longestEvent = 0;     // wall time
    double longestEventCpu = 0;  // the GUI thread's own processor time
    std::string longestWhat;

  private:
    int m_depth = 0;
};

struct PageTiming {
    double shown = 0;       // seconds from the choice until the answer is on the page
    double longestGap = 0;  // the GUI thread's longest time without its 1 ms timer, seconds
    int rows = 0;
};

// The longest gap between a 1 ms timer's firings over `seconds` of an idle event loop: what the
// machine's other work alone costs the GUI thread, the baseline of the gaps below.
double IdleGap(double seconds) {
    QEventLoop loop;
    QTimer ticks;
    ticks.setInterval(1);
    double longest = 0;
    auto last = Clock::now();
    QObject::connect(&ticks, &QTimer::timeout, [&] {
        const auto now = Clock::now();
        longest = std::max(longest, std::chrono::duration<double>(now - last).count());
        last = now;
    });
    QTimer::singleShot(static_cast<int>(seconds * 1000), &loop, &QEventLoop::quit);
    ticks.start();
    loop.exec();
    return longest;
}

// Chooses `period` on the page and waits for its answer, timing both.
PageTiming TimePage(ui::CCompetitorPage& page, ui::AnalysisPeriod period) {
    PageTiming timing;
    QEventLoop loop;
    QObject::connect(&page, &ui::CCompetitorPage::loaded, &loop, &QEventLoop::quit);
    QTimer ticks;
    ticks.setInterval(1);
    auto last = Clock::now();
    QObject::connect(&ticks, &QTimer::timeout, [&] {
        const auto now = Clock::now();
        timing.longestGap =
            std::max(timing.longestGap, std::chrono::duration<double>(now - last).count());
        last = now;
    });
    QTimer::singleShot(60'000, &loop, &QEventLoop::quit);
    ticks.start();
    const auto start = Clock::now();
    last = start;
    if (page.period() == period)
        page.refresh();
    else
        page.setPeriod(period);
    loop.exec();
    timing.shown = std::chrono::duration<double>(Clock::now() - start).count();
    timing.rows = page.tableModel().rowCount();
    return timing;
}

}  // namespace

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    TimedApplication app(argc, argv);
    double scale = 1;
    for (int i = 1; i + 1 < argc; ++i)
        if (std::string(argv[i]) == "--scale") scale = std::atof(argv[i + 1]);
    const int keywords = std::max(1, static_cast<int>(1000 * scale));
    const std::string folder =
        (std::filesystem::temp_directory_path() / fmt::format("velquist-serp-bench-{}", getpid()))
            .string();
    std::filesystem::create_directories(folder);
    const std::string dbPath = folder + "/main_360.db";
    SilentNotifier silent;
    if (!SyncSchema(dbPath, BuiltinSchemaScript(), kSchemaFromText, silent) ||
        !SaveSites(dbPath, {{"www.mine.com", 1}})) {
        fmt::print(stderr, "the database could not be made\n");
        return 1;
    }
    fmt::print("generating {} keywords x {} days x {} pages\n", keywords, kDays, kPages);
    const double generated = SecondsOf([&] {
        if (!Generate(dbPath, keywords)) {
            fmt::print(stderr, "generating failed\n");
            std::exit(1);
        }
    });
    fmt::print("generated in {:.1f} s, {:.0f} MB\n", generated,
               std::filesystem::file_size(dbPath) / 1e6);

    const std::int64_t end = kFirstDay + kDays * kDay;
    const SerpPeriod month{end - 30 * kDay, end};
    const SerpPeriod year{kFirstDay, end};
    int failures = 0;
    const auto measure = [&](const char* what, const std::function<bool()>& work,
                             const SerpPeriod& covered, double target) {
        std::vector<double> times;
        std::vector<double> plain;
        std::int64_t entries = 0;
        for (int r = 0; r < kRepeats; ++r) {
            times.push_back(SecondsOf([&] {
                if (!work()) ++failures;
            }));
            plain.push_back(SecondsOf([&] { entries = PlainRead(dbPath, covered); }));
        }
        fmt::print(
            "{}: median {:.3f} s (target < {} s); plain read of its {} entries {:.3f} s, "
            "ratio {:.2f}x\n",
            what, Median(times), target, entries, Median(plain), Median(times) / Median(plain));
    };
    std::size_t rows = 0;
    measure(
        "competitors, a month",
        [&] {
            const auto report = LoadCompetitors(dbPath, RankKind::Natural, month, 20);
            rows = report ? report->rows.size() : 0;
            return report.has_value();
        },
        month, 1);
    fmt::print("  {} rows with --top 20\n", rows);
    measure(
        "competitors, a year",
        [&] { return LoadCompetitors(dbPath, RankKind::Natural, year).has_value(); }, year, 5);
    std::size_t passes = 0;
    measure(
        "passes, a month",
        [&] {
            const auto events = LoadPassedEvents(dbPath, RankKind::Natural, month.since);
            passes = events ? events->size() : 0;
            return events.has_value();
        },
        month, 1);
    fmt::print("  {} passes\n", passes);

    {
        ui::CCompetitorPage page(ui::MakeAnalysisLoaders(dbPath).competitorPage, nullptr,
                                 [end] { return end - 1; });
        page.resize(1280, 700);
        page.setPeriod(ui::AnalysisPeriod::LastMonth);
        page.show();
        // The first show loads the page; the timings below are of the choices after it.
        QEventLoop first;
        QObject::connect(&page, &ui::CCompetitorPage::loaded, &first, &QEventLoop::quit);
        QTimer::singleShot(60'000, &first, &QEventLoop::quit);
        if (page.loading()) first.exec();
        for (const auto& [name, period, target] :
             {std::tuple{"a month", ui::AnalysisPeriod::LastMonth, 1.0},
              std::tuple{"a year", ui::AnalysisPeriod::LastYear, 5.0}}) {
            std::vector<double> shown;
            double gap = 0;
            double idle = 0;
            int rows = 0;
            app.longestEvent = 0;
            app.longestEventCpu = 0;
            for (int r = 0; r < kRepeats; ++r) {
                const PageTiming timing = TimePage(page, period);
                shown.push_back(timing.shown);
                gap = std::max(gap, timing.longestGap);
                idle = std::max(idle, IdleGap(std::max(1.0, timing.shown)));
                rows = timing.rows;
            }
            fmt::print(
                "competitor page, {}: table, chart and passes shown in median {:.3f} s (target "
                "< {} s), {} rows\n  GUI thread: longest event {:.1f} ms of processor time, "
                "{:.1f} ms of wall time ({}); longest gap between 1 ms ticks {:.1f} ms, idle "
                "baseline {:.1f} ms (a frame is 16.7 ms)\n",
                name, Median(shown), target, rows, app.longestEventCpu * 1000,
                app.longestEvent * 1000, app.longestWhat, gap * 1000, idle * 1000);
        }
    }
    std::filesystem::remove_all(folder);
    if (failures) fmt::print(stderr, "{} reads failed\n", failures);
    return failures ? 1 : 0;
}
