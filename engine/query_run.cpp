#include "engine/query_run.h"

#include <pthread.h>

#include <algorithm>
#include <ctime>
#include <limits>
#include <memory>
#include <optional>
#include <mutex>
#include <system_error>
#include <thread>

#include "core/database.h"
#include "core/text.h"
#include "core/thread_entry.h"
#include "engine/natural_scan.h"
#include "engine/paid_scan.h"
#include "engine/proxy_rotation.h"
#include "net/http_client.h"
#include "records/result_store.h"

namespace velquist {

namespace {

constexpr auto kNaturalKeywordWait = std::chrono::milliseconds(4000);
constexpr auto kPaidKeywordWait = std::chrono::milliseconds(1000);

std::unique_ptr<CHttpClient> MakeWorkerClient(const QueryPage& page) {
    auto client = std::make_unique<CHttpClient>();
    client->noCookieSave = true;
    client->cookieJarPath = "cookie.txt";
    client->cookieLines.clear();
    if (!page.userAgent.empty()) client->userAgent = page.userAgent;
    client->connectTimeoutSeconds = page.httpTimeoutSeconds;
    client->timeoutSeconds = page.httpTimeoutSeconds;
    client->caFile = page.caFile;
    client->maxBodyBytes = page.maxPageBytes;
    return client;
}

std::vector<STRUCT_SITE> EnabledSiteCopies(const std::vector<PromotionSite>& sites) {
    std::vector<STRUCT_SITE> copies;
    for (const auto& site : sites) {
        if (!site.selected) continue;
        STRUCT_SITE copy;
        copy.index = static_cast<int>(copies.size());
        copy.selected = site.selected;
        copy.url = site.url;
        copies.push_back(std::move(copy));
    }
    return copies;
}

// The pause between keywords; a stop cuts it short, since the worker leaves its loop anyway.
void WaitBetweenKeywords(QueryPage& page, std::chrono::milliseconds total) {
    if (page.scan.sleep) {
        page.scan.sleep(total);
        return;
    }
    constexpr auto kSlice = std::chrono::milliseconds(50);
    const auto until = std::chrono::steady_clock::now() + total;
    while (page.runningFlag().load()) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= until) break;
        std::this_thread::sleep_for(
            std::min<std::chrono::steady_clock::duration>(kSlice, until - now));
    }
}

// Ends the run. Everything it needs is taken from the page first, since the owner may free the
// page as soon as "run ended" is delivered; the finished flag is set only after the event
// returned, so an owner waiting on the flag never frees the page under a running callback.
void EndRun(QueryPage& page) {
    std::atomic<bool>& running = page.runningFlag();
    std::atomic<bool>& finished = page.finishedFlag();
    QueryRunListener& listener = page.listener();
    const RankKind kind = page.kind();
    const std::function<void()> afterEnd = page.afterEnd;
    running.store(false);
    // Whatever the listener does, the run is over: the flag is what owners wait for.
    RunCatchingAll("telling the end of a query run",
                   [&listener, kind] { listener.runEnded(kind); });
    finished.store(true);
    if (afterEnd) RunCatchingAll("the work after a query run", afterEnd);
}

// Gives back one worker's place in the count. Exactly one caller sees it reach zero: it ends
// the run.
void ReleaseWorker(QueryPage& page) {
    if (page.liveWorkers.fetch_sub(1) != 1) return;
    EndRun(page);
}

bool ScanKeyword(CHttpClient& client, STRUCT_WORD& item, const ScanEnvironment& env, bool natural) {
    bool found = false;
    // A page that cannot be read is a failed check of this keyword, never a lost one.
    std::vector<KeptEntry>* kept = env.keepPages ? &item.keptPage : nullptr;
    const bool scanned = RunCatchingAll("a query worker's check of a keyword", [&] {
        if (!natural) {
            item.pagesRead = 1;  // the ads are all on the first page
            found = ScanPaid(&client, item.keyword, item.sites, env, kept);
        } else {
            found = ScanNatural(&client, item.keyword, item.sites, env, &item.pagesRead, kept);
        }
    });
    if (!scanned || !found) item.keptPage.clear();
    return scanned && found;
}

void RunWorker(QueryPage* page) {
    // Nothing may leave a thread's entry function; the run still has to end.
    RunCatchingAll("a query worker", [page] {
        const bool natural = page->kind() == RankKind::Natural;
        auto client = MakeWorkerClient(*page);
        if (!natural) client->referer = page->scan.endpoints.firstReferer();
        if (page->adjustWorkerClient) page->adjustWorkerClient(*client);
        ScanEnvironment env = page->scan;
        env.running = &page->runningFlag();
        // Through proxies, the worker keeps to one until it rests, pausing there as a direct
        // run's worker does; given back when the worker is done.
        std::optional<ProxySeat> seat;
        if (env.proxies && !env.proxies->empty()) {
            seat.emplace(*env.proxies);
            env.seat = &*seat;
        }

        const auto enabled = EnabledSiteCopies(page->sites);
        if (enabled.empty()) {
            while (page->queue.popFront()) {
            }
        }
        while (!enabled.empty() && page->runningFlag().load()) {
            auto next = page->queue.popFront();
            if (!next) break;
            std::unique_ptr<STRUCT_WORD> item = std::move(*next);
            item->sites = enabled;
            env.lastFailure = CheckFailure::None;
            env.lastFailureDetail.clear();
            if (!ScanKeyword(*client, *item, env, natural)) MarkUnfoundSitesFailed(item->sites);
            if (item->checkFailed()) {
                item->failure = env.lastFailure == CheckFailure::None ? CheckFailure::Unreadable
                                                                      : env.lastFailure;
                if (item->failure == CheckFailure::Certificate)
                    item->failureDetail = env.lastFailureDetail;
            }
            item->stored =
                StoreCheckedKeyword(page->databasePath, page->kind(), *item, &item->storeProblem);
            // The pages are in the database now; a list of 100,000 finished items need not
            // hold them all again.
            std::vector<KeptEntry>().swap(item->keptPage);
            page->listener().keywordFinished(page->kind(), std::move(item));
            if (page->runningFlag().load())
                WaitBetweenKeywords(*page, natural ? kNaturalKeywordWait : kPaidKeywordWait);
        }
    });
    ReleaseWorker(*page);
}

// The workers are not joined by the run: it ends when the last one lets go of its page. They are
// kept here instead of being detached, so that a program can wait for the ended ones to have
// left before it exits; a thread still finishing while the process tears down its libraries
// (OpenSSL frees its per-thread state at exit, and so does the thread) is a double free.
class WorkerThreads {
  public:
    void start(WorkerProc worker, QueryPage* page) {
        auto ended = std::make_shared<std::atomic<bool>>(false);
        std::thread thread([worker, page, ended] {
            // Named, so a debugger, top or a test can tell the query workers from other threads.
            pthread_setname_np(pthread_self(), QueryWorkerThreadName(page->kind()));
            RunCatchingAll("a query worker", [worker, page] { worker(page); });
            ended->store(true);
        });
        std::lock_guard lock(m_mutex);
        m_threads.push_back({std::move(thread), std::move(ended)});
    }

    bool allEnded() {
        std::lock_guard lock(m_mutex);
        return std::all_of(m_threads.begin(), m_threads.end(),
                           [](const Worker& worker) { return worker.ended->load(); });
    }

    void joinEnded() {
        std::vector<std::thread> done;
        {
            std::lock_guard lock(m_mutex);
            for (auto it = m_threads.begin(); it != m_threads.end();) {
                if (it->ended->load()) {
                    done.push_back(std::move(it->thread));
                    it = m_threads.erase(it);
                } else {
                    ++it;
                }
            }
        }
        // Their work is over; what remains is the thread's own exit.
        for (std::thread& thread : done) thread.join();
    }

  private:
    struct Worker {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> ended;
    };
    std::mutex m_mutex;
    std::vector<Worker> m_threads;  // guarded by m_mutex
};

WorkerThreads& Workers() {
    // Never destroyed: a worker of a run cut short at exit may still be running then.
    static auto* threads = new WorkerThreads;
    return *threads;
}

}  // namespace

const char* QueryWorkerThreadName(RankKind kind) {
    return kind == RankKind::Natural ? "query-natural" : "query-paid";
}

void JoinEndedWorkers() { Workers().joinEnded(); }

bool JoinWorkers(std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!Workers().allEnded() && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    Workers().joinEnded();
    return Workers().allEnded();
}

// A proxy's seats are the workers a direct run has: each address sees what a direct run shows.
static_assert(ProxyRotation::kSeatsPerProxy == QueryPage::kMaxWorkers);

int WorkerLimit(const QueryPage& page) {
    const ProxyRotation* proxies = page.scan.proxies;
    // Each proxy is an address of its own, carrying what a direct run carries.
    const std::size_t addresses = proxies && !proxies->empty() ? proxies->size() : 1;
    const std::size_t limit = std::min<std::size_t>(
        addresses * QueryPage::kMaxWorkers, std::numeric_limits<int>::max());
    return page.workerCap > 0 ? std::min(page.workerCap, static_cast<int>(limit))
                              : static_cast<int>(limit);
}

int StartWorkers(QueryPage& page, WorkerProc worker) {
    // libcurl's global set-up is not thread-safe: it must be done before the workers exist.
    CHttpClient::GlobalInit();
    const int planned = static_cast<int>(
        std::min<std::size_t>(static_cast<std::size_t>(WorkerLimit(page)), page.queue.count()));
    if (planned == 0) return 0;
    // Every planned worker is counted before the first one starts: a worker that ends at once
    // (a stop, an empty queue) must never see the count reach zero while others are to come.
    page.liveWorkers.store(planned);
    const auto afterStart = page.afterWorkerStart;
    JoinEndedWorkers();  // the workers of earlier runs
    int started = 0;
    for (int i = 0; i < planned; ++i) {
        try {
            Workers().start(worker, &page);
            ++started;
        } catch (const std::system_error&) {
            // This place was counted and is not there to give back; the last release ends the run.
            ReleaseWorker(page);
        }
        if (afterStart) afterStart(started);
    }
    return started;
}

void NaturalWorker(QueryPage* page) { RunWorker(page); }
void PaidWorker(QueryPage* page) { RunWorker(page); }

int BeginQueryRun(QueryPage& page, std::vector<std::unique_ptr<STRUCT_WORD>> items) {
    for (auto& item : items) {
        item->pending = true;
        page.queue.pushBack(std::move(item));
    }
    page.runningFlag().store(true);
    page.finishedFlag().store(false);
    if (page.queue.count() == 0) {
        // Nothing to do: the run ends at once, as a run would.
        EndRun(page);
        return 0;
    }
    // When no thread could start, the last failed start has ended the run already.
    return StartWorkers(page, page.kind() == RankKind::Natural ? &NaturalWorker : &PaidWorker);
}

void RequestStop(QueryPage& page) { page.runningFlag().store(false); }

}  // namespace velquist
