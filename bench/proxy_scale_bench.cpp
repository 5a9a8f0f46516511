// The same natural run (100 keywords x 1 page, the product's real waits) through one loopback
// CONNECT proxy and through ten: with five workers per proxy the ten should be far faster. Each
// proxy's own log of the CONNECT requests it read (which worker, when asked, when its answer's
// last byte went back) shows whether each address kept a direct run's pacing; a third run of
// 3 pages a keyword through the ten shows the pauses between pages.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/schema.h"
#include "engine/proxy_rotation.h"
#include "engine/query_run.h"
#include "net/http_client.h"
#include "run_bench_ground.h"
#include "run_end_waiter.h"
#include "tools/connect_proxy/connect_proxy.h"
#include "tools/search_standin/search_standin.h"

using namespace velquist;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kKeywords = 100;
// Only the proxies can resolve this name, so every request goes through one of them.
constexpr const char* kHiddenHost = "search.velquist.test";

struct RunFigures {
    double seconds = 0;
    int finished = 0;
    int failed = 0;
    int workers = 0;
};

RunFigures TimeRun(const std::string& db, const std::string& webHost, const std::string& caFile,
                   ProxyRotation& proxies, int pageCount) {
    bench::RunEndWaiter listener;
    QueryPage page(RankKind::Natural, listener);
    page.databasePath = db;
    page.sites = {{"never-shown.example.com", 1}};  // not found: every page is read
    page.scan.endpoints.webHost = webHost;
    page.caFile = caFile;
    page.scan.proxies = &proxies;
    std::atomic<int> pages{pageCount};
    page.scan.pageCount = &pages;
    // Each worker's requests carry its own User-Agent, which the proxies log.
    std::atomic<int> workers{0};
    page.adjustWorkerClient = [&workers](CHttpClient& client) {
        client.userAgent = "bench worker " + std::to_string(workers++);
    };
    auto items = bench::BenchKeywords(kKeywords);
    const auto start = Clock::now();
    BeginQueryRun(page, std::move(items));
    listener.wait();
    RunFigures figures;
    figures.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    figures.finished = listener.finished();
    figures.failed = listener.failed();
    JoinWorkers(std::chrono::seconds(30));
    figures.workers = workers.load();
    return figures;
}

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// The machine's load average over the last minute, which the runs' request times depend on.
double LoadAverage() {
    double load = -1;
    if (std::FILE* file = std::fopen("/proc/loadavg", "r")) {
        if (std::fscanf(file, "%lf", &load) != 1) load = -1;
        std::fclose(file);
    }
    return load;
}

// The shortest intervals one proxy's log shows, per worker and over all its workers. Between
// keywords and between pages: from the last byte of an answer passed back to the next request
// of the same worker, and from one request's start to the next one's.
struct Intervals {
    std::optional<Clock::duration> keywordGap, keywordStartToStart, pageGap, pageStartToStart;
    void take(std::optional<Clock::duration>& shortest, Clock::duration seen) {
        if (!shortest || seen < *shortest) shortest = seen;
    }
};

std::string Text(const std::optional<Clock::duration>& d) {
    if (!d) return "   -   ";
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%7.3f", Seconds(*d));
    return buffer;
}

struct ProxyReport {
    int workers = 0;
    int requests = 0;
    int notOpened = 0;  // refused, or dropped before the tunnel opened
    std::vector<Clock::duration> requestTimes;
    int mostAtOnce = 0;
    Intervals all;
    std::map<std::string, Intervals> perWorker;
};

ProxyReport Analyse(const std::vector<standin::TunnelRecord>& log, int pageCount) {
    ProxyReport report;
    std::map<std::string, std::vector<standin::TunnelRecord>> byWorker;
    for (const auto& record : log) {
        if (!record.opened) {
            ++report.notOpened;
            continue;
        }
        byWorker[record.userAgent].push_back(record);
        report.requestTimes.push_back(record.closed - record.asked);
        ++report.requests;
    }
    std::vector<std::pair<Clock::time_point, int>> edges;
    for (auto& [worker, tunnels] : byWorker) {
        std::sort(tunnels.begin(), tunnels.end(),
                  [](const auto& a, const auto& b) { return a.asked < b.asked; });
        edges.push_back({tunnels.front().asked, +1});
        edges.push_back({tunnels.back().closed, -1});
        Intervals& mine = report.perWorker[worker];
        for (std::size_t i = 1; i < tunnels.size(); ++i) {
            const auto gap = tunnels[i].asked - tunnels[i - 1].lastToClient;
            const auto startToStart = tunnels[i].asked - tunnels[i - 1].asked;
            // Every keyword reads all its pages: a new keyword starts every pageCount requests.
            const bool newKeyword = i % static_cast<std::size_t>(pageCount) == 0;
            for (Intervals* into : {&mine, &report.all}) {
                into->take(newKeyword ? into->keywordGap : into->pageGap, gap);
                into->take(newKeyword ? into->keywordStartToStart : into->pageStartToStart,
                           startToStart);
            }
        }
    }
    report.workers = static_cast<int>(byWorker.size());
    std::sort(edges.begin(), edges.end());
    int now = 0;
    for (const auto& edge : edges) report.mostAtOnce = std::max(report.mostAtOnce, now += edge.second);
    return report;
}

struct Proxies {
    std::vector<std::unique_ptr<standin::ConnectProxy>> servers;
    std::vector<std::string> urls;
};

std::optional<Proxies> StartProxies(int count, int standinPort) {
    Proxies proxies;
    for (int i = 0; i < count; ++i) {
        standin::ConnectProxyOptions options;
        options.routes = {{kHiddenHost, standinPort}};
        options.lifetimeSeconds = 600;
        proxies.servers.push_back(std::make_unique<standin::ConnectProxy>());
        if (!proxies.servers.back()->start(options)) return std::nullopt;
        proxies.urls.push_back(proxies.servers.back()->url());
    }
    return proxies;
}

// Prints each proxy's figures; true when every one kept the pacing of a direct run.
bool PrintPacing(const Proxies& proxies, int pageCount) {
    using namespace std::chrono_literals;
    bool held = true;
    std::vector<Clock::duration> requestTimes;
    int notOpened = 0;
    std::printf("  proxy  workers  requests  at once  keyword gap  (start to start)  page gap  "
                "(start to start)  shortest keyword gap per worker\n");
    for (std::size_t p = 0; p < proxies.servers.size(); ++p) {
        const ProxyReport report = Analyse(proxies.servers[p]->log(), pageCount);
        std::string perWorker;
        for (const auto& [worker, intervals] : report.perWorker)
            perWorker += " " + Text(intervals.keywordGap);
        std::printf("  %5zu  %7d  %8d  %7d  %11s  %16s  %8s  %16s %s\n", p + 1, report.workers,
                    report.requests, report.mostAtOnce, Text(report.all.keywordGap).c_str(),
                    Text(report.all.keywordStartToStart).c_str(), Text(report.all.pageGap).c_str(),
                    Text(report.all.pageStartToStart).c_str(), perWorker.c_str());
        requestTimes.insert(requestTimes.end(), report.requestTimes.begin(),
                            report.requestTimes.end());
        notOpened += report.notOpened;
        held = held && report.mostAtOnce <= QueryPage::kMaxWorkers &&
               (!report.all.keywordGap || *report.all.keywordGap >= 4s) &&
               (!report.all.pageGap || *report.all.pageGap >= 200ms);
    }
    std::sort(requestTimes.begin(), requestTimes.end());
    if (!requestTimes.empty())
        std::printf("  a request through a proxy, CONNECT to close: median %.3f s, slowest %.3f s; "
                    "CONNECTs that opened no tunnel: %d\n",
                    Seconds(requestTimes[requestTimes.size() / 2]), Seconds(requestTimes.back()),
                    notOpened);
    return held;
}

}  // namespace

int main() {
    CHttpClient::GlobalInit();
    const auto ground = bench::MakeRunBenchGround("velquist-proxy-scale-bench", 600, {kHiddenHost});
    if (!ground) return 1;
    const std::string& db = ground->db;
    standin::SearchStandin& server = ground->server;
    const std::string host = std::string(kHiddenHost) + ":" + std::to_string(server.port());

    struct Run {
        const char* name;
        int proxies;
        int pages;
        RunFigures figures;
        bool held = false;
    };
    std::vector<Run> runs = {{"1 proxy", 1, 1, {}}, {"10 proxies", 10, 1, {}},
                             {"10 proxies", 10, 3, {}}};
    std::printf("natural run: %d keywords, real waits (4 s between a worker's keywords, 200 ms "
                "between pages), five workers per proxy\n",
                kKeywords);
    for (Run& run : runs) {
        auto proxies = StartProxies(run.proxies, server.port());
        if (!proxies) {
            std::fprintf(stderr, "proxy: cannot listen\n");
            return 1;
        }
        ProxyRotation rotation(proxies->urls);
        run.figures = TimeRun(db, host, ground->caFile, rotation, run.pages);
        std::printf("%s, %d page(s) a keyword: %.2f s, %d workers, %d/%d keywords, %d failed "
                    "(load average %.1f after)\n",
                    run.name, run.pages, run.figures.seconds, run.figures.workers,
                    run.figures.finished, kKeywords, run.figures.failed, LoadAverage());
        run.held = PrintPacing(*proxies, run.pages);
        std::printf("  pacing of a direct run held at every proxy: %s\n", run.held ? "yes" : "NO");
        for (auto& proxy : proxies->servers) proxy->stop();
    }
    std::printf("speed-up, 10 proxies against 1 (1 page): %.2fx  (target >= 6x)\n",
                runs[0].figures.seconds / runs[1].figures.seconds);
    return 0;
}
