/*
 * Holds a ranking list's rows and answers per-cell queries for the report view. Rows are prepared
 * off the GUI thread by PrepareLoadedRows and swapped in by install, which hands the old rows
 * back. A run goes beginRun, then applyResult once per keyword, then endRun; applyResult compares
 * each new result with the cell's standing. Every cell query maps a view column to a cell index
 * through siteCell and reads cells through CellOf, so rows without cells answer as never checked.
 * Failure reasons are kept by keyword id, not row, so they survive sorting and reloads.
 */
#include "ui/ranking/ranking_list_model.h"

#include <algorithm>
#include <numeric>
#include <tuple>
#include <utility>

#include "core/text.h"
#include "ui/common/qt_text.h"

namespace velquist::ui {

namespace {

// Querying outranks everything, and an empty text is Empty whatever state it holds; Failed, and
// any value outside the enum, fall through to the final return.
CellState StateOf(const RankRow& row, const SiteResult& cell) {
    if (row.querying) return CellState::Querying;
    if (cell.rankText.empty()) return CellState::Empty;
    switch (cell.state) {
        case RankState::Ranked:
            return CellState::Ranked;
        case RankState::NotFound:
            return CellState::NotFound;
        case RankState::Failed:
            break;
    }
    return CellState::Failed;
}

// Ranked cells by rank number first, then "无" and failed checks by theirs; cells never checked
// (the keyword not queried yet, or not for this site) have no place in that order and go after
// all of them.
constexpr int kNeverCheckedGroup = 2;

// The cell a row shows in a site column; a row without any result keeps no cells.
const SiteResult& CellOf(const RankRow& row, std::size_t cell) {
    // One shared empty result stands in for every cell a row does not keep, so reading a cell-less
    // row allocates nothing.
    static const SiteResult kNeverChecked;
    return cell < row.cells.size() ? row.cells[cell] : kNeverChecked;
}

// A row's cells are one per site column, or none while it has no result to show: most rows of a
// large list have none, and per-row cells would be most of its memory.
void FitCells(RankRow& row, std::size_t siteColumns) {
    // A row without cells or standings stays without, so refitting never allocates for it; a row
    // with cells gains empty trailing cells or loses trailing ones.
    if (!row.cells.empty()) row.cells.resize(siteColumns);
    if (!row.standings.empty()) row.standings.resize(siteColumns);
}

// Example: ranked at 3 gives {0,3}; "无" or failed with rankNum 7 gives {1,7}; an empty text gives
// {2,0}, whatever the state.
std::pair<int, int> SiteSortKey(const SiteResult& cell) {
    if (cell.rankText.empty()) return {kNeverCheckedGroup, 0};
    return {cell.state == RankState::Ranked ? 0 : 1, cell.rankNum};
}

}  // namespace

// Only failed and querying cells get a colour; the others return a default QColor, which is
// invalid.
QColor CellStateColor(CellState state) {
    switch (state) {
        case CellState::Failed:
            return kFailedCheckColor;
        case CellState::Querying:
            return kQueryingColor;
        case CellState::Empty:
        case CellState::Ranked:
        case CellState::NotFound:
            break;
    }
    return {};
}

RankingListModel::RankingListModel(std::vector<RankTextColumn> textColumns)
    : m_textColumns(std::move(textColumns)) {}

// Every row is refitted at once, so cells always match the column count.
void RankingListModel::setSiteColumns(std::vector<std::string> urls) {
    m_siteColumns = std::move(urls);
    for (RankRow& row : m_rows) FitCells(row, m_siteColumns.size());
}

// Linear search over the shown columns; a site not shown gives -1.
int RankingListModel::siteCellIndex(const std::string& url) const {
    const auto found = std::find(m_siteColumns.begin(), m_siteColumns.end(), url);
    return found == m_siteColumns.end() ? -1 : static_cast<int>(found - m_siteColumns.begin());
}

std::optional<int> RankingListModel::rowOfId(int keywordId) const {
    const auto found = m_idToRow.find(keywordId);
    if (found == m_idToRow.end()) return std::nullopt;
    return found->second;
}

// Rows outside the list are skipped, so the result can be shorter than `rows`.
std::vector<int> RankingListModel::idsOf(const std::vector<int>& rows) const {
    std::vector<int> ids;
    ids.reserve(rows.size());
    for (int row : rows)
        if (row >= 0 && row < rowCount()) ids.push_back(m_rows[static_cast<std::size_t>(row)].id);
    return ids;
}

// A cell counts when it has either a rank text or a site address, even without a query time.
bool RowShowsResults(const std::string& time, const std::vector<SiteResult>& sites) {
    return !time.empty() || std::any_of(sites.begin(), sites.end(), [](const SiteResult& cell) {
        return !cell.rankText.empty() || !cell.url.empty();
    });
}

// With duplicate keyword ids, the later row wins in the map.
void PrepareLoadedRows(LoadedRows& loaded, std::size_t siteColumns) {
    for (RankRow& row : loaded.rows) FitCells(row, siteColumns);
    loaded.idToRow.clear();
    loaded.idToRow.reserve(loaded.rows.size());
    for (std::size_t row = 0; row < loaded.rows.size(); ++row)
        loaded.idToRow[loaded.rows[row].id] = static_cast<int>(row);
    loaded.preparedColumns = siteColumns;
}

// An unprepared LoadedRows has no preparedColumns, which never equals the column count, so it is
// always prepared here.
LoadedRows RankingListModel::install(LoadedRows loaded) {
    // Columns changed while the rows were read: they are fitted here.
    if (loaded.preparedColumns != m_siteColumns.size())
        PrepareLoadedRows(loaded, m_siteColumns.size());
    LoadedRows replaced;
    // The old rows, texts and map go back to the caller, so freeing a large list happens outside
    // this call.
    replaced.rows = std::exchange(m_rows, std::move(loaded.rows));
    replaced.texts = std::exchange(m_standingTexts, std::move(loaded.texts));
    replaced.idToRow = std::exchange(m_idToRow, std::move(loaded.idToRow));
    // A reason stays with a row that still shows a failed check, and with nothing else.
    std::erase_if(m_failureReasons, [this](const auto& entry) {
        // Reasons of keywords no longer listed are dropped as well.
        const auto row = rowOfId(entry.first);
        return !row || !showsFailedCheck(m_rows[static_cast<std::size_t>(*row)]);
    });
    return replaced;
}

// Each index in `rows` must be a valid row; they are indexed without a check.
void RankingListModel::beginRun(const std::vector<int>& rows, bool clearAll) {
    const auto clear = [](RankRow& row) {
        row.time.clear();
        row.cells = {};
        row.standings = {};
    };
    for (int index : rows) {
        // Clearing cells and standings to empty vectors also releases their memory.
        RankRow& row = m_rows[static_cast<std::size_t>(index)];
        row.querying = true;
        if (!clearAll) {
            clear(row);
            m_failureReasons.erase(row.id);
        }
    }
    // With clearAll, rows outside the run lose their results too, though only the run's rows show
    // querying.
    if (clearAll) {
        for (RankRow& row : m_rows) clear(row);
        m_failureReasons.clear();
    }
}

// Sites whose address is not a shown column are skipped; a row gets cells only when at least one
// site matches.
std::optional<int> RankingListModel::applyResult(const STRUCT_WORD& item, const std::string& time) {
    const auto index = rowOfId(item.id);
    if (!index) return std::nullopt;
    RankRow& row = m_rows[static_cast<std::size_t>(*index)];
    for (const STRUCT_SITE& site : item.sites) {
        const int column = siteCellIndex(site.url);
        if (column < 0) continue;
        if (row.cells.empty()) row.cells.resize(m_siteColumns.size());
        SiteResult& cell = row.cells[static_cast<std::size_t>(column)];
        cell.url = site.url;
        cell.rankNum = site.rankNum;
        if (!site.rankText.empty()) {
            // Over-long rank texts are cut to kRankTextMaxBytes by Utf8Prefix.
            cell.rankText = Utf8Prefix(site.rankText, kRankTextMaxBytes);
            cell.state = RankState::Ranked;
        } else {
            cell.rankText = site.resultText();
            cell.state = site.failed ? RankState::Failed : RankState::NotFound;
        }
        // Only a row that has standings gets a move; otherwise the cell keeps its old move value.
        if (static_cast<std::size_t>(column) < row.standings.size()) {
            CellStanding& standing = row.standings[static_cast<std::size_t>(column)];
            standing.move = CompareNewResult(standing, cell, item.pagesRead, m_standingTexts);
        }
    }
    // The time is set and querying ends even when no site matched a column.
    row.time = time;
    row.querying = false;
    // A successful check erases any earlier reason, so tooltips never show a stale failure.
    if (item.checkFailed())
        m_failureReasons[item.id] = CheckFailureReason(item.failure, item.failureDetail);
    else
        m_failureReasons.erase(item.id);
    return index;
}

// Rows whose result never came also stop querying; beginRun already cleared their cells, so they
// show empty.
void RankingListModel::endRun() {
    for (RankRow& row : m_rows) row.querying = false;
}

bool RankingListModel::sortBy(int column, bool ascending) {
    const int first = firstSiteColumn();
    // Column 0 is the row number and is never sorted; columns past the last site are unknown.
    if (column <= 0 || column >= first + static_cast<int>(m_siteColumns.size())) return false;
    // The rows are large; their order is worked out on indices and applied in one pass.
    std::vector<int> order(m_rows.size());
    std::iota(order.begin(), order.end(), 0);
    if (column < first) {
        const auto field = m_textColumns[static_cast<std::size_t>(column - 1)].field;
        // std::string compares as unsigned bytes, the order the list has always used.
        std::stable_sort(order.begin(), order.end(), [this, field, ascending](int a, int b) {
            const std::string& left = m_rows[static_cast<std::size_t>(a)].*field;
            const std::string& right = m_rows[static_cast<std::size_t>(b)].*field;
            return ascending ? left < right : right < left;
        });
    } else {
        const auto cell = static_cast<std::size_t>(column - first);
        // Each entry pairs a cell's sort key with its row index.
        std::vector<std::pair<std::pair<int, int>, int>> keyed(m_rows.size());
        for (std::size_t row = 0; row < m_rows.size(); ++row)
            keyed[row] = {SiteSortKey(CellOf(m_rows[row], cell)), static_cast<int>(row)};
        // Rows never checked for the site stay last, in their order, whichever the direction.
        const auto checkedEnd =
            std::stable_partition(keyed.begin(), keyed.end(), [](const auto& entry) {
                return entry.first.first != kNeverCheckedGroup;
            });
        // Example ascending: ranks 3 and 1 and a "无" at 0 sort as 1, 3, "无"; descending gives "无",
        // 3, 1, and never-checked rows stay last in both.
        std::stable_sort(keyed.begin(), checkedEnd, [ascending](const auto& a, const auto& b) {
            return ascending ? a.first < b.first : b.first < a.first;
        });
        for (std::size_t row = 0; row < keyed.size(); ++row) order[row] = keyed[row].second;
    }
    std::vector<RankRow> sorted;
    sorted.reserve(m_rows.size());
    // Moved-from rows are left behind in the old vector, which is replaced whole.
    for (int index : order) sorted.push_back(std::move(m_rows[static_cast<std::size_t>(index)]));
    m_rows = std::move(sorted);
    // Row indices changed, so the id map must be rebuilt before rowOfId or applyResult is used
    // again.
    rebuildIdMap();
    return true;
}

std::optional<std::size_t> RankingListModel::siteCell(int row, int column) const {
    // Number and text columns, and rows outside the list, have no site cell.
    if (row < 0 || row >= rowCount() || column < firstSiteColumn()) return std::nullopt;
    const auto cell = static_cast<std::size_t>(column - firstSiteColumn());
    if (cell >= m_siteColumns.size()) return std::nullopt;
    return cell;
}

QString RankingListModel::failureTip(const RankRow& row) const {
    const auto reason = m_failureReasons.find(row.id);
    if (reason == m_failureReasons.end()) return {};
    // The reason follows the kFailedCheckReasonTip prefix.
    return Q(kFailedCheckReasonTip) + Q(reason->second);
}

bool RankingListModel::showsFailedCheck(const RankRow& row) {
    // A failed state with empty text is not shown as failed, matching StateOf.
    return std::any_of(row.cells.begin(), row.cells.end(), [](const SiteResult& cell) {
        return !cell.rankText.empty() && cell.state == RankState::Failed;
    });
}

CellState RankingListModel::cellState(int row, int column) const {
    const auto cell = siteCell(row, column);
    if (!cell) return CellState::Empty;
    const RankRow& data = m_rows[static_cast<std::size_t>(row)];
    return StateOf(data, CellOf(data, *cell));
}

QString RankingListModel::cellText(int row, int column) const {
    if (row < 0 || row >= rowCount()) return {};
    const RankRow& data = m_rows[static_cast<std::size_t>(row)];
    // The number column shows the 1-based position, so it renumbers after every sort.
    if (column == 0) return QString::number(row + 1);
    const int first = firstSiteColumn();
    if (column < first) return Q(data.*(m_textColumns[static_cast<std::size_t>(column - 1)].field));
    const auto cell = siteCell(row, column);
    if (!cell) return {};
    // A querying row shows kQueryingText in all of its site cells, whatever they hold.
    if (data.querying) return Q(kQueryingText);
    return Q(CellOf(data, *cell).rankText);
}

int RankingListModel::cellMove(int row, int column) const {
    const auto cell = siteCell(row, column);
    if (!cell) return 0;
    const RankRow& data = m_rows[static_cast<std::size_t>(row)];
    // No move while querying or when the keyword has no standings, so no mark is drawn.
    if (data.querying || *cell >= data.standings.size()) return 0;
    return MarkOf(data.standings[*cell].move);
}

QString RankingListModel::cellToolTip(int row, int column) const {
    const auto cell = siteCell(row, column);
    if (!cell) return {};
    const RankRow& data = m_rows[static_cast<std::size_t>(row)];
    // A tip belongs to a shown result: an empty cell has nothing to compare.
    const SiteResult& shown = CellOf(data, *cell);
    if (data.querying || shown.rankText.empty()) return {};
    QString tip;
    // The failure reason comes first, and a newline is added only when both parts have text.
    if (shown.state == RankState::Failed) tip = failureTip(data);
    if (*cell < data.standings.size()) {
        const QString standing = StandingTip(data.standings[*cell], m_standingTexts);
        if (!tip.isEmpty() && !standing.isEmpty()) tip += QLatin1Char('\n');
        tip += standing;
    }
    return tip;
}

QColor RankingListModel::cellColor(int row, int column) const {
    return CellStateColor(cellState(row, column));
}

QVariant RankingListModel::cellSortKey(int row, int column) const {
    const auto cell = siteCell(row, column);
    // Non-site columns sort by their display text.
    if (!cell) return cellText(row, column);
    const auto [group, rankNum] = SiteSortKey(CellOf(m_rows[static_cast<std::size_t>(row)], *cell));
    // Room for any rank number below the group's step.
    return (static_cast<qlonglong>(group) << 32) + rankNum;
}

// Maps each row's keyword id to its current index; with duplicate ids, the later row wins.
void RankingListModel::rebuildIdMap() {
    m_idToRow.clear();
    m_idToRow.reserve(m_rows.size());
    for (std::size_t row = 0; row < m_rows.size(); ++row)
        m_idToRow[m_rows[row].id] = static_cast<int>(row);
}

}  // namespace velquist::ui
