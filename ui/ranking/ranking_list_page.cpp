#include "ui/ranking/ranking_list_page.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QMenu>
#include <QPainter>
#include <algorithm>
#include <ctime>
#include <mutex>

#include "core/text.h"
#include "engine/query_start.h"
#include "records/natural_records.h"
#include "records/paid_records.h"
#include "records/result_store.h"
#include "ui/analysis/dialog_kept_page.h"
#include "ui/common/async_task.h"
#include "ui/common/message_box.h"
#include "ui/common/qt_text.h"
#include "ui/common/report_control.h"
#include "ui/common/thread_handoff.h"
#include "ui/ranking/dialog_rank_history.h"
#include "ui/ranking/run_alert_sender.h"
#include "ui/skin/skin.h"
#include "ui/skin/ybutton.h"

namespace velquist::ui {

// What a page hears of its query run, re-posted to the page's thread. The run holds it until its
// end has been told, so it outlives a page destroyed under it (the window closing mid-run);
// events for a page that has gone are dropped.
class RankingRun final : public QueryRunEvents, public std::enable_shared_from_this<RankingRun> {
  public:
    explicit RankingRun(CRankingListPage* receiver) : m_receiver(receiver) {}

    // Called on a worker thread: hands the item to the page's thread.
    void keywordFinished(std::unique_ptr<STRUCT_WORD> item) override {
        post([item = std::move(item)](CRankingListPage* page, RankingRun* run) mutable {
            page->onKeywordFinished(run, std::move(item));
        });
    }

    // Called once, after every keyword event, with the finished flag set and the lock let go.
    void runEnded() override {
        post([](CRankingListPage* page, RankingRun* run) { page->onRunEnded(run); });
    }

    // GUI thread, when the page goes: later events are dropped, queued ones go with the page.
    void detach() {
        std::lock_guard lock(m_mutex);
        m_receiver = nullptr;
    }

    // GUI thread only. Weak: the run holds these events, and keeps itself until its end.
    std::weak_ptr<QueryRun> run;

  private:
    template <typename Call>
    void post(Call call) {
        std::lock_guard lock(m_mutex);
        if (!m_receiver) return;
        CRankingListPage* receiver = m_receiver;
        PostQueued(receiver, [receiver, self = shared_from_this(),
                              call = std::move(call)]() mutable { call(receiver, self.get()); });
    }

    std::mutex m_mutex;
    CRankingListPage* m_receiver;  // guarded by m_mutex; null once the page has gone
};

namespace {

constexpr int kToolbarY = 5;
constexpr int kToolbarX = 5;
constexpr int kToolbarGap = 5;
constexpr int kListTop = 70;
constexpr int kStatusCharWidth = 12;
constexpr const char* kStartImage = "_btn_chaxunpaiming.png";
constexpr const char* kStopImage = "_btn_tingzhichaxun.png";

bool PutOnClipboard(const QString& text) {
    QClipboard* clipboard = QGuiApplication::clipboard();
    if (!clipboard) return false;
    clipboard->setText(text);
    // The clipboard reports no failure of its own; reading it back tells whether it took the text.
    return clipboard->text() == text;
}

}  // namespace

std::vector<StatusPiece> StatusLinePieces(const std::array<int, 4>& values, int x, int limit,
                                          const QFontMetrics& plain, const QFontMetrics& bold) {
    const std::array<QString, 5> words{
        QStringLiteral("当前选中 "), QStringLiteral(" 词，正在查询 "),
        QStringLiteral(" 词，查询完成 "), QStringLiteral(" 词，剩余 "), QStringLiteral(" 词")};
    std::vector<StatusPiece> pieces;
    for (std::size_t index = 0; index < 2 * words.size() - 1; ++index) {
        const bool number = index % 2 == 1;
        const QString text = number ? QString::number(values[index / 2]) : words[index / 2];
        const QFontMetrics& metrics = number ? bold : plain;
        const int advance = metrics.horizontalAdvance(text);
        if (x + advance > limit) {
            const int room = limit - x - metrics.horizontalAdvance(QStringLiteral(".."));
            const int fit = std::max(0, room / kStatusCharWidth);
            pieces.push_back({text.left(fit) + QStringLiteral(".."), number, x});
            break;
        }
        pieces.push_back({text, number, x});
        x += advance;
    }
    return pieces;
}

HistoryKey RowHistoryKey(RankKind kind, const RankRow& row) {
    if (kind == RankKind::Natural) return {RankKind::Natural, row.keyword, {}, {}};
    return {RankKind::Paid, row.keyword, row.plan, row.unit};
}

void AttachRankHistory(RankKind kind, const std::string& dbPath,
                       const std::vector<std::string>& columns, LoadedRows& loaded) {
    // Only rows showing results get marks; the live results are cleared at every start, so a
    // list freshly opened reads nothing here.
    std::vector<HistoryKey> keys;
    std::vector<std::size_t> rowOfKey;
    for (std::size_t row = 0; row < loaded.rows.size(); ++row) {
        if (loaded.rows[row].time.empty()) continue;
        keys.push_back(RowHistoryKey(kind, loaded.rows[row]));
        rowOfKey.push_back(row);
    }
    if (keys.empty()) return;
    RankHistoryReader reader(dbPath);
    const SiteColumnIndex index(columns);
    const bool read = reader.isOpen() && reader.forEachLatestCheck(keys, [&](std::size_t key,
                                                                             KeywordCheck&& check) {
        RankRow& row = loaded.rows[rowOfKey[key]];
        AttachLatestCheck(check, row.time, row.cells, index, loaded.texts, row.standings);
    });
    if (!read)
        for (RankRow& row : loaded.rows) row.standings.clear();
}

CRankingListPage::CRankingListPage(RankKind kind, RankingPageContext context,
                                   std::vector<TextColumn> columns, QWidget* parent)
    : CYUiEntity(parent), m_kind(kind), m_context(std::move(context)), m_model(std::move(columns)) {
    const std::array<std::pair<const char*, const char*>, kToolCount> tools{{
        {kStartImage, "开始查询"},
        {"_but_tianjia.png", "添加关键词"},
        {"_but_shanchu.png", "删除"},
        {"_but_daoru.png", "导入关键词"},
        {"_but_daorushuoming.png", "导入帮助"},
        {"_btn_daochubaobiao.png", "导出报表"},
    }};
    const std::array<const char*, kToolCount> names{"startButton",      "addButton",
                                                    "deleteButton",     "importButton",
                                                    "importHelpButton", "exportButton"};
    for (std::size_t i = 0; i < tools.size(); ++i) {
        auto* button = new CYButton(this);
        button->setObjectName(QString::fromLatin1(names[i]));
        button->setImage(Q(tools[i].first), 4);
        button->setText(Q(tools[i].second));
        button->setTip(Q(tools[i].second));
        m_tools[i] = button;
    }
    connect(tool(kStart), &CYButton::clicked, this, &CRankingListPage::onStartStop);
    connect(tool(kAdd), &CYButton::clicked, this, [this] { openAddDialog(); });
    connect(tool(kDelete), &CYButton::clicked, this, &CRankingListPage::deleteTicked);
    connect(tool(kImport), &CYButton::clicked, this, &CRankingListPage::importKeywords);
    connect(tool(kImportHelp), &CYButton::clicked, this, &CRankingListPage::showImportHelp);
    connect(tool(kExport), &CYButton::clicked, this, &CRankingListPage::exportKeywords);

    m_list = new CMyReportControl(this);
    m_list->setObjectName(QStringLiteral("keywordList"));
    m_list->setRowSource(&m_model);
    m_list->addReportColumn(QStringLiteral("序号"), 62, false, ReportColumnKind::Check);
    for (const TextColumn& column : m_model.textColumns())
        m_list->addReportColumn(column.header, column.width, true);
    connect(m_list, &CMyReportControl::sortRequested, this, &CRankingListPage::sortRows);
    connect(m_list, &CMyReportControl::headerCheckToggled, this, [this](bool checked) {
        checked ? m_list->tickAll() : m_list->untickAll();
        updateStatusLine();
    });
    connect(m_list, &CMyReportControl::ticksChangedByMouse, this,
            &CRankingListPage::updateStatusLine);
    connect(m_list, &CMyReportControl::cellDoubleClicked, this, [this](int row, int column) {
        if (column == 1) copyKeyword(row);
    });
    connect(m_list, &CMyReportControl::rightClicked, this,
            [this](int row, int, QPoint globalPos) { showRightClickMenu(row, globalPos); });

    m_rowMenu = new QMenu(this);
    m_rowMenu->setObjectName(QStringLiteral("rowMenu"));
    m_rowMenu->setFont(SkinFont(13));
    m_rowMenu->addAction(QStringLiteral("删除"), this, &CRankingListPage::deleteTicked);
    m_rowMenu->addAction(QStringLiteral("复制"), this, &CRankingListPage::copyTicked);
    m_rowMenu->addAction(QStringLiteral("排名历史"), this, [this] {
        // The keyword right-clicked, wherever a sort or a reload has put it since.
        if (!m_menuKeywordId) return;
        if (const auto row = m_model.rowOfId(*m_menuKeywordId)) showRankHistory(*row);
    });
    m_keptPageAction = m_rowMenu->addAction(QStringLiteral("查看搜索结果"), this, [this] {
        if (!m_menuKeywordId) return;
        if (const auto row = m_model.rowOfId(*m_menuKeywordId)) showKeptPage(*row);
    });
    m_keptPageAction->setEnabled(bool(m_context.keptPage));
    m_continueAction =
        m_rowMenu->addAction(Q(kContinueUnfinished), this, &CRankingListPage::continueUnfinished);

    setSwallowEnterEscape(true);
    syncSites(false);
}

CRankingListPage::~CRankingListPage() {
    if (m_run) {
        // The run carries on without the page until its workers have let go of it.
        m_run->detach();
        if (const auto run = m_run->run.lock()) run->stop();
        m_run.reset();
    }
}

int CRankingListPage::selectedCount() const { return m_list->tickedCount(); }

QString CRankingListPage::statusText() const {
    return QStringLiteral("当前选中 [%1] 词，正在查询 [%2] 词，查询完成 [%3] 词，剩余 [%4] 词")
        .arg(selectedCount())
        .arg(m_querying)
        .arg(m_finished)
        .arg(m_remaining);
}

int CRankingListPage::toolbarRight() const {
    const CYButton* last = tool(kExport);
    return last->x() + last->width();
}

void CRankingListPage::layoutSkinControls() {
    if (!m_list) return;
    int x = kToolbarX;
    for (CYButton* button : m_tools) {
        button->move(x, kToolbarY);
        x += button->width() + kToolbarGap;
    }
    m_list->setGeometry(1, kListTop, std::max(width() - 2, 0),
                        std::max(height() - kListTop - 1, 0));
}

void CRankingListPage::drawExtras(QPainter& painter) {
    const QFont plain = SkinFont(12);
    const QFont bold = SkinFont(12, true);
    const int baseline = kStatusY + QFontMetrics(plain).ascent();
    const auto pieces =
        StatusLinePieces({selectedCount(), m_querying, m_finished, m_remaining}, kStatusX,
                         width() - kStatusRightMargin, QFontMetrics(plain), QFontMetrics(bold));
    for (const StatusPiece& piece : pieces) {
        painter.setFont(piece.number ? bold : plain);
        painter.setPen(piece.number ? QColor(255, 0, 0) : QColor(Qt::black));
        painter.drawText(QPoint(piece.x, baseline), piece.text);
    }
}

void CRankingListPage::updateStatusLine() { update(QRect(90, 35, std::max(width() - 92, 0), 35)); }

std::vector<int> CRankingListPage::tickedIds() const {
    return m_model.idsOf(m_list->collectTicked());
}

void CRankingListPage::installRows(LoadedRows loaded, const std::vector<int>& tickIds) {
    LoadedRows replaced = m_model.install(std::move(loaded));
    m_list->setRows(m_model.rowCount());
    for (int id : tickIds)
        if (const auto row = m_model.rowOfId(id)) m_list->setRowTicked(*row, true);
    updateStatusLine();
    // A large list's strings and id map take longer to free than a frame lasts: the pool
    // frees them.
    if (!replaced.rows.empty() || !replaced.idToRow.empty())
        RunInBackground([replaced = std::move(replaced)] {});
    emit rowsReloaded();
}

std::function<std::optional<LoadedRows>()> CRankingListPage::fullLoader() const {
    return [kind = m_kind, db = m_context.paths.databasePath, columns = m_model.siteColumns(),
            loader = rowLoader(),
            cleared = m_context.resultsCleared]() -> std::optional<LoadedRows> {
        // On the pool; the clearing has a thread of its own, so this wait always ends.
        if (cleared.valid()) cleared.wait();
        auto rows = loader();
        if (!rows) return std::nullopt;
        LoadedRows loaded{std::move(*rows), {}, std::nullopt, {}};
        AttachRankHistory(kind, db, columns, loaded);
        PrepareLoadedRows(loaded, columns.size());
        return loaded;
    };
}

void CRankingListPage::reload() { loadRows(std::nullopt); }

void CRankingListPage::reloadAfterAdd(int added) { loadRows(std::max(0, added)); }

void CRankingListPage::loadRows(std::optional<int> keepTicksAndTickAdded) {
    // Only the newest load is shown: one asked for later makes the earlier ones' rows stale.
    const int load = ++m_loadsRequested;
    m_loadPending = true;
    RunThenCallback(
        this, [loader = fullLoader()] { return loader(); },
        [this, load, keepTicksAndTickAdded](std::optional<LoadedRows> loaded) {
            onRowsLoaded(load, keepTicksAndTickAdded, std::move(loaded));
        },
        [] { return std::optional<LoadedRows>(); });
}

void CRankingListPage::whenRowsShown(std::function<void()> next) {
    if (!m_loadPending) {
        next();
        return;
    }
    m_afterLoad.push_back(std::move(next));
}

void CRankingListPage::onRowsLoaded(int load, std::optional<int> keepTicksAndTickAdded,
                                    std::optional<LoadedRows> loaded) {
    if (load != m_loadsRequested) return;
    m_loadPending = false;
    // Whatever became of the rows, what waited for them goes on, once they are in place.
    struct RunWaiting {
        CRankingListPage& page;
        ~RunWaiting() {
            for (auto& next : std::exchange(page.m_afterLoad, {})) next();
        }
    } runWaiting{*this};
    // A list that cannot be read stays as it was.
    if (!loaded) return;
    if (m_run) {
        // A run started meanwhile works on the rows shown; they are read again after it, with
        // what the run stored.
        m_reloadAfterRun = true;
        m_reloadAfterRunTicks = keepTicksAndTickAdded;
        return;
    }
    std::vector<int> keep;
    if (keepTicksAndTickAdded) {
        // Ticks are remembered by keyword, not by row: the list may have been sorted since it
        // was loaded, and the reload puts it back in keyword-id order. The added keywords are
        // the last rows, having the greatest ids.
        keep = tickedIds();
        const int count = static_cast<int>(loaded->rows.size());
        for (int row = std::max(0, count - *keepTicksAndTickAdded); row < count; ++row)
            keep.push_back(loaded->rows[static_cast<std::size_t>(row)].id);
    }
    installRows(std::move(*loaded), keep);
}

void CRankingListPage::syncSites(bool reloadRows) {
    m_list->syncSiteColumns(firstSiteColumn(), Process().promotionSites());
    const CReportModel* model = m_list->reportModel();
    std::vector<std::string> columns;
    for (int column = firstSiteColumn(); column < model->reportColumnCount(); ++column)
        columns.push_back(U8(model->column(column).header));
    m_model.setSiteColumns(std::move(columns));
    if (reloadRows)
        reload();
    else
        m_list->refreshAll();
}

void CRankingListPage::setStartBlocked(bool blocked) {
    m_startBlocked = blocked;
    if (!m_run) tool(kStart)->setEnabled(!blocked);
}

void CRankingListPage::setBusyLook(bool busy) {
    CYButton* start = tool(kStart);
    start->setImage(Q(busy ? kStopImage : kStartImage), 4);
    start->setText(busy ? QStringLiteral("停止查询") : QStringLiteral("开始查询"));
    start->setTip(start->text());
    start->setEnabled(busy || !m_startBlocked);
    tool(kAdd)->setEnabled(!busy);
    tool(kImport)->setEnabled(!busy && !importing());
    tool(kExport)->setEnabled(!busy && !exporting());
}

void CRankingListPage::refuseStart(const std::string& message) {
    Notifier().showMessage(message);
    setBusyLook(false);
    emit runActiveChanged(false);
}

void CRankingListPage::onStartStop() {
    if (m_run) {
        // A second press stops the run; it reports its end by itself.
        m_stopRequested = true;
        if (const auto run = m_run->run.lock()) run->stop();
        tool(kStart)->setEnabled(false);
        return;
    }
    if (m_startBlocked) return;
    setBusyLook(true);
    emit runActiveChanged(true);

    std::vector<PromotionSite> sites = Process().promotionSites();
    if (const QueryStartRefusal refusal = CheckRunSites(sites); refusal != QueryStartRefusal::None)
        return refuseStart(QueryStartMessage(refusal));
    const std::vector<int> ticked = m_list->collectTicked();
    if (ticked.empty()) return refuseStart(kTickKeywordFirst);

    std::vector<std::unique_ptr<STRUCT_WORD>> items;
    items.reserve(ticked.size());
    for (int index : ticked) {
        const RankRow& row = m_model.row(index);
        auto item = std::make_unique<STRUCT_WORD>();
        item->id = row.id;
        item->keyword = row.keyword;
        item->time = row.time;
        item->unit = row.unit;
        item->plan = row.plan;
        items.push_back(std::move(item));
    }
    startRun(std::move(sites), std::move(items), ticked, true);
}

void CRankingListPage::continueUnfinished() {
    if (m_run || m_startBlocked) return;
    setBusyLook(true);
    emit runActiveChanged(true);
    std::vector<PromotionSite> sites = Process().promotionSites();
    if (const QueryStartRefusal refusal = CheckRunSites(sites); refusal != QueryStartRefusal::None)
        return refuseStart(QueryStartMessage(refusal));
    // From the run's record, not from the rows: a paid list may show only some plans, and the
    // record outlives the results a start of the window clears.
    auto items = LoadUnfinishedKeywords(m_context.paths.databasePath, m_kind);
    if (!items) return refuseStart(kUnfinishedReadFailed);
    if (items->empty()) return refuseStart(kNothingUnfinished);
    std::vector<int> rows;
    for (const auto& item : *items)
        if (const auto row = m_model.rowOfId(item->id)) rows.push_back(*row);
    startRun(std::move(sites), std::move(*items), rows, false);
}

void CRankingListPage::startRun(std::vector<PromotionSite> sites,
                                std::vector<std::unique_ptr<STRUCT_WORD>> items,
                                const std::vector<int>& rows, bool clearing) {
    // A delete or an import under way would clash with the run; the engine refuses the rest (a
    // run of the other kind here, one of this kind in another copy of the program).
    if (deleting() || importing() || surroundingWorkGoing()) return refuseStart(kQueryBusy);
    // Only a start pressed within the window's first moments waits here: the run's results
    // must not be stored before the start's clearing has ended, or it would delete them.
    if (m_context.resultsCleared.valid()) m_context.resultsCleared.wait();

    QueryRunRequest request;
    request.kind = m_kind;
    request.sites = std::move(sites);
    request.items = std::move(items);
    request.clearStoredResults = clearing;
    request.databasePath = m_context.paths.databasePath;
    request.dataFolder = m_context.paths.dataFolder;
    request.hosts = m_context.hosts;
    request.userAgent = Process().userAgent();
    // Runs with the lock held and the stored results cleared, before any worker stores.
    request.prepare = [this, &rows, clearing](QueryPage& page) {
        m_model.beginRun(rows, clearing);
        attachRunBaselines(rows);
        if (m_context.prepareRun) m_context.prepareRun(page);
    };
    const int count = static_cast<int>(request.items.size());
    auto events = std::make_shared<RankingRun>(this);
    // Held before the start: the first events may be posted before StartQueryRun returns.
    m_run = events;
    m_stopRequested = false;
    m_tally = {};
    m_runStartedAt = static_cast<std::int64_t>(std::time(nullptr));
    QueryStart start = StartQueryRun(std::move(request), events);
    if (!start) {
        // A start that never was leaves the counts of the last run as they were.
        m_run.reset();
        std::string message = QueryStartMessage(start.refusal);
        if (!start.detail.empty()) message += "\n" + start.detail;
        return refuseStart(message);
    }
    // The workers' events are queued to this thread: none is handled before these are set.
    m_querying = m_remaining = count;
    m_finished = 0;
    events->run = start.run;
    m_list->refreshAll();
    updateStatusLine();
}

void CRankingListPage::attachRunBaselines(const std::vector<int>& tickedRows) {
    // Read before the workers start, so no store of this run is waited for or seen here.
    std::vector<HistoryKey> keys;
    keys.reserve(tickedRows.size());
    for (int row : tickedRows) keys.push_back(RowHistoryKey(m_kind, m_model.row(row)));
    RankHistoryReader reader(m_context.paths.databasePath);
    if (!reader.isOpen()) return;
    const SiteColumnIndex index(m_model.siteColumns());
    const bool read = reader.forEachLatestCheck(keys, [&](std::size_t key, KeywordCheck&& check) {
        const int row = tickedRows[key];
        AttachLatestCheck(check, {}, m_model.cellsOf(row), index, m_model.standingTexts(),
                          m_model.standingsOf(row));
    });
    // Without the whole read no result of this run gets a mark, rather than some of them.
    if (!read)
        for (int row : tickedRows) m_model.standingsOf(row) = {};
}

void CRankingListPage::onKeywordFinished(RankingRun* run, std::unique_ptr<STRUCT_WORD> item) {
    if (run != m_run.get()) return;
    m_tally.add(*item);
    if (const auto row = m_model.applyResult(*item, LocalTimeText())) m_list->refreshRow(*row);
    if (m_remaining > 0) --m_remaining;
    m_finished = m_querying - m_remaining;
    updateStatusLine();
}

void CRankingListPage::onRunEnded(RankingRun* run) {
    // Told after the engine's finished flag and the run lock: a new run may start from here.
    if (run != m_run.get()) return;
    m_run.reset();  // frees the keywords still queued after a stop
    const bool stopped = m_stopRequested;
    m_stopRequested = false;
    // Failed, unstored or never reached: the run's record still owes them a result.
    const bool leftUnfinished =
        m_tally.failed() > 0 || m_tally.unstored() > 0 || m_tally.checked() < m_querying;
    m_model.endRun();
    setBusyLook(false);
    m_list->refreshAll();
    m_querying = m_remaining = 0;
    updateStatusLine();
    if (m_reloadAfterRun) {
        m_reloadAfterRun = false;
        // The run's ticks stay, as they would without the reload.
        loadRows(m_reloadAfterRunTicks.value_or(0));
    }
    emit runActiveChanged(false);
    emit runFinished();
    SendRunAlertWhenOn(m_context.paths, m_kind, m_runStartedAt, m_tally.layoutChangeSuspected());
    // A window that is closing has stopped the run itself and shows nothing more.
    if (windowExiting()) return;
    // The counts and reasons the command line prints, so a run of failures never reads as done.
    std::string message = stopped ? kRunStopped : kRunFinished;
    for (const std::string& line : m_tally.summaryLines()) message += "\n" + line;
    if (leftUnfinished) message += std::string("\n") + kContinueUnfinishedHint;
    Notifier().showMessage(message);
}

bool CRankingListPage::windowExiting() const {
    return m_context.windowExiting && m_context.windowExiting();
}

bool CRankingListPage::deleteBusy() const {
    if (m_run) return true;
    // With the start button enabled a run of either kind may be going in this window.
    if (tool(kStart)->isEnabled()) return Process().queryRunning || !Process().queryFinished;
    return false;
}

void CRankingListPage::deleteTicked() {
    if (deleteBusy()) {
        Notifier().showMessage(kPageBusy);
        return;
    }
    if (deleting()) return;
    const std::vector<int> ticked = m_list->collectTicked();
    if (ticked.empty()) {
        Notifier().showMessage(kNoKeywordTicked);
        return;
    }
    if (!Notifier().askYesNo(kConfirmDeleteKeywords, kDefaultCaption)) return;

    std::vector<RankRow> doomed;
    doomed.reserve(ticked.size());
    for (int index : ticked) {
        const RankRow& row = m_model.row(index);
        doomed.push_back(RankRow{row.id, row.keyword, row.unit, row.plan, {}, false, {}, {}});
    }
    m_deleting = true;
    // The delete reads the list again when it has deleted: that read is the newest load, and a
    // load still on its way shows no rows from before the delete.
    const bool loadWasPending = m_loadPending;
    const int load = ++m_loadsRequested;
    m_loadPending = true;
    struct DeleteOutcome {
        bool deleted = false;
        std::optional<LoadedRows> rows;
        std::vector<std::string> messages;
    };
    RunThenCallback(
        this,
        [kind = m_kind, db = m_context.paths.databasePath, doomed = std::move(doomed),
         loader = fullLoader()] {
            CollectingNotifier notes;
            DeleteOutcome outcome;
            if (kind == RankKind::Natural) {
                std::vector<std::pair<int, std::string>> keys;
                for (const RankRow& row : doomed) keys.emplace_back(row.id, row.keyword);
                outcome.deleted = deleteNaturalKeywords(db, keys, notes);
            } else {
                std::vector<PaidKeywordKey> keys;
                for (const RankRow& row : doomed)
                    keys.push_back({row.id, row.keyword, row.unit, row.plan});
                outcome.deleted = deletePaidKeywords(db, keys, notes);
            }
            if (outcome.deleted) outcome.rows = loader();
            outcome.messages = notes.take();
            return outcome;
        },
        [this, load, loadWasPending](DeleteOutcome outcome) {
            onDeleteDone(outcome.deleted, load, loadWasPending, std::move(outcome.rows),
                         std::move(outcome.messages));
        },
        [] { return DeleteOutcome{false, std::nullopt, {kDeleteKeywordsFailed}}; });
}

void CRankingListPage::onDeleteDone(bool deleted, int load, bool loadWasPending,
                                    std::optional<LoadedRows> rows,
                                    std::vector<std::string> messages) {
    m_deleting = false;
    for (const std::string& message : messages) Notifier().showMessage(message);
    if (load != m_loadsRequested) {
        // Loaded again meanwhile (the tree's ticks changed): that read may have come before the
        // delete, and these rows would bring the old filter back. Read them anew.
        if (deleted) reload();
        return;
    }
    if (deleted && rows) {
        onRowsLoaded(load, std::nullopt, std::move(rows));
        return;
    }
    // A delete whose list could not be read would leave the deleted rows shown, and a failed
    // one cut short the load asked for before it: read once more. Otherwise the list stays.
    if (deleted || loadWasPending) {
        reload();
        return;
    }
    onRowsLoaded(load, std::nullopt, std::nullopt);
}

void CRankingListPage::copyTicked() {
    const std::vector<int> ticked = m_list->collectTicked();
    if (ticked.empty()) {
        Notifier().showMessage(kNothingToCopy);
        return;
    }
    QStringList keywords;
    bool anyText = false;
    for (int index : ticked) {
        keywords << Q(m_model.row(index).keyword);
        anyText = anyText || !keywords.back().isEmpty();
    }
    if (!anyText) {
        Notifier().showMessage(kCopyEmpty);
        return;
    }
    // One keyword per line, no line break after the last.
    if (!PutOnClipboard(keywords.join(QLatin1Char('\n')))) {
        Notifier().showMessage(kCopyFailed);
        return;
    }
    Notifier().showMessage(U8(Q(kKeywordsCopied).arg(ticked.size())));
}

void CRankingListPage::copyKeyword(int row) {
    if (row < 0 || row >= m_model.rowCount()) return;
    const QString keyword = Q(m_model.row(row).keyword);
    if (keyword.isEmpty()) {
        Notifier().showMessage(kCopyEmpty);
        return;
    }
    if (!PutOnClipboard(keyword)) {
        Notifier().showMessage(kCopyFailed);
        return;
    }
    Notifier().showMessage(U8(Q(kKeywordCopied).arg(keyword)));
}

void CRankingListPage::showRightClickMenu(int row, QPoint globalPos) {
    if (row < 0 || row >= m_model.rowCount()) return;
    m_menuKeywordId = m_model.row(row).id;
    // The record is read afresh: it outlives the window, and a run elsewhere may have changed it.
    m_continueAction->setEnabled(
        !m_run && !m_startBlocked &&
        HasUnfinishedKeywords(m_context.paths.databasePath, m_kind).value_or(false));
    m_rowMenu->popup(globalPos);
}

std::unique_ptr<CDialogRankHistory> CRankingListPage::rankHistoryDialog(int row) {
    if (row < 0 || row >= m_model.rowCount()) return nullptr;
    const HistoryKey key = RowHistoryKey(m_kind, m_model.row(row));
    const auto series = LoadRankSeries(m_context.paths.databasePath, key);
    if (!series) {
        Notifier().showMessage(kRankHistoryReadFailed);
        return nullptr;
    }
    std::vector<std::string> sites;
    for (const PromotionSite& site : Process().promotionSites())
        if (site.selected) sites.push_back(site.url);
    return std::make_unique<CDialogRankHistory>(key, sites, *series, this);
}

void CRankingListPage::showRankHistory(int row) {
    if (const auto dialog = rankHistoryDialog(row)) dialog->exec();
}

std::unique_ptr<CDialogKeptPage> CRankingListPage::keptPageDialog(int row) {
    if (row < 0 || row >= m_model.rowCount() || !m_context.keptPage) return nullptr;
    return std::make_unique<CDialogKeptPage>(RowHistoryKey(m_kind, m_model.row(row)),
                                             m_context.keptPage, this);
}

void CRankingListPage::showKeptPage(int row) {
    if (const auto dialog = keptPageDialog(row)) dialog->exec();
}

void CRankingListPage::sortRows(int column, int direction) {
    // The model knows its columns; a click it does not sort by changes nothing.
    if (!m_model.sortBy(column, direction != MyReportHeader::kOtherDirection)) return;
    m_list->untickAll();
    m_list->refreshAll();
    updateStatusLine();
}

}  // namespace velquist::ui
