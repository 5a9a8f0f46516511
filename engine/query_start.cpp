#include "engine/query_start.h"

#include <algorithm>
#include <thread>

#include "core/paths.h"
#include "core/process_state.h"
#include "core/settings.h"
#include "engine/proxy_rotation.h"
#include "net/proxy_list.h"
#include "records/result_store.h"

namespace velquist {

namespace {
// How often a waiting start looks again whether the other copy's run has ended.
constexpr auto kLockPollInterval = std::chrono::milliseconds(500);
}  // namespace

const char* QueryStartMessage(QueryStartRefusal refusal) {
    switch (refusal) {
        case QueryStartRefusal::None:
            return "";
        case QueryStartRefusal::NoSite:
            return kAddSiteFirst;
        case QueryStartRefusal::NoEnabledSite:
            return kEnableSiteFirst;
        case QueryStartRefusal::NoKeyword:
            return kTickKeywordFirst;
        case QueryStartRefusal::ProxyList:
            return kProxyListUnusable;
        case QueryStartRefusal::Busy:
            break;
    }
    return kQueryBusy;
}

QueryStartRefusal CheckRunSites(const std::vector<PromotionSite>& sites) {
    if (sites.empty()) return QueryStartRefusal::NoSite;
    if (std::none_of(sites.begin(), sites.end(), [](const auto& site) { return site.selected; }))
        return QueryStartRefusal::NoEnabledSite;
    return QueryStartRefusal::None;
}

QueryRun::QueryRun(RankKind kind, std::shared_ptr<QueryRunEvents> events, QueryRunLock lock)
    : m_events(std::move(events)), m_lock(std::move(lock)), m_page(kind, *this) {}

QueryRun::~QueryRun() = default;

void QueryRun::keywordFinished(RankKind, std::unique_ptr<STRUCT_WORD> item) {
    m_events->keywordFinished(std::move(item));
}

void QueryRun::finish() {
    {
        // Let go before the end is told: a run started on hearing it must find the lock free.
        const std::lock_guard lock(m_lockMutex);
        m_lock.reset();
    }
    m_events->runEnded();
}

QueryStart StartQueryRun(QueryRunRequest request, std::shared_ptr<QueryRunEvents> events) {
    QueryStart start;
    start.refusal = CheckRunSites(request.sites);
    if (start.refusal == QueryStartRefusal::None && request.items.empty())
        start.refusal = QueryStartRefusal::NoKeyword;
    // One run at a time in this program, of either kind; and one of each kind per data folder
    // across programs, since a run clears its kind's stored results.
    if (start.refusal == QueryStartRefusal::None &&
        (Process().queryRunning.load() || !Process().queryFinished.load()))
        start.refusal = QueryStartRefusal::Busy;
    if (start.refusal != QueryStartRefusal::None) return start;
    ProxyListRead proxies = ReadProxyList(ProxyListPath(request.dataFolder));
    if (!proxies.ok) {
        start.refusal = QueryStartRefusal::ProxyList;
        start.detail = proxies.error;
        return start;
    }
    auto lock = QueryRunLock::tryAcquire(request.dataFolder, request.kind);
    const auto waitUntil = std::chrono::steady_clock::now() + request.waitForOtherRun;
    while (!lock && std::chrono::steady_clock::now() < waitUntil) {
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
            kLockPollInterval, waitUntil - std::chrono::steady_clock::now()));
        lock = QueryRunLock::tryAcquire(request.dataFolder, request.kind);
    }
    if (!lock) {
        start.refusal = QueryStartRefusal::Busy;
        return start;
    }

    // With the lock held: the kind's results cleared (unless kept) and the run's keywords noted
    // as owed, so a stop or a failure leaves a record of what is left to check.
    BeginRunRecord(request.databasePath, request.kind, request.items, request.clearStoredResults);
    auto run = std::make_shared<QueryRun>(request.kind, std::move(events), std::move(*lock));
    QueryPage& page = run->m_page;
    page.databasePath = request.databasePath;
    page.sites = std::move(request.sites);
    page.userAgent = std::move(request.userAgent);
    page.httpTimeoutSeconds = request.hosts.httpTimeoutSeconds;
    page.caFile = request.hosts.caFile;
    page.scan.endpoints.webHost = request.hosts.searchHost;
    page.scan.endpoints.domain = request.hosts.searchDomain;
    if (!proxies.urls.empty()) {
        page.proxies = std::make_unique<ProxyRotation>(std::move(proxies.urls));
        page.scan.proxies = page.proxies.get();
    }
    page.workerCap = request.workerCap
                         ? *request.workerCap
                         : RankSettings(PathsForDataFolder(request.dataFolder).settingsPath)
                               .readWorkerCap();
    if (request.prepare) request.prepare(page);
    // The run keeps itself until its end has been told; the hook lets go of it then.
    page.afterEnd = [self = run] {
        self->finish();
        self->m_page.afterEnd = nullptr;
    };
    start.run = run;
    BeginQueryRun(page, std::move(request.items));
    return start;
}

}  // namespace velquist
