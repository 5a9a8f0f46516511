#pragma once

// The one way a query run starts, for the window and the command line alike: the site checks,
// the run lock of the kind, the stored results cleared, the work queue filled and the workers
// started. Each refusal comes back as a value for the caller to show.

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/host_config.h"
#include "core/promotion_site.h"
#include "engine/query_run.h"
#include "engine/run_lock.h"
#include "records/rank_types.h"

namespace velquist {

inline constexpr const char* kAddSiteFirst = "请添加推广网址";
inline constexpr const char* kEnableSiteFirst = "请选择推广网址";
inline constexpr const char* kTickKeywordFirst = "请先选择关键词";
inline constexpr const char* kQueryBusy = "正在查排名，请稍后再试。";
inline constexpr const char* kProxyListUnusable = "代理列表无法使用，请检查后再查询";

// Why a run did not start.
enum class QueryStartRefusal {
    None,
    NoSite,         // kAddSiteFirst
    NoEnabledSite,  // kEnableSiteFirst
    NoKeyword,      // kTickKeywordFirst
    Busy,           // kQueryBusy: a run goes in this program, or one of the kind in another copy
    ProxyList,      // kProxyListUnusable: the data folder's proxy list cannot be read
};

// The system's text for a refusal ("" for None).
const char* QueryStartMessage(QueryStartRefusal refusal);

// The checks of the promotion-site list a run needs to pass: at least one site, one enabled.
QueryStartRefusal CheckRunSites(const std::vector<PromotionSite>& sites);

// What the starter of a run hears of it. keywordFinished is called on the worker threads, once
// per keyword, handing the item over. runEnded is called once, after every keyword event, when
// the run is over for good: the finished flag is set and the run lock let go, so a new run may
// start as soon as this is heard. It comes on the last worker's thread (or on the starting
// thread when no worker could start).
class QueryRunEvents {
  public:
    virtual ~QueryRunEvents() = default;
    virtual void keywordFinished(std::unique_ptr<STRUCT_WORD> item) = 0;
    virtual void runEnded() = 0;
};

struct QueryStart;

struct QueryRunRequest {
    RankKind kind = RankKind::Natural;
    std::string databasePath;
    std::string dataFolder;  // where the kind's run lock is taken
    HostConfig hosts;        // the search host and domain, the time limit of a request
    std::vector<PromotionSite> sites;
    std::vector<std::unique_ptr<STRUCT_WORD>> items;  // in the order they are to be checked
    std::string userAgent;                            // empty: the client's own
    // The kind's stored results go first; a check of only the failed or unfinished keywords
    // keeps the others', and what the last run still owes (BeginRunRecord).
    bool clearStoredResults = true;
    // How long to wait for a run of the kind in another copy to end before refusing; an
    // unattended run waits, a person at the window is told at once.
    std::chrono::milliseconds waitForOtherRun{0};
    // The most workers the run may have (0: five per proxy, five for a direct run); none: the
    // cap stored in the data folder's settings.
    std::optional<int> workerCap;
    // Adjusts the run just before its workers start; tests drop the pauses with it.
    std::function<void(QueryPage&)> prepare;
};

// A run that has started. The caller may keep it to stop it; the run keeps itself until its end
// has been told, so dropping it does not end the run.
class QueryRun final : private QueryRunListener {
  public:
    QueryRun(RankKind kind, std::shared_ptr<QueryRunEvents> events, QueryRunLock lock);
    ~QueryRun() override;
    QueryRun(const QueryRun&) = delete;
    QueryRun& operator=(const QueryRun&) = delete;

    RankKind kind() const { return m_page.kind(); }
    // Every fetch ends at its next attempt; the keywords in hand are stored and told, then the
    // run ends.
    void stop() { RequestStop(m_page); }
    QueryPage& page() { return m_page; }

  private:
    friend QueryStart StartQueryRun(QueryRunRequest request,
                                    std::shared_ptr<QueryRunEvents> events);

    void keywordFinished(RankKind, std::unique_ptr<STRUCT_WORD> item) override;
    // The page's own end comes before the finished flag is set; the caller hears of it in
    // finish(), after the flag.
    void runEnded(RankKind) override {}
    void finish();

    std::shared_ptr<QueryRunEvents> m_events;
    std::mutex m_lockMutex;
    std::optional<QueryRunLock> m_lock;  // guarded by m_lockMutex; let go at the end
    QueryPage m_page;
};

struct QueryStart {
    std::shared_ptr<QueryRun> run;  // null when refused
    QueryStartRefusal refusal = QueryStartRefusal::None;
    std::string detail;  // what exactly was wrong, for a refused proxy list
    explicit operator bool() const { return run != nullptr; }
};

// Starts a run over `request.items` against the enabled sites of `request.sites`, or says why
// not. Refused, in this order: no site, no enabled site, no keyword, a run of either kind going
// in this program, a proxy list in the data folder that cannot be read, a run of this kind
// holding the lock in another copy (after `waitForOtherRun`). With proxies listed, every request
// of the run goes through them, with five workers per proxy (see WorkerLimit).
QueryStart StartQueryRun(QueryRunRequest request, std::shared_ptr<QueryRunEvents> events);

}  // namespace velquist
