#pragma once

#include <QFontMetrics>
#include <QString>
#include <array>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/host_config.h"
#include "core/paths.h"
#include "engine/query_run.h"
#include "engine/run_tally.h"
#include "records/rank_history.h"
#include "records/record_types.h"
#include "records/report_export.h"
#include "ui/analysis/analysis_data.h"
#include "ui/common/page_interface.h"
#include "ui/common/report_model.h"
#include "ui/ranking/rank_change_marks.h"
#include "ui/ranking/ranking_list_model.h"
#include "ui/ranking/ranking_texts.h"
#include "ui/skin/yui_entity.h"

class QAction;
class QMenu;

namespace velquist::ui {

class CDialogKeptPage;
class CDialogRankHistory;
class CMyReportControl;
class CYButton;
class RankingRun;

// What a ranking page needs of the program around it.
struct RankingPageContext {
    AppPaths paths;
    HostConfig hosts;
    // Adjusts each run just before it starts; tests use it to drop the waits between keywords.
    std::function<void(QueryPage&)> prepareRun;
    // True while the window is closing: a run's end then shows no message.
    std::function<bool()> windowExiting;
    // Reads a keyword's latest kept result page for "查看搜索结果"; the item is disabled
    // without it.
    AnalysisLoaders::KeptPageLoader keptPage;
    // When valid, the stored results are being cleared (the window's start): rows are read and
    // runs start only once it is ready, so no result from before the start is ever shown.
    std::shared_future<void> resultsCleared;
};

// Reads a page's rows; runs on the GUI thread or on the background pool, so it carries copies of
// everything it needs.
using RankRowLoader = std::function<std::optional<std::vector<RankRow>>()>;

// The key the rank history keeps a row's checks under: paid keywords with their plan and unit.
HistoryKey RowHistoryKey(RankKind kind, const RankRow& row);

// Reads the latest checks of the rows that show results, in one read, and gives each of their
// cells its standing. `columns` are the site columns the rows' cells were loaded under. A failed
// read leaves rows without standings: the list is shown all the same, only without marks.
void AttachRankHistory(RankKind kind, const std::string& dbPath,
                       const std::vector<std::string>& columns, LoadedRows& loaded);

// One piece of the status line: a fixed text or a number, and where it starts.
struct StatusPiece {
    QString text;
    bool number = false;
    int x = 0;
};

// The status line "当前选中 [n] 词，正在查询 [n] 词，查询完成 [n] 词，剩余 [n] 词" as drawn from
// `x` on: the fixed words and the numbers (without their brackets) in turn, measured with their
// fonts. A piece that would pass `limit` is cut to the characters that fit, 12 pixels each, and
// ends with ".."; nothing follows it.
std::vector<StatusPiece> StatusLinePieces(const std::array<int, 4>& values, int x, int limit,
                                          const QFontMetrics& plain, const QFontMetrics& bold);

// The part the two ranking lists share: the toolbar, the keyword list with one column per
// promotion site, the status line, the query run with live results, sorting, deleting and
// copying. The natural-ranking page and the paid keyword pane add their own columns, loading and
// add dialog. GUI thread only; the query workers and the delete thread reach it through queued
// calls, and a run outlives the page when the window closes under it.
class CRankingListPage : public CYUiEntity, public QueryRunPage {
    Q_OBJECT

  public:
    enum Tool { kStart = 0, kAdd, kDelete, kImport, kImportHelp, kExport, kToolCount };
    static constexpr int kStatusX = 94;
    static constexpr int kStatusY = 41;
    // The status line stops this far before the right edge.
    static constexpr int kStatusRightMargin = 102;

    ~CRankingListPage() override;

    RankKind kind() const { return m_kind; }
    CMyReportControl* list() const { return m_list; }
    // The list's right-click menu: "删除", "复制", "排名历史", "查看搜索结果", "继续未完成的查询"
    // (enabled while the page is idle and the last run of its kind owes some keyword a result).
    QMenu* rowMenu() const { return m_rowMenu; }
    CYButton* tool(Tool which) const { return m_tools[static_cast<std::size_t>(which)]; }
    const std::vector<RankRow>& rows() const { return m_model.rows(); }
    // Headers of the site columns, in column order (hidden ones too).
    const std::vector<std::string>& siteColumns() const { return m_model.siteColumns(); }
    int firstSiteColumn() const { return m_model.firstSiteColumn(); }

    int selectedCount() const;
    int queryingCount() const { return m_querying; }
    int finishedCount() const { return m_finished; }
    int remainingCount() const { return m_remaining; }
    QString statusText() const;

    // A run of this page goes, from its start until its end has been handled (a stop may be
    // pending); the main window counts that as a busy query.
    bool runActive() const { return m_run != nullptr; }
    bool queryRunActive() const override { return runActive(); }
    bool stopPending() const { return m_run != nullptr && m_stopRequested; }
    bool deleting() const { return m_deleting; }
    // Rows asked for (a reload, the read after an add or a delete) are being read on the
    // background pool; the list shows the rows it had until they come.
    bool loading() const { return m_loadPending; }
    // Runs `next` once the rows asked for are shown (or could not be read); at once when no load
    // is on its way.
    void whenRowsShown(std::function<void()> next);
    // A keyword import (file read and add) or an export (workbook write) is under way.
    bool importing() const { return m_importing; }
    bool exporting() const { return m_exporting; }

    // The "排名历史" dialog of a row, not yet shown; nullptr (its message shown) when the
    // history cannot be read.
    std::unique_ptr<CDialogRankHistory> rankHistoryDialog(int row);
    // The "查看搜索结果" dialog of a row, reading its kept page; nullptr without a loader.
    std::unique_ptr<CDialogKeptPage> keptPageDialog(int row);

  public slots:
    // The start button: starts a run over the ticked rows, or stops the running one.
    void onStartStop();
    // "继续未完成的查询": a run over the keywords the last run of this kind left without a result
    // (failed, or never reached before a stop), keeping every other result.
    void continueUnfinished();
    void deleteTicked();
    void copyTicked();
    void copyKeyword(int row);
    // "排名历史": the row's keyword's checks as a chart and a table, in a dialog.
    void showRankHistory(int row);
    // "查看搜索结果": the result page(s) the row's keyword's latest check read, in a dialog.
    void showKeptPage(int row);
    void sortRows(int column, int direction);
    // Reads the rows again in keyword-id order on the background pool and shows them when read
    // (rowsReloaded); ticks are lost then. A later load replaces one still on its way.
    void reload();
    // After keywords were added: as reload, but ticked keywords stay ticked and the `added` last
    // rows, the new keywords, come up ticked.
    void reloadAfterAdd(int added);
    // The site list changed: shows the columns of enabled sites, and reloads the rows when the
    // addresses changed.
    void syncSites(bool reloadRows);
    // The other ranking page runs a query: no start here until it has ended.
    void setStartBlocked(bool blocked);
    // "导入关键词": a file chosen by the user is read and added on a worker thread; the list then
    // reloads with the new keywords ticked.
    void importKeywords();
    // "导入帮助": the picture of the accepted file layouts.
    void showImportHelp();
    // "导出报表": the ticked keywords (two or more) or the ones chosen in the export wizard go
    // into an .xlsx workbook written on a worker thread.
    void exportKeywords();

  signals:
    // True when a start begins (the other page's start button goes disabled), false when the
    // run has ended or the start was refused.
    void runActiveChanged(bool active);
    // A run has ended and the page is idle again.
    void runFinished();
    void rowsReloaded();
    // An import or export thread has finished and its messages have been shown.
    void importFinished();
    void exportFinished();

  protected:
    using TextColumn = RankTextColumn;

    CRankingListPage(RankKind kind, RankingPageContext context, std::vector<TextColumn> columns,
                     QWidget* parent);

    const RankingPageContext& context() const { return m_context; }
    // How this page reads its rows now (filter and site columns as they stand).
    virtual RankRowLoader rowLoader() const = 0;
    virtual void openAddDialog() = 0;
    // Keywords were added by an import: the list reloads with them ticked.
    virtual void keywordsImported(const AddOutcome& outcome) { reloadAfterAdd(outcome.added); }
    // Work of the page around the list that a run must not overlap (the paid tree's delete).
    virtual bool surroundingWorkGoing() const { return false; }
    // Disables what must not change during a run; the subclass adds its own controls.
    virtual void setBusyLook(bool busy);
    // The right edge of the toolbar's last button.
    int toolbarRight() const;

    void layoutSkinControls() override;
    void drawExtras(QPainter& painter) override;

    // Shows freshly loaded rows; keeps the ticks of the keyword ids given.
    void installRows(LoadedRows loaded, const std::vector<int>& tickIds = {});
    std::vector<int> tickedIds() const;

  private:
    friend class RankingRun;

    // The subclass's loader with the rows' standings added; runs on any thread.
    std::function<std::optional<LoadedRows>()> fullLoader() const;
    // Before a run: what the ticked rows' next results are compared with.
    void attachRunBaselines(const std::vector<int>& tickedRows);

    void refuseStart(const std::string& message);
    // Starts a run over `items`, whose listed rows are `rows`; `clearing`: the kind's other
    // results go (a start over the ticked rows), else they stay (a continued run).
    void startRun(std::vector<PromotionSite> sites, std::vector<std::unique_ptr<STRUCT_WORD>> items,
                  const std::vector<int>& rows, bool clearing);
    void onKeywordFinished(RankingRun* run, std::unique_ptr<STRUCT_WORD> item);
    void onRunEnded(RankingRun* run);
    void showRightClickMenu(int row, QPoint globalPos);
    // Reads the rows on the pool; `keepTicksAndTickAdded` as for reloadAfterAdd, nullopt to
    // drop the ticks.
    void loadRows(std::optional<int> keepTicksAndTickAdded);
    void onRowsLoaded(int load, std::optional<int> keepTicksAndTickAdded,
                      std::optional<LoadedRows> loaded);
    void onDeleteDone(bool deleted, int load, bool loadWasPending,
                      std::optional<LoadedRows> rows, std::vector<std::string> messages);
    void onImportDone(std::optional<AddOutcome> added, std::vector<std::string> messages);
    struct ExportRequest {
        std::vector<int> rows;
        bool withHistory = false;  // the sheet "排名历史" goes along
        bool keptPages = false;    // instead of rows: every kept result page of the list's kind
    };
    // The rows of an export: the ticked ones, or the choice of the wizard; empty when cancelled.
    std::optional<ExportRequest> exportRowChoice();
    ExportTable makeExportTable(const std::vector<int>& rows) const;
    void onExportDone(const ExportResult& result, const QString& path);
    void exportKeptPages();
    QString chooseWorkbookPath(const QString& title, const std::string& name);
    void updateStatusLine();
    bool deleteBusy() const;
    bool windowExiting() const;

    RankKind m_kind;
    RankingPageContext m_context;
    RankingListModel m_model;            // the rows; the list asks it for what each cell shows
    std::optional<int> m_menuKeywordId;  // the keyword the row menu was opened on

    std::array<CYButton*, kToolCount> m_tools{};
    CMyReportControl* m_list = nullptr;
    QMenu* m_rowMenu = nullptr;
    QAction* m_keptPageAction = nullptr;
    QAction* m_continueAction = nullptr;

    int m_querying = 0;
    int m_finished = 0;
    int m_remaining = 0;
    bool m_stopRequested = false;
    RunTally m_tally;                 // the keywords the running (or last) run has finished
    std::int64_t m_runStartedAt = 0;  // seconds since 1970, taken before the run's first check
    bool m_startBlocked = false;
    std::shared_ptr<RankingRun> m_run;
    // Work of the page on the background pool; each is cleared when its answer is handled.
    bool m_deleting = false;
    bool m_importing = false;
    bool m_exporting = false;
    int m_loadsRequested = 0;  // counts the loads asked for; the newest one's rows are shown
    bool m_loadPending = false;
    // Rows read while a run went were not shown; they are read again when it has ended.
    bool m_reloadAfterRun = false;
    std::optional<int> m_reloadAfterRunTicks;
    std::vector<std::function<void()>> m_afterLoad;  // waiting for the rows on their way
};

}  // namespace velquist::ui
