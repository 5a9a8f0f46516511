// The same natural run (20 keywords x 5 pages, the product's real waits) twice against the
// stand-in: once directly, once through a loopback CONNECT proxy. The proxy's cost is the ratio.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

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

// One run reads 20 × 5 = 100 result pages, since the site is never found.
constexpr int kKeywords = 20;
constexpr int kPages = 5;
// Only the proxy can resolve this name, so every request of the proxied run goes through it.
constexpr const char* kHiddenHost = "search.velquist.test";

// failed comes from the listener and counts keywords that did not complete.
struct RunFigures {
    double seconds = 0;
    int finished = 0;
    int failed = 0;
};

// A null proxies pointer makes a direct run; otherwise every request goes through the rotation.
RunFigures TimeRun(const std::string& db, const std::string& webHost, const std::string& caFile,
                   ProxyRotation* proxies) {
    bench::RunEndWaiter listener;
    QueryPage page(RankKind::Natural, listener);
    page.databasePath = db;
    page.sites = {{"never-shown.example.com", 1}};  // not found: every page is read
    page.scan.endpoints.webHost = webHost;
    page.caFile = caFile;
    page.scan.proxies = proxies;
    // The run reads its page count through this pointer.
    std::atomic<int> pages{kPages};
    page.scan.pageCount = &pages;
    auto items = bench::BenchKeywords(kKeywords);
    // The time runs from starting the workers until the listener reports the run's end.
    const auto start = Clock::now();
    BeginQueryRun(page, std::move(items));
    listener.wait();
    RunFigures figures;
    figures.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    figures.finished = listener.finished();
    figures.failed = listener.failed();
    return figures;
}

}  // namespace

int main() {
    CHttpClient::GlobalInit();
    const auto ground = bench::MakeRunBenchGround("velquist-proxy-run-bench", 300, {kHiddenHost});
    if (!ground) return 1;
    const std::string& db = ground->db;
    standin::SearchStandin& server = ground->server;
    standin::ConnectProxy proxy;
    standin::ConnectProxyOptions proxyOptions;
    proxyOptions.routes = {{kHiddenHost, server.port()}};
    proxyOptions.lifetimeSeconds = 300;
    if (!proxy.start(proxyOptions)) {
        std::fprintf(stderr, "proxy: cannot listen\n");
        return 1;
    }

    const RunFigures direct = TimeRun(db, server.host(), ground->caFile, nullptr);
    // Read before the proxied run, so it counts the direct run's requests only.
    const int directRequests = server.requestCount();
    // A rotation over one proxy, so every worker shares it.
    ProxyRotation rotation({proxy.url()});
    const RunFigures proxied =
        TimeRun(db, std::string(kHiddenHost) + ":" + std::to_string(server.port()), ground->caFile,
                &rotation);

    std::printf("natural run: %d keywords x %d pages, %d workers, real waits\n", kKeywords, kPages,
                QueryPage::kMaxWorkers);
    std::printf("direct:        %.2f s, %d requests, %d/%d keywords, %d failed\n", direct.seconds,
                directRequests, direct.finished, kKeywords, direct.failed);
    std::printf("through proxy: %.2f s, %d tunnels, %d/%d keywords, %d failed\n", proxied.seconds,
                proxy.tunnelsOpened(), proxied.finished, kKeywords, proxied.failed);
    // A proxied run of 42.0 s against a direct one of 40.0 s prints 1.050.
    std::printf("ratio:         %.3fx  (target <= 1.05x)\n", proxied.seconds / direct.seconds);
    proxy.stop();
    return 0;
}
