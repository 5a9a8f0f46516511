/*
 * Holds the data behind a report list. CReportColorRules maps texts and columns to colours under
 * two mutexes. CReportTickState keeps per-row ticks, icon indices and locked rows under one mutex.
 * CReportModel exposes these, along with the column definitions and the cell texts from a
 * CReportRowSource, as a flat Qt table. setRows resets ticks and icons, while locked rows and
 * colour rules survive it. Methods ending in Locked expect m_mutex to be held already by their
 * caller.
 */
#include "ui/common/report_model.h"

#include <algorithm>

namespace velquist::ui {

void CReportColorRules::addRule(const QString& text, const QColor& color, bool exact) {
    std::lock_guard lock(m_ruleMutex);
    // A second rule for the same text replaces the first, including its exact flag.
    m_rules[text] = STRUCT_COLOR_MATCH{color, exact};
}

void CReportColorRules::setColumnColor(int column, const QColor& color) {
    std::lock_guard lock(m_columnMutex);
    m_columnColors[column] = color;
}

// Each map is cleared under its own mutex, one after the other, so no call here holds both locks
// at once.
void CReportColorRules::clear() {
    {
        std::lock_guard lock(m_ruleMutex);
        m_rules.clear();
    }
    std::lock_guard lock(m_columnMutex);
    m_columnColors.clear();
}

// Order of precedence: an exact rule equal to the whole text, then the first substring rule
// contained in the text in the map's iteration order, then the column colour. An invalid QColor
// means nothing applies. Example: a substring rule "up" in red and blue for the column give red
// for "moved up" and blue for "flat".
QColor CReportColorRules::colorFor(int column, const QString& text) const {
    QColor color;
    {
        // The column colour is copied out so the column lock is released before the rule lock is
        // taken.
        std::lock_guard lock(m_columnMutex);
        const auto found = m_columnColors.find(column);
        if (found != m_columnColors.end()) color = found->second;
    }
    std::lock_guard lock(m_ruleMutex);
    const auto exact = m_rules.find(text);
    if (exact != m_rules.end() && exact->second.exact) return exact->second.color;
    for (const auto& [ruleText, rule] : m_rules) {
        if (!rule.exact && text.contains(ruleText)) return rule.color;
    }
    return color;
}

void CReportTickState::reset(int rowCount) {
    std::lock_guard lock(m_mutex);
    // Negative counts become zero. Ticks and icon indices restart at zero, while the locked set is
    // kept.
    const auto count = static_cast<std::size_t>(std::max(rowCount, 0));
    m_ticked.assign(count, 0);
    m_icons.assign(count, 0);
    m_tickedCount = 0;
}

int CReportTickState::rowCount() const {
    std::lock_guard lock(m_mutex);
    return static_cast<int>(m_ticked.size());
}

int CReportTickState::tickedCount() const {
    std::lock_guard lock(m_mutex);
    return m_tickedCount;
}

bool CReportTickState::isTicked(int row) const {
    std::lock_guard lock(m_mutex);
    // Rows out of range read as unticked.
    return validLocked(row) && m_ticked[static_cast<std::size_t>(row)] != 0;
}

bool CReportTickState::allTicked() const {
    std::lock_guard lock(m_mutex);
    // Locked rows can never be ticked, so they do not keep the header box clear.
    const int rows = static_cast<int>(m_ticked.size());
    // lower_bound(rows) stops before locked numbers at or past the row count, and the predicate
    // drops negative ones, so only locked rows that exist are subtracted. Example: 5 rows, locked
    // {1, 7} and 4 ticked give 4 == 5 - 1, which is true; with nothing ticked the result is false.
    const auto lockedInRange = std::count_if(m_locked.begin(), m_locked.lower_bound(rows),
                                             [](int row) { return row >= 0; });
    return m_tickedCount > 0 && m_tickedCount == rows - static_cast<int>(lockedInRange);
}

void CReportTickState::setLocked(int row, bool locked) {
    std::lock_guard lock(m_mutex);
    if (locked) {
        // The row may be past the current count; the lock then takes effect once a later reset
        // makes the row exist.
        m_locked.insert(row);
        setTickedLocked(row, false);
    } else {
        m_locked.erase(row);
    }
}

bool CReportTickState::isLocked(int row) const {
    std::lock_guard lock(m_mutex);
    return m_locked.count(row) != 0;
}

void CReportTickState::clearLocked() {
    std::lock_guard lock(m_mutex);
    m_locked.clear();
}

// The caller holds m_mutex. A request to tick a locked row becomes an untick. The result is true
// only when the cell changed, and m_tickedCount moves by one with it.
bool CReportTickState::setTickedLocked(int row, bool ticked) {
    if (!validLocked(row)) return false;
    if (ticked && m_locked.count(row) != 0) ticked = false;
    auto& cell = m_ticked[static_cast<std::size_t>(row)];
    if ((cell != 0) == ticked) return false;
    cell = ticked ? 1 : 0;
    m_tickedCount += ticked ? 1 : -1;
    return true;
}

bool CReportTickState::setTicked(int row, bool ticked) {
    std::lock_guard lock(m_mutex);
    return setTickedLocked(row, ticked);
}

bool CReportTickState::toggle(int row) {
    std::lock_guard lock(m_mutex);
    if (!validLocked(row)) return false;
    // Toggling a locked, unticked row asks for a tick, which setTickedLocked refuses, so nothing
    // changes.
    return setTickedLocked(row, m_ticked[static_cast<std::size_t>(row)] == 0);
}

bool CReportTickState::tickAll() {
    std::lock_guard lock(m_mutex);
    bool changed = false;
    for (int row = 0; row < static_cast<int>(m_ticked.size()); ++row)
        changed = setTickedLocked(row, true) || changed;
    return changed;
}

bool CReportTickState::untickAll() {
    std::lock_guard lock(m_mutex);
    // Locked rows are never ticked, so everything can be cleared without per-row checks and the
    // count goes straight to zero.
    const bool changed = m_tickedCount != 0;
    std::fill(m_ticked.begin(), m_ticked.end(), 0);
    m_tickedCount = 0;
    return changed;
}

bool CReportTickState::tickOnlyRange(int first, int last) {
    std::lock_guard lock(m_mutex);
    // The bounds may come in either order and are clamped to existing rows. Every row is then set:
    // ticked inside the range and unticked outside it. Example: (5, 2) on 4 rows ticks rows 2 and
    // 3 only.
    if (first > last) std::swap(first, last);
    const int rows = static_cast<int>(m_ticked.size());
    first = std::max(first, 0);
    last = std::min(last, rows - 1);
    bool changed = false;
    for (int row = 0; row < rows; ++row)
        changed = setTickedLocked(row, row >= first && row <= last) || changed;
    return changed;
}

int CReportTickState::iconIndex(int row) const {
    std::lock_guard lock(m_mutex);
    // Rows out of range report icon 0, and setIconIndex drops writes to them.
    return validLocked(row) ? m_icons[static_cast<std::size_t>(row)] : 0;
}

void CReportTickState::setIconIndex(int row, int index) {
    std::lock_guard lock(m_mutex);
    if (validLocked(row)) m_icons[static_cast<std::size_t>(row)] = index;
}

std::vector<int> CReportTickState::collectTicked() const {
    std::lock_guard lock(m_mutex);
    std::vector<int> rows;
    // The kept count sizes the reserve exactly; the rows come out in ascending order.
    rows.reserve(static_cast<std::size_t>(m_tickedCount));
    for (std::size_t row = 0; row < m_ticked.size(); ++row)
        if (m_ticked[row] != 0) rows.push_back(static_cast<int>(row));
    return rows;
}

CReportModel::CReportModel(QObject* parent) : QAbstractTableModel(parent) {
    // Cell text uses 15-pixel Arial, and link columns use the same font underlined.
    m_font = QFont(QStringLiteral("Arial"));
    m_font.setPixelSize(15);
    m_font.setWeight(QFont::Normal);
    m_linkFont = m_font;
    m_linkFont.setUnderline(true);
}

void CReportModel::setSource(const CReportRowSource* source) {
    // Every existing cell is marked changed so views repaint from the new source. The pointer is
    // read on every paint, so it must stay valid while set; with null, texts are empty and moves
    // are zero.
    m_source = source;
    refreshAll();
}

void CReportModel::resetReport() {
    // The reset brackets tell views to drop all rows and columns; colour rules and locked rows are
    // not touched.
    beginResetModel();
    m_columns.clear();
    m_rowCount = 0;
    m_ticks.reset(0);
    m_visitedLinks.clear();
    endResetModel();
}

int CReportModel::addColumn(const ReportColumn& column) {
    const int index = static_cast<int>(m_columns.size());
    // The insertion is announced before the push so views add exactly one section, at the new
    // index.
    beginInsertColumns(QModelIndex(), index, index);
    m_columns.push_back(column);
    endInsertColumns();
    return index;
}

void CReportModel::setRows(int rowCount) {
    beginResetModel();
    // Negative counts become zero. Ticks, icons and visited links are cleared, because the old row
    // numbers no longer name the same rows.
    m_rowCount = std::max(rowCount, 0);
    m_ticks.reset(m_rowCount);
    m_visitedLinks.clear();
    endResetModel();
}

void CReportModel::markLinkVisited(int row, int column) {
    // insert reports whether the cell was new, so only the first visit repaints the row.
    if (m_visitedLinks.insert({row, column}).second) refreshRows(row, row);
}

void CReportModel::refreshRows(int first, int last) {
    // With no rows or no columns there is no valid index to report. Otherwise both ends are
    // clamped, so refreshAll on 10 rows signals rows 0..9 across every column.
    if (m_rowCount == 0 || m_columns.empty()) return;
    first = std::clamp(first, 0, m_rowCount - 1);
    last = std::clamp(last, 0, m_rowCount - 1);
    emit dataChanged(index(first, 0), index(last, reportColumnCount() - 1));
}

void CReportModel::refreshAll() { refreshRows(0, m_rowCount - 1); }

int CReportModel::rowCount(const QModelIndex& parent) const {
    // A valid parent gets no children, which keeps the model a flat table.
    return parent.isValid() ? 0 : m_rowCount;
}

int CReportModel::columnCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : reportColumnCount();
}

QString CReportModel::textAt(int row, int column) const {
    return m_source ? m_source->cellText(row, column) : QString();
}

int CReportModel::moveAt(int row, int column) const {
    return m_source ? m_source->cellMove(row, column) : 0;
}

QColor CReportModel::textColorAt(int row, int column, const QString& text) const {
    // Link cells use only the two link colours; source colours and text rules never apply to them.
    if (m_columns[static_cast<std::size_t>(column)].kind == ReportColumnKind::Link)
        return m_visitedLinks.count({row, column}) ? visitedLinkColor() : linkColor();
    // The row source's own colour (from the cell's state) goes before the list's text rules.
    QColor color = m_source ? m_source->cellColor(row, column) : QColor();
    if (!color.isValid()) color = m_colors.colorFor(column, text);
    // Falls back to black when neither the source nor the rules give a valid colour.
    return color.isValid() ? color : QColor(Qt::black);
}

const QFont& CReportModel::fontFor(int column) const {
    return m_columns[static_cast<std::size_t>(column)].kind == ReportColumnKind::Link ? m_linkFont
                                                                                      : m_font;
}

QVariant CReportModel::data(const QModelIndex& index, int role) const {
    // Indices outside the table return an empty QVariant for every role.
    if (!index.isValid() || index.row() >= m_rowCount || index.column() >= reportColumnCount())
        return {};
    const int row = index.row();
    const int column = index.column();
    const ReportColumnKind kind = m_columns[static_cast<std::size_t>(column)].kind;
    switch (role) {
        case Qt::DisplayRole:
            return textAt(row, column);
        case Qt::ForegroundRole:
            return textColorAt(row, column, textAt(row, column));
        case Qt::BackgroundRole:
            return m_ticks.isTicked(row) ? tickedBackground() : QColor(Qt::white);
        case Qt::FontRole:
            return fontFor(column);
        case Qt::CheckStateRole:
            // Only Check columns answer CheckStateRole; other columns give no value.
            if (kind != ReportColumnKind::Check) return {};
            return m_ticks.isTicked(row) ? Qt::Checked : Qt::Unchecked;
        case TickedRole:
            return m_ticks.isTicked(row);
        case IconIndexRole:
            return m_ticks.iconIndex(row);
        case ColumnKindRole:
            return static_cast<int>(kind);
        case LinkVisitedRole:
            return m_visitedLinks.count({row, column}) != 0;
        case MoveRole:
            return moveAt(row, column);
        case SortRole:
            return m_source ? m_source->cellSortKey(row, column) : QVariant();
        case Qt::ToolTipRole: {
            // An empty tooltip becomes an empty QVariant, so no tip is shown.
            const QString tip = m_source ? m_source->cellToolTip(row, column) : QString();
            return tip.isEmpty() ? QVariant() : QVariant(tip);
        }
        default:
            return {};
    }
}

QVariant CReportModel::headerData(int section, Qt::Orientation orientation, int role) const {
    if (orientation != Qt::Horizontal || section < 0 || section >= reportColumnCount()) return {};
    // Only the column's header text is offered; other roles and vertical headers give nothing.
    if (role == Qt::DisplayRole) return m_columns[static_cast<std::size_t>(section)].header;
    return {};
}

Qt::ItemFlags CReportModel::flags(const QModelIndex& index) const {
    // Ticks replace the view's own selection; nothing is editable.
    return index.isValid() ? Qt::ItemIsEnabled : Qt::NoItemFlags;
}

}  // namespace velquist::ui
