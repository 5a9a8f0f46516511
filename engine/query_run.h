#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/database.h"
#include "core/process_state.h"
#include "engine/proxy_rotation.h"
#include "engine/scan_environment.h"
#include "engine/sync_list.h"
#include "net/http_client.h"
#include "records/rank_types.h"

namespace velquist {

// Events of a run. Both are called on worker threads: a window re-posts them to its own thread.
// "keyword finished" hands the item over; "run ended" comes once, after every keyword event.
class QueryRunListener {
  public:
    virtual ~QueryRunListener() = default;
    virtual void keywordFinished(RankKind kind, std::unique_ptr<STRUCT_WORD> item) = 0;
    virtual void runEnded(RankKind kind) = 0;
};

// What a page owns for its runs: the work queue, the live-worker count and the settings the
// workers read. It must outlive the run (until "run ended").
class QueryPage {
  public:
    // The workers of a run from one address (a direct run), and so of one proxy's seats.
    static constexpr int kMaxWorkers = 5;

    QueryPage(RankKind kind, QueryRunListener& listener) : m_kind(kind), m_listener(listener) {}

    RankKind kind() const { return m_kind; }
    QueryRunListener& listener() { return m_listener; }

    CSyncList<std::unique_ptr<STRUCT_WORD>> queue;
    std::atomic<int> liveWorkers{0};

    std::string databasePath;
    std::vector<PromotionSite> sites;  // the promotion-site list, read by the workers
    std::string userAgent;             // empty: the client's own default
    long httpTimeoutSeconds = 120;
    std::string caFile;  // authorities trusted beside the system's store; empty: none
    std::size_t maxPageBytes = CHttpClient::kDefaultMaxBodyBytes;
    ScanEnvironment scan;
    // The run's proxies when the data folder lists any; scan.proxies points here.
    std::unique_ptr<ProxyRotation> proxies;
    // At most this many workers however many proxies there are; 0: five per proxy (five for a
    // direct run).
    int workerCap = 0;
    std::atomic<bool>* running = nullptr;   // null: the process-wide query-running flag
    std::atomic<bool>* finished = nullptr;  // null: the process-wide query-finished flag

    // Called on the starting thread after each worker start attempt, with the number started
    // so far; tests use it to land a stop between two starts.
    std::function<void(int)> afterWorkerStart;
    // Called by each worker on its own client before its first request; tests and benchmarks
    // tell the workers' requests apart with it.
    std::function<void(CHttpClient&)> adjustWorkerClient;
    // Called once the run is over for good, after "run ended" and after the finished flag is
    // set, on the thread that ended it. The page may be gone by then: it must not be touched.
    std::function<void()> afterEnd;

    std::atomic<bool>& runningFlag() { return running ? *running : Process().queryRunning; }
    std::atomic<bool>& finishedFlag() { return finished ? *finished : Process().queryFinished; }

  private:
    RankKind m_kind;
    QueryRunListener& m_listener;
};

using WorkerProc = void (*)(QueryPage* page);

// How many workers a run may have: five per proxy of scan.proxies (five without proxies), at
// most workerCap when that is set.
int WorkerLimit(const QueryPage& page);

// Starts up to WorkerLimit workers, never more than there are queued items; nobody joins them
// for the run (see JoinEndedWorkers). The caller has
// filled the queue, set the running flag and cleared the finished flag. Returns how many started.
// "Run ended" is delivered exactly once, by the last worker to stop touching the page (or by the
// last failed start), and the finished flag is set after that event has returned.
int StartWorkers(QueryPage& page, WorkerProc worker);

// The name a run's worker threads carry (at most 15 bytes, as the system allows).
const char* QueryWorkerThreadName(RankKind kind);

// Waits for the workers whose work is over (their run may have ended) to have left their
// threads. A program calls it before it exits; workers still working are left alone.
void JoinEndedWorkers();
// Waits at most `limit` for every worker to end its work, then as JoinEndedWorkers. True when
// none is left working.
bool JoinWorkers(std::chrono::milliseconds limit);

void NaturalWorker(QueryPage* page);
void PaidWorker(QueryPage* page);

// Fills the queue and the flags and starts the workers: the page's side of a start.
int BeginQueryRun(QueryPage& page, std::vector<std::unique_ptr<STRUCT_WORD>> items);

// Asks a run to stop: every fetch ends at its next attempt.
void RequestStop(QueryPage& page);

}  // namespace velquist
