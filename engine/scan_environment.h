#pragma once

#include <atomic>
#include <string>

#include "engine/search_endpoints.h"
#include "net/sleeper.h"
#include "records/rank_types.h"

namespace velquist {

class ProxyRotation;
class ProxySeat;

// What a scan reads besides its client and sites: where the engine is, how many pages to walk,
// whether the run still goes, and how to wait. Defaults are the process-wide values.
struct ScanEnvironment {
    SearchEndpoints endpoints;
    const std::atomic<int>* pageCount = nullptr;  // null: the process-wide page count
    const std::atomic<bool>* running = nullptr;   // null: the process-wide query-running flag
    Sleeper sleep;                                // empty: real sleeps
    // The run's proxies, shared by its workers; null or empty: requests go out directly.
    ProxyRotation* proxies = nullptr;
    // A run's worker's seat at one of `proxies`: every request goes through that one until it
    // rests. Null: each request takes the next proxy in turn.
    ProxySeat* seat = nullptr;
    // False: the pages are read for the ranks only and none is kept; only the bench that
    // measures what keeping them costs a run turns it off.
    bool keepPages = true;
    // Why the last fetch gave up. Each worker has its own copy of the environment and reads
    // this after a failed check, so the scans need not carry it back.
    mutable CheckFailure lastFailure = CheckFailure::None;
    // With a certificate failure, libcurl's words for it; else empty.
    mutable std::string lastFailureDetail;

    int currentPageCount() const;
    bool isRunning() const;
    void wait(std::chrono::milliseconds duration) const;
};

}  // namespace velquist
