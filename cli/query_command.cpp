#include <fmt/format.h>
#include <unistd.h>

#include <condition_variable>
#include <csignal>
#include <ctime>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>

#include "cli/commands.h"
#include "core/process_state.h"
#include "core/settings.h"
#include "core/text.h"
#include "engine/query_run.h"
#include "engine/query_start.h"
#include "engine/run_tally.h"
#include "records/natural_records.h"
#include "records/paid_records.h"
#include "records/result_store.h"
#include "records/site_records.h"
#include "services/user_agent.h"
#include "unattended/run_alert.h"

namespace velquist::cli {

namespace {

constexpr const char* kRunFinished = "查询完毕！";
constexpr const char* kRunStopped = "当前查询已停止！";
constexpr const char* kNotStoredMark = "（未保存）";
constexpr const char* kNothingFailed = "没有查询失败的关键词";
// A scheduled run finding another copy's run of its kind waits this long at most.
constexpr auto kOtherRunWait = std::chrono::hours(1);
// The run finished, but some keyword's check failed or its results were not stored.
constexpr int kExitChecksFailed = 3;
constexpr const char* kStatusFormat =
    "当前选中 [{}] 词，正在查询 [{}] 词，查询完成 [{}] 词，剩余 [{}] 词";

std::atomic<int> g_interrupts{0};

extern "C" void OnInterrupt(int) {
    // A first Ctrl-C stops the run the way the stop button does; a second one leaves at once.
    if (g_interrupts.fetch_add(1) > 0) _exit(kExitStopped);
    Process().queryRunning.store(false);
}

// Receives the run's events on the worker threads, prints each finished keyword and keeps its
// results for the final table.
class CliRunListener final : public QueryRunEvents {
  public:
    CliRunListener(CliContext& context, int querying)
        : m_context(context), m_querying(querying), m_remaining(querying) {}

    void keywordFinished(std::unique_ptr<STRUCT_WORD> item) override {
        std::lock_guard lock(m_mutex);
        --m_remaining;
        std::ostream& live =
            m_context.format == OutputFormat::Text ? *m_context.out : *m_context.err;
        std::string line = item->keyword;
        if (!item->plan.empty()) line += " [" + item->plan + " / " + item->unit + "]";
        for (const auto& site : item->sites) line += "  " + site.url + ": " + site.resultText();
        m_tally.add(*item);
        if (!item->stored) line += kNotStoredMark;
        live << ScreenText(line) << '\n'
             << fmt::format(kStatusFormat, m_querying, m_querying, m_querying - m_remaining,
                            m_remaining)
             << '\n'
             << std::flush;
        item->time = LocalTimeText();
        const int id = item->id;
        m_finished[id] = std::move(item);
    }

    void runEnded() override {
        std::lock_guard lock(m_mutex);
        m_ended = true;
        m_cv.notify_all();
    }

    void waitForEnd() {
        std::unique_lock lock(m_mutex);
        m_cv.wait(lock, [this] { return m_ended; });
    }

    // Read once the run has ended.
    const RunTally& tally() const { return m_tally; }

    const STRUCT_WORD* finished(int id) const {
        const auto it = m_finished.find(id);
        return it == m_finished.end() ? nullptr : it->second.get();
    }

  private:
    CliContext& m_context;
    const int m_querying;
    std::mutex m_mutex;
    std::condition_variable m_cv;
    int m_remaining;                                         // guarded by m_mutex
    bool m_ended = false;                                    // guarded by m_mutex
    RunTally m_tally;                                        // guarded by m_mutex
    std::map<int, std::unique_ptr<STRUCT_WORD>> m_finished;  // guarded by m_mutex
};

std::unique_ptr<STRUCT_WORD> MakeItem(int id, const std::string& keyword, const std::string& time) {
    auto item = std::make_unique<STRUCT_WORD>();
    item->id = id;
    item->keyword = keyword;
    item->time = time;
    return item;
}

// Picks the natural keywords to query; a refusal message when none or an unknown one is named.
// True when the row's last check failed for some site.
template <typename Row>
bool LastCheckFailed(const Row& row) {
    for (const auto& site : row.sites)
        if (site.rankText == kFailedRankText) return true;
    return false;
}

std::optional<std::vector<std::unique_ptr<STRUCT_WORD>>> SelectNatural(
    CliContext& context, bool all, bool failedOnly, const std::vector<std::string>& names,
    const std::vector<std::string>& columns, int& exitCode) {
    const auto list = loadNaturalList(context.paths.databasePath, columns);
    std::vector<std::unique_ptr<STRUCT_WORD>> selected;
    const std::set<std::string> wanted(names.begin(), names.end());
    std::set<std::string> seen;
    if (list) {
        for (const auto& row : list->rows) {
            if (failedOnly ? !LastCheckFailed(row) : !all && !wanted.count(row.keyword)) continue;
            seen.insert(row.keyword);
            selected.push_back(MakeItem(row.keywordId, row.keyword, row.time));
        }
    }
    for (const auto& name : wanted) {
        if (!seen.count(name)) {
            exitCode = context.refuse("velquist: not a stored keyword: " + name +
                                      " (add it with: velquist keywords add)");
            return std::nullopt;
        }
    }
    return selected;
}

std::optional<std::vector<std::unique_ptr<STRUCT_WORD>>> SelectPaid(
    CliContext& context, bool all, bool failedOnly, const std::optional<std::string>& plan,
    const std::optional<std::string>& unit, const std::vector<std::string>& names,
    const std::vector<std::string>& columns, int& exitCode) {
    const auto tree = loadTree(context.paths.databasePath, *context.notifier);
    if (!tree) {
        exitCode = kExitRefused;
        return std::nullopt;
    }
    std::vector<int> planIds;
    std::vector<int> unitIds;
    for (const auto& p : *tree) {
        if (unit) {
            if (plan && p.plan != *plan) continue;
            for (const auto& u : p.units)
                if (u.unit == *unit) unitIds.push_back(u.unitId);
        } else if (all || failedOnly || !names.empty() || (plan && p.plan == *plan)) {
            planIds.push_back(p.planId);
        }
    }
    if (planIds.empty() && unitIds.empty()) {
        if (plan || unit) {
            exitCode = context.refuse("velquist: no such plan or unit in the account tree");
            return std::nullopt;
        }
        return std::vector<std::unique_ptr<STRUCT_WORD>>{};
    }
    const auto list =
        listPaidKeywords(context.paths.databasePath, planIds, unitIds, std::nullopt, columns);
    std::vector<std::unique_ptr<STRUCT_WORD>> selected;
    const std::set<std::string> wanted(names.begin(), names.end());
    std::set<std::string> seen;
    if (list) {
        for (const auto& row : list->rows) {
            if (!wanted.empty() && !wanted.count(row.keyword)) continue;
            if (failedOnly && !LastCheckFailed(row)) continue;
            seen.insert(row.keyword);
            auto item = MakeItem(row.keywordId, row.keyword, row.time);
            item->unit = row.unit;
            item->plan = row.plan;
            selected.push_back(std::move(item));
        }
    }
    for (const auto& name : wanted) {
        if (!seen.count(name)) {
            exitCode = context.refuse("velquist: not a stored paid keyword: " + name);
            return std::nullopt;
        }
    }
    return selected;
}

// The keywords the last run of `kind` owes a result, as its record in the database says.
std::optional<std::vector<std::unique_ptr<STRUCT_WORD>>> SelectUnfinished(CliContext& context,
                                                                          RankKind kind,
                                                                          int& exitCode) {
    auto unfinished = LoadUnfinishedKeywords(context.paths.databasePath, kind);
    if (!unfinished)
        exitCode = context.refuse("velquist: the unfinished keywords could not be read");
    return unfinished;
}

// Why a run has no keyword to check, for the command line (the window says "select some").
std::string NothingToCheck(RankKind kind, const std::optional<std::string>& plan,
                           const std::optional<std::string>& unit) {
    if (plan && unit) return "velquist: unit " + *unit + " of plan " + *plan + " holds no keywords";
    if (plan) return "velquist: plan " + *plan + " holds no keywords";
    if (unit) return "velquist: no unit named " + *unit + " holds keywords";
    return kind == RankKind::Natural
               ? "velquist: no keywords are stored (add some with: velquist keywords add)"
               : "velquist: the account tree holds no keywords (add some with: velquist "
                 "keywords add --paid)";
}

}  // namespace

// What "query natural|paid" was given; the parser has checked the combinations.
struct QueryArguments {
    std::string kindName;
    std::optional<std::string> pagesText;
    std::optional<std::string> workersText;
    std::optional<std::string> plan;
    std::optional<std::string> unit;
    bool all = false;
    bool failedOnly = false;
    bool unfinishedOnly = false;
    bool waitForOtherRun = false;
    bool notify = false;
    std::vector<std::string> names;
};

int RunQuery(CliContext& context, const QueryArguments& args) {
    const auto& plan = args.plan;
    const auto& unit = args.unit;
    const bool all = args.all;
    const bool failedOnly = args.failedOnly;
    const bool unfinishedOnly = args.unfinishedOnly;
    const bool waitForOtherRun = args.waitForOtherRun;
    const bool notify = args.notify;
    const std::vector<std::string>& names = args.names;
    const RankKind kind = args.kindName == "natural" ? RankKind::Natural : RankKind::Paid;
    const int pages = args.pagesText ? DecimalToInt(*args.pagesText) : 0;
    // Which keywords: the parser lets each of these stand alone, but one is needed.
    if (!all && !failedOnly && !unfinishedOnly && names.empty() && !plan && !unit)
        return context.usageError(kind == RankKind::Natural
                                      ? "no keywords chosen (--all, --failed, --unfinished or "
                                        "KEYWORD...)"
                                      : "no keywords chosen (--all, --failed, --unfinished, "
                                        "--plan, --unit or KEYWORD...)");
    if (!context.prepareDatabase()) return kExitRefused;
    if (Process().queryRunning.load()) return context.refuse("正在查排名，请稍后再试!");

    const std::string& db = context.paths.databasePath;
    ReloadSiteList(db);
    const auto sites = Process().promotionSites();
    Process().siteColumnCount = static_cast<int>(sites.size());
    // Before the keywords are looked up, so a list without sites says so first.
    if (const QueryStartRefusal refusal = CheckRunSites(sites); refusal != QueryStartRefusal::None)
        return context.refuse(QueryStartMessage(refusal));
    std::vector<std::string> enabledColumns;
    std::vector<std::string> allColumns;
    for (const auto& site : sites) {
        allColumns.push_back(site.url);
        if (site.selected) enabledColumns.push_back(site.url);
    }

    int exitCode = kExitOk;
    auto selected =
        unfinishedOnly ? SelectUnfinished(context, kind, exitCode)
        : kind == RankKind::Natural
            ? SelectNatural(context, all, failedOnly, names, allColumns, exitCode)
            : SelectPaid(context, all, failedOnly, plan, unit, names, allColumns, exitCode);
    if (!selected) return exitCode;
    if (selected->empty() && (failedOnly || unfinishedOnly)) {
        context.inform(failedOnly ? kNothingFailed : kNothingUnfinished);
        return kExitOk;
    }
    if (selected->empty()) return context.refuse(NothingToCheck(kind, plan, unit));

    RankSettings settings(context.paths.settingsPath);
    Process().pageCount = pages ? pages : settings.readPageCount(Process().pageCount.load());

    // One attempt at the vendor's user-agent exchange, so a headless run never waits long.
    HostConfig uaHosts = context.hosts;
    uaHosts.httpTimeoutSeconds = std::min(uaHosts.httpTimeoutSeconds, 5);
    Process().setUserAgent(DiscoverUserAgent(uaHosts, MakeStartupGuidText(), true, {}));

    // What the final table lists, in selection order; the items themselves go to the workers.
    std::vector<STRUCT_WORD> order;
    for (const auto& item : *selected) order.push_back(*item);
    const int querying = static_cast<int>(selected->size());
    auto listener = std::make_shared<CliRunListener>(context, querying);
    QueryRunRequest request;
    request.kind = kind;
    request.databasePath = db;
    request.dataFolder = context.paths.dataFolder;
    request.hosts = context.hosts;
    request.sites = sites;
    request.items = std::move(*selected);
    request.userAgent = Process().userAgent();
    // A re-check of the failed or unfinished keywords keeps the others' results: each
    // keyword's store replaces its own rows.
    request.clearStoredResults = !failedOnly && !unfinishedOnly;
    if (waitForOtherRun) request.waitForOtherRun = kOtherRunWait;
    // Without --workers, the cap stored in the settings (the window's) holds.
    if (args.workersText) request.workerCap = DecimalToInt(*args.workersText);

    std::ostream& live = context.format == OutputFormat::Text ? *context.out : *context.err;

    g_interrupts = 0;
    struct sigaction action {};
    action.sa_handler = OnInterrupt;
    sigemptyset(&action.sa_mask);
    struct sigaction previousInt {};
    struct sigaction previousTerm {};
    sigaction(SIGINT, &action, &previousInt);
    sigaction(SIGTERM, &action, &previousTerm);
    const auto restoreSignals = [&] {
        sigaction(SIGINT, &previousInt, nullptr);
        sigaction(SIGTERM, &previousTerm, nullptr);
    };
    // The first status line goes out once the run is sure to start, before any keyword's.
    request.prepare = [&live, querying](QueryPage&) {
        live << fmt::format(kStatusFormat, querying, querying, 0, querying) << '\n' << std::flush;
    };
    // Taken before the start: the run's checks are the history's rows from this second on.
    const std::int64_t runStartedAt = static_cast<std::int64_t>(std::time(nullptr));
    const QueryStart start = StartQueryRun(std::move(request), listener);
    if (!start) {
        restoreSignals();
        std::string message = QueryStartMessage(start.refusal);
        if (!start.detail.empty()) message += "：" + start.detail;
        return context.refuse(message);
    }
    // A Ctrl-C that came before the run set its flag still stops it.
    if (g_interrupts.load() > 0) start.run->stop();
    listener->waitForEnd();
    // The last worker is letting go of its thread; the process must not exit under it.
    JoinWorkers(std::chrono::seconds(10));
    restoreSignals();

    const bool stopped = g_interrupts.load() > 0;
    context.inform(stopped ? kRunStopped : kRunFinished);
    const RunTally& tally = listener->tally();

    Table table;
    table.headings = {"关键词"};
    table.jsonKeys = {{"keyword"}};
    if (kind == RankKind::Paid) {
        table.headings.push_back("推广计划");
        table.headings.push_back("推广单元");
        table.jsonKeys.push_back({"plan"});
        table.jsonKeys.push_back({"unit"});
    }
    table.headings.push_back("查询时间");
    table.jsonKeys.push_back({"time"});
    table.jsonGroupKey = "ranks";
    for (const auto& column : enabledColumns) table.headings.push_back(column);
    for (const STRUCT_WORD& chosen : order) {
        std::vector<std::string> row = {chosen.keyword};
        if (kind == RankKind::Paid) {
            row.push_back(chosen.plan);
            row.push_back(chosen.unit);
        }
        const STRUCT_WORD* done = listener->finished(chosen.id);
        row.push_back(done ? done->time : std::string());
        for (const auto& column : enabledColumns) {
            std::string cell;
            if (done)
                for (const auto& site : done->sites)
                    if (site.url == column) cell = site.resultText();
            row.push_back(cell);
        }
        table.rows.push_back(std::move(row));
    }
    PrintTable(*context.out, table, context.format);
    for (const std::string& line : tally.summaryLines()) context.inform(line);
    if (notify) {
        // Problems go to stderr; the exit code says how the run went, not the mail. They may
        // quote a mail server's answer.
        std::ostringstream problems;
        const AlertDelivery delivery =
            DeliverRunAlert({context.paths.dataFolder, db, kind, runStartedAt, std::nullopt,
                             tally.layoutChangeSuspected()},
                            problems);
        *context.err << ScreenLines(problems.str());
        if (!delivery.channelSet)
            context.inform(
                "提醒：没有设置邮件或桌面提醒，未发送（velquist notify set，或“软件配置”的“提醒”）");
        if (delivery.hadNews)
            context.inform(fmt::format("提醒：邮件{}，桌面通知{}",
                                       ChannelOutcomeText(delivery.mail.outcome),
                                       ChannelOutcomeText(delivery.desktop.outcome)));
    }
    if (stopped) return kExitStopped;
    return tally.failed() > 0 || tally.unstored() > 0 ? kExitChecksFailed : kExitOk;
}

void AddQueryCommand(CommandTable& table) {
    CommandLine& line = table.line;
    CLI::App* query = line.addCommand(
        line.root(), "query", "run a rank query and show the ranks as they arrive",
        "Runs a rank query with up to five workers (five per proxy) and prints every keyword as "
        "it\nfinishes, with its rank per enabled site (\"第14名，第2页\", \"左4\", \"右2\", "
        "\"无\"), then the final\ntable. Results are stored; the results of the same kind from "
        "earlier runs are cleared first.\nA check that could not be finished (verification page, "
        "every fetch failing, an unreadable\npage, a page whose layout could not be read, a stop) "
        "shows \"查询失败\", never \"无\".");
    query->footer(
        "With proxies listed (\"velquist proxies add\"), every request to the search engine goes "
        "through\nthem: each worker keeps to one proxy, five at most per proxy, pausing as a direct "
        "run does;\na proxy that rests sends its workers to free places at the others or lets them "
        "wait. A check\nfails only when every proxy is resting or failing.\n"
        "Ctrl-C stops the run like the stop button: the keywords in hand finish and are stored.\n"
        "Exit codes: 0 finished, 1 refused, 2 usage error, 3 finished but some keyword's check "
        "failed\nor its results could not be stored, 130 stopped.");
    query->require_subcommand(1);
    line.nameChoices(*query, "kind");
    auto args = std::make_shared<QueryArguments>();
    query->add_flag("--wait", args->waitForOtherRun,
                    "when another copy runs a query of the same kind, wait for it to end (at "
                    "most\nan hour) instead of refusing; scheduled runs use it");
    query
        ->add_option("--workers", args->workersText,
                     "at most N workers for this run (default: the settings' cap, else five per "
                     "proxy,\nfive without proxies)")
        ->option_text("N")
        ->check(WholeNumber(1, RankSettings::kMaxWorkerCap));
    query->add_flag("--notify", args->notify,
                    "after the run, send the alert set with \"velquist notify set\" (mail, "
                    "desktop)\nwhen a rank moved, a site was newly found or lost, or a check "
                    "failed; a mail that\ncannot be sent is reported on stderr and does not "
                    "change the exit code");
    CLI::Option* all =
        query->add_flag("--all", args->all, "every stored keyword (paid: of every plan)");
    CLI::Option* failed =
        query->add_flag("--failed", args->failedOnly,
                        "only the keywords whose last check failed; other results are kept");
    failed->excludes(all);
    CLI::Option* unfinished = query->add_flag(
        "--unfinished", args->unfinishedOnly,
        "the keywords of the last run of this kind that have no result from it (their\ncheck "
        "failed, or the run was stopped before them); other results are kept");
    unfinished->excludes(all)->excludes(failed);
    const auto keywords = [&args, all, failed, unfinished](CLI::App* kind) {
        return kind
            ->add_option("keyword", args->names,
                         "the stored keywords to check (after \"--\" one may start with \"-\")")
            ->excludes(all)
            ->excludes(failed)
            ->excludes(unfinished);
    };

    CLI::App* natural =
        line.addCommand(*query, "natural", "the natural ranks of the keywords list");
    natural
        ->add_option("--pages", args->pagesText,
                     "result pages to read for this run (1-10; default: settings pages)")
        ->option_text("N")
        ->check(WholeNumber(1, 10));
    keywords(natural);

    CLI::App* paid = line.addCommand(*query, "paid", "the paid ranks of the account tree");
    CLI::Option* paidKeywords = keywords(paid);
    for (CLI::Option* narrowing :
         {paid->add_option("--plan", args->plan,
                           "the keywords of plan P (with --unit: that unit of plan P)")
              ->option_text("P"),
          paid->add_option("--unit", args->unit, "the keywords of every unit named U")
              ->option_text("U")})
        narrowing->excludes(all)->excludes(failed)->excludes(unfinished)->excludes(paidKeywords);

    for (CLI::App* kind : {natural, paid})
        table.runs(kind, [&context = table.context, args, kind] {
            args->kindName = kind->get_name();
            return RunQuery(context, *args);
        });
}

}  // namespace velquist::cli
