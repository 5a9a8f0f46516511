/*
 * Builds the paid-ranking page from an account tree and a keyword list, side by side in a
 * splitter, and keeps the two in step. Filter changes in the tree are pushed into the keyword
 * pane. The pane reloads through a loader closure that holds copies of the database path, filter,
 * new-keyword cutoff and site columns. An add dialog's commit goes through keywordsImported, which
 * records the first cutoff and emits keywordsAdded; the page then rebuilds the tree and reloads
 * the pane. A click in the tree drops the cutoff.
 */
#include "ui/ranking/dialog_sem.h"

#include <QImage>

#include "records/paid_records.h"
#include "ui/common/report_control.h"
#include "ui/ranking/dialog_add_keywords.h"
#include "ui/skin/skin.h"
#include "ui/skin/ysplitter.h"

namespace velquist::ui {

namespace {
// The splitter's columns come back to these widths whenever the page is resized.
constexpr int kTreePaneWidth = 230;
constexpr int kKeywordPaneWidth = 500;
constexpr int kPaneMinimum = 30;
}  // namespace

// Each column is given as its heading, its width in px and the RankRow field it shows.
CDialogRight::CDialogRight(RankingPageContext context, QWidget* parent)
    : CRankingListPage(RankKind::Paid, std::move(context),
                       {{QStringLiteral("关键词"), 200, &RankRow::keyword},
                        {QStringLiteral("推广单元"), 180, &RankRow::unit},
                        {QStringLiteral("推广计划"), 180, &RankRow::plan},
                        {QStringLiteral("查询时间"), 180, &RankRow::time}},
                       parent) {
    setObjectName(QStringLiteral("paidKeywordPane"));
    // The paid list's two row icons, drawn before the keyword of a row given one. A missing
    // image leaves its icon empty.
    list()->setIconImage(kRunningIcon, QImage(Skin360Path(QStringLiteral("running.bmp"))));
    list()->setIconImage(kBannedIcon, QImage(Skin360Path(QStringLiteral("ban.bmp"))));
    setupSkin(Mode::Child);
}

// reloadNow false lets a caller that reloads by another path just store the filter.
void CDialogRight::setTreeFilter(TreeFilter filter, bool reloadNow) {
    m_filter = std::move(filter);
    if (reloadNow) reload();
}

RankRowLoader CDialogRight::rowLoader() const {
    // The loader captures copies, so a later filter change or tree click does not alter a loader
    // already handed out.
    return [db = context().paths.databasePath, filter = m_filter, newAfter = m_newKeywordsAfter,
            columns = siteColumns()]() -> std::optional<std::vector<RankRow>> {
        // With everything ticked, every paid keyword is listed. Otherwise the ticked plan and unit
        // ids and the new-keyword cutoff go to the query.
        auto list = filter.all
                        ? listEveryPaidKeyword(db, columns)
                        : listPaidKeywords(db, filter.planIds, filter.unitIds, newAfter, columns);
        // A failed read yields nullopt rather than an empty list.
        if (!list) return std::nullopt;
        std::vector<RankRow> rows;
        rows.reserve(list->rows.size());
        for (PaidKeywordRow& loaded : list->rows) {
            RankRow row;
            row.id = loaded.keywordId;
            row.keyword = std::move(loaded.keyword);
            row.unit = std::move(loaded.unit);
            row.plan = std::move(loaded.plan);
            // Result cells are kept only when RowShowsResults accepts the row. The time is moved
            // only afterwards, because that check reads it.
            if (RowShowsResults(loaded.time, loaded.sites)) row.cells = std::move(loaded.sites);
            row.time = std::move(loaded.time);
            rows.push_back(std::move(row));
        }
        return rows;
    };
}

void CDialogRight::keywordsImported(const AddOutcome& outcome) {
    // The first add since the tree's last click sets where the new keywords begin; later adds
    // keep it, so every batch stays listed.
    if (!m_newKeywordsAfter) m_newKeywordsAfter = outcome.newIdsAfter;
    emit keywordsAdded(outcome.added);
}

void CDialogRight::openAddDialog() {
    CDialogAddSem dialog(context().paths.databasePath, this);
    // The dialog lives only for this modal exec, so the callback runs while this pane exists.
    dialog.setOnCommitted([this](const AddOutcome& outcome) { keywordsImported(outcome); });
    dialog.exec();
}

CDialogSem::CDialogSem(RankingPageContext context, QWidget* parent) : CYUiEntity(parent) {
    setObjectName(QStringLiteral("paidPage"));
    m_splitter = new CYSplitterWnd(this);
    // The tree is built from the database path before context is moved into the right pane;
    // swapping these two lines would read a moved-from context.
    m_left = new CDialogLeft(context.paths.databasePath, m_splitter);
    m_right = new CDialogRight(std::move(context), m_splitter);
    m_splitter->addWidget(m_left);
    m_splitter->addWidget(m_right);
    m_splitter->setColumnInfo(0, kTreePaneWidth, kPaneMinimum);
    m_splitter->setColumnInfo(1, kKeywordPaneWidth, kPaneMinimum);

    // The tree asks the keyword pane whether a query run is going.
    m_left->setBusyProbe([right = m_right] { return right->runActive(); });
    // surroundingWorkGoing reads this to learn whether a tree delete is under way.
    m_right->m_tree = m_left;
    connect(m_left, &CDialogLeft::filterChanged, this,
            [this] { m_right->setTreeFilter(m_left->filter()); });
    connect(m_left, &CDialogLeft::treeClicked, this,
            [this] { m_right->m_newKeywordsAfter.reset(); });
    connect(m_right, &CDialogRight::keywordsAdded, this, &CDialogSem::reloadAfterAdd);

    setSwallowEnterEscape(true);
    setupSkin(Mode::Child);
    // First load, using the tree's initial filter.
    m_right->setTreeFilter(m_left->filter());
}

bool CDialogSem::queryRunActive() const { return m_right->runActive(); }

void CDialogSem::reloadAfterAdd(int added) {
    m_left->rebuild();
    // The filter is stored without reloading, since the pane's reloadAfterAdd that follows does
    // the reload.
    m_right->setTreeFilter(m_left->filter(), false);
    m_right->reloadAfterAdd(added);
}

void CDialogSem::layoutSkinControls() {
    if (!m_splitter) return;
    // The splitter starts at x = 1, with its width clamped at 0 for a page narrower than 1 px.
    m_splitter->setGeometry(1, 0, std::max(width() - 1, 0), height());
    // Column widths are set again on each layout, so every resize returns them to 230 and 500 px.
    m_splitter->setColumnInfo(0, kTreePaneWidth, kPaneMinimum);
    m_splitter->setColumnInfo(1, kKeywordPaneWidth, kPaneMinimum);
    m_splitter->recalcLayout();
}

}  // namespace velquist::ui
