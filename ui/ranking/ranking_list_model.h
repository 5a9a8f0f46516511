#pragma once

// The rows of a ranking list and what each of its cells shows: the model owns the keywords, each
// site cell's state (ranked, not found, failed, or the row is being queried) with its rank number
// and change, and serves the list a display text, a sort key, a colour and a tooltip per cell.

#include <QColor>
#include <QString>
#include <QVariant>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "records/rank_types.h"
#include "records/record_types.h"
#include "ui/common/report_model.h"
#include "ui/ranking/rank_change_marks.h"
#include "ui/ranking/ranking_texts.h"

namespace velquist::ui {

// What a site cell shows, apart from its text.
enum class CellState : std::uint8_t { Empty, Ranked, NotFound, Failed, Querying };

// The colour a cell's text is drawn in; invalid for the list's own black.
QColor CellStateColor(CellState state);

// One keyword as its list shows it. `cells` has one entry per site column, in column order, or
// none while the row shows no result (most rows of a large list, which then cost no cells).
struct RankRow {
    int id = 0;
    std::string keyword;
    std::string unit;  // paid keywords only
    std::string plan;
    std::string time;  // last query, empty when never queried
    bool querying = false;
    std::vector<SiteResult> cells;
    // What each cell is compared with, like `cells`; empty for a keyword without history.
    std::vector<CellStanding> standings;
};

// Rows as a page installs them: with their standings, whose texts are in `texts`.
struct LoadedRows {
    std::vector<RankRow> rows;
    RankTextPool texts;
    // Set by PrepareLoadedRows: the rows' cells fit this many site columns, and `idToRow` maps
    // each keyword id to its row.
    std::optional<std::size_t> preparedColumns;
    std::unordered_map<int, int> idToRow;
};

// Whether a row read with `time` and `sites` keeps its cells: a queried row, or one with a result.
bool RowShowsResults(const std::string& time, const std::vector<SiteResult>& sites);

// Fits every row's cells to `siteColumns` columns and maps the keyword ids to their rows: the
// work of an install that grows with the rows, done where the rows were read, off the window's
// thread.
void PrepareLoadedRows(LoadedRows& loaded, std::size_t siteColumns);

// A text column of the list before the site columns: its header, width and the row field.
struct RankTextColumn {
    QString header;
    int width;
    std::string RankRow::*field;
};

class RankingListModel final : public CReportRowSource {
  public:
    explicit RankingListModel(std::vector<RankTextColumn> textColumns);

    const std::vector<RankTextColumn>& textColumns() const { return m_textColumns; }
    int firstSiteColumn() const { return 1 + static_cast<int>(m_textColumns.size()); }
    const std::vector<std::string>& siteColumns() const { return m_siteColumns; }
    // The site columns now shown, in column order; rows keep their cells by position.
    void setSiteColumns(std::vector<std::string> urls);
    // The cell index of a site column by address, or -1.
    int siteCellIndex(const std::string& url) const;

    const std::vector<RankRow>& rows() const { return m_rows; }
    const RankRow& row(int index) const { return m_rows[static_cast<std::size_t>(index)]; }
    int rowCount() const { return static_cast<int>(m_rows.size()); }
    std::optional<int> rowOfId(int keywordId) const;
    std::vector<int> idsOf(const std::vector<int>& rows) const;
    RankTextPool& standingTexts() { return m_standingTexts; }

    // Takes the rows in (prepared for the columns shown, or prepared here); the rows they
    // replace are given back, for the caller to free.
    LoadedRows install(LoadedRows loaded);

    // A run starts over `rows`: they show "正在查询...". A run that clears its kind's stored
    // results (`clearAll`) clears every shown one with them; one that keeps them (a re-check of
    // the unfinished keywords) clears only its own rows'.
    void beginRun(const std::vector<int>& rows, bool clearAll = true);
    // What each of `rows`' next results will be compared with is set by `attach`.
    std::vector<CellStanding>& standingsOf(int row) { return m_rows[std::size_t(row)].standings; }
    std::vector<SiteResult>& cellsOf(int row) { return m_rows[std::size_t(row)].cells; }
    // A keyword of the run has its results: the row it is in, or nullopt when it is not listed.
    // Why a failed check failed is kept for its cells' tooltips.
    std::optional<int> applyResult(const STRUCT_WORD& item, const std::string& time);
    void endRun();

    // Reorders the rows by a column; the first column and unknown columns leave them as they are.
    // Returns whether the rows moved.
    bool sortBy(int column, bool ascending);

    // CReportRowSource
    QString cellText(int row, int column) const override;
    int cellMove(int row, int column) const override;
    QString cellToolTip(int row, int column) const override;
    QColor cellColor(int row, int column) const override;
    QVariant cellSortKey(int row, int column) const override;

    // How a site cell stands; Empty for a column that is not a site column.
    CellState cellState(int row, int column) const;

  private:
    std::optional<std::size_t> siteCell(int row, int column) const;
    // The tooltip part of a failed cell: why its check failed, when this page's run said so.
    QString failureTip(const RankRow& row) const;
    static bool showsFailedCheck(const RankRow& row);
    void rebuildIdMap();

    std::vector<RankTextColumn> m_textColumns;
    std::vector<std::string> m_siteColumns;
    std::vector<RankRow> m_rows;
    RankTextPool m_standingTexts;  // the texts of the rows' standings
    std::unordered_map<int, int> m_idToRow;
    // Why the failed checks of this page's runs failed, by keyword id; kept over reloads while
    // the row still shows a failed check. Results read from the database carry no reason.
    std::unordered_map<int, std::string> m_failureReasons;
};

}  // namespace velquist::ui
