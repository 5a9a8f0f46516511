// A natural run of 20 keywords x 5 pages with the product's real waits against the stand-in,
// compared with the pacing floor those waits alone impose on five workers; then the same run
// again without keeping the result pages, to show what keeping them adds to a paced run (that run
// still stores each check's empty list of kept entries, one row per keyword).
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "core/schema.h"
#include "engine/query_run.h"
#include "net/http_client.h"
#include "run_bench_ground.h"
#include "run_end_waiter.h"
#include "tools/search_standin/search_standin.h"

using namespace velquist;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kKeywords = 20;
constexpr int kPages = 5;
constexpr double kPageWaitSeconds = 0.2;     // between the pages of one keyword
constexpr double kKeywordWaitSeconds = 4.0;  // after each keyword of a worker while the run goes
constexpr int kPairs = 3;                    // runs with and without kept pages, alternated

}  // namespace

int main() {
    CHttpClient::GlobalInit();
    const auto ground = bench::MakeRunBenchGround("velquist-natural-run-bench", 120);
    if (!ground) return 1;
    const std::string& db = ground->db;
    standin::SearchStandin& server = ground->server;

    struct RunFigures {
        double seconds = 0;
        int finished = 0;
        int requests = 0;
    };
    const auto run = [&](bool keepPages) {
        bench::RunEndWaiter listener;
        QueryPage page(RankKind::Natural, listener);
        page.databasePath = db;
        page.sites = {
            {"never-shown.example.com", 1}};  // not found: every page of every keyword is read
        page.scan.endpoints.webHost = server.host();
        page.scan.keepPages = keepPages;
        page.caFile = ground->caFile;
        std::atomic<int> pages{kPages};
        page.scan.pageCount = &pages;
        auto items = bench::BenchKeywords(kKeywords);
        const int requestsBefore = server.requestCount();
        const auto start = Clock::now();
        BeginQueryRun(page, std::move(items));
        listener.wait();
        const std::chrono::duration<double> took = Clock::now() - start;
        return RunFigures{took.count(), listener.finished(),
                          server.requestCount() - requestsBefore};
    };
    // Alternated pairs, so that the machine's other work falls on both kinds alike; the medians
    // are compared.
    std::vector<RunFigures> keptRuns;
    std::vector<RunFigures> plainRuns;
    for (int pair = 0; pair < kPairs; ++pair) {
        keptRuns.push_back(run(true));
        plainRuns.push_back(run(false));
    }
    const auto median = [](std::vector<RunFigures> runs) {
        std::sort(runs.begin(), runs.end(),
                  [](const RunFigures& a, const RunFigures& b) { return a.seconds < b.seconds; });
        return runs[runs.size() / 2];
    };
    const RunFigures kept = median(keptRuns);
    const RunFigures plain = median(plainRuns);

    const int perWorker = (kKeywords + QueryPage::kMaxWorkers - 1) / QueryPage::kMaxWorkers;
    const double floor = perWorker * ((kPages - 1) * kPageWaitSeconds + kKeywordWaitSeconds);
    std::printf("natural run: %d keywords x %d pages, %d workers, %d requests\n", kKeywords, kPages,
                QueryPage::kMaxWorkers, kept.requests);
    std::printf("keywords finished: %d\n", kept.finished);
    std::printf("wall time:     %.2f s (median of %d)\n", kept.seconds, kPairs);
    std::printf("pacing floor:  %.2f s  (%d keywords per worker x (%d x 0.2 s + 4 s))\n", floor,
                perWorker, kPages - 1);
    std::printf("ratio:         %.3fx  (target <= 1.05x)\n", kept.seconds / floor);
    std::printf(
        "without keeping the pages: %.2f s, %d keywords finished; keeping them adds "
        "%.2f %% (target <= 2 %%)\n",
        plain.seconds, plain.finished, 100.0 * (kept.seconds / plain.seconds - 1));
    return 0;
}
