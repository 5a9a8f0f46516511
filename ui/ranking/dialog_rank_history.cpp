/*
 * Builds the rank-history dialog for one keyword: a line chart of each enabled site's checks over
 * time, above a table of the same checks. The constructor derives one RankAxisScale from all the
 * series. That scale maps each check to a place on the reversed rank axis and names the places.
 * buildChart and buildTable each walk the sites in list order and look up each site's series by
 * URL. TimeTicks fits the time axis to the earliest and latest check of any state. The caller's
 * vectors are read only while the dialog is being constructed.
 */
#include "ui/ranking/dialog_rank_history.h"

#include <QCategoryAxis>
#include <QChart>
#include <QChartView>
#include <QDateTime>
#include <QFontMetrics>
#include <QHeaderView>
#include <QLegend>
#include <QLegendMarker>
#include <QLineSeries>
#include <QTableWidget>
#include <algorithm>
#include <array>
#include <map>
#include <set>

#include "ui/common/qt_text.h"
#include "ui/ranking/ranking_texts.h"
#include "ui/skin/skin.h"
#include "ui/skin/ybutton.h"

namespace velquist::ui {

namespace {

// Natural ranks are grouped into result pages of this many places, for the axis bottom and its
// labels.
constexpr int kResultsPerPage = 10;
constexpr int kMargin = 12;
// The chart sits below the caption bar. The table starts kTableGap pixels under the chart, which
// is 394 px with these values.
constexpr int kChartTop = 36;
constexpr int kChartHeight = 350;
constexpr int kTableGap = 8;

// Paid rank numbers above kRightColumnOffset stand for right-column slots; numbers at or below it
// stand for left-column slots.
bool IsRightSlot(const HistoryPoint& point) { return point.rankNum > kRightColumnOffset; }

// Linear search by URL. A site without a series yields nullptr, and with repeated URLs the first
// match wins.
const SiteSeries* SeriesOf(const std::vector<SiteSeries>& series, const std::string& url) {
    const auto found = std::find_if(series.begin(), series.end(),
                                    [&url](const SiteSeries& s) { return s.url == url; });
    return found == series.end() ? nullptr : &*found;
}

// History times are seconds since 1970; the chart plots milliseconds.
qint64 Msecs(std::int64_t time) { return time * 1000; }

}  // namespace

// Natural keywords show the keyword alone. Paid ones follow it with the plan and unit in brackets,
// as "%1 [%2 / %3]".
QString KeywordTitle(const HistoryKey& key) {
    if (key.kind == RankKind::Natural) return Q(key.keyword);
    return QStringLiteral("%1 [%2 / %3]").arg(Q(key.keyword), Q(key.plan), Q(key.unit));
}

// Clock steps are tried smallest first, and the first one that covers the padded span in seven
// intervals or fewer is taken, so the ticks are as dense as that limit allows. Only when a
// twelve-hour step is still too coarse does the axis switch to whole days.
std::vector<std::pair<qint64, QString>> TimeTicks(std::int64_t first, std::int64_t last) {
    constexpr std::int64_t kMostIntervals = 7;
    // A lone check still gets a minute around it; otherwise a twentieth of the span each side.
    constexpr std::int64_t kLeastSpan = 60;
    // A reversed pair is treated as a single instant at first.
    last = std::max(first, last);
    const std::int64_t span = last - first;
    // Worked numbers: a span of 0 gives (60 + 1) / 2 = 30 s each side, and a span of 3600 gives
    // 180 s each side.
    const std::int64_t margin =
        span < kLeastSpan ? (kLeastSpan - span + 1) / 2 : std::max<std::int64_t>(span / 20, 1);
    const QDateTime from = QDateTime::fromSecsSinceEpoch(first - margin);
    const QDateTime to = QDateTime::fromSecsSinceEpoch(last + margin);

    std::vector<std::pair<qint64, QString>> ticks;
    // Steps within a day fall on round times of the local clock: each divides a day.
    static constexpr std::int64_t kClockSteps[] = {
        1, 2, 5, 10, 15, 30, 60, 120, 300, 600, 900, 1800, 3600, 7200, 10800, 14400, 21600, 43200};
    const QDateTime midnight(from.date(), QTime(0, 0));
    // These are offsets from the start date's local midnight. end can exceed a day when the padded
    // range crosses midnight.
    const std::int64_t start = midnight.secsTo(from);
    const std::int64_t end = midnight.secsTo(to);
    for (const std::int64_t step : kClockSteps) {
        // Rounding start down puts the first tick at or before the padded start, and rounding the
        // count up puts the last tick at or after the padded end. E.g. 09:57:00 to 11:03:00: step
        // 600 needs 8 intervals from 09:50 and is skipped. Step 900 needs ceil(4680 / 900) = 6
        // from 09:45, giving seven ticks from 09:45 to 11:15.
        const std::int64_t firstTick = start / step * step;
        const std::int64_t intervals =
            std::max<std::int64_t>((end - firstTick + step - 1) / step, 1);
        if (intervals > kMostIntervals) continue;
        // Labels carry the date too when the axis runs into another day.
        const bool dated = midnight.addSecs(firstTick + intervals * step).date() != from.date();
        const QString format = step < 60 ? QStringLiteral("HH:mm:ss")
                               : dated   ? QStringLiteral("MM-dd HH:mm")
                                         : QStringLiteral("HH:mm");
        // This makes intervals + 1 ticks, with both ends included.
        for (std::int64_t i = 0; i <= intervals; ++i) {
            const QDateTime tick = midnight.addSecs(firstTick + i * step);
            ticks.emplace_back(tick.toMSecsSinceEpoch(), tick.toString(format));
        }
        return ticks;
    }
    // Longer spans: local midnights, so each label names the day that starts there.
    static constexpr int kDaySteps[] = {1, 2, 3, 5, 7, 14, 30, 61, 91, 182, 365};
    // Counts the calendar days touched by the padded range, with both end dates included.
    const int days = static_cast<int>(from.date().daysTo(to.date())) + 1;
    // Fallback for when even a 365-day step needs more than seven intervals: the smallest whole
    // step that fits.
    int step = static_cast<int>((days + kMostIntervals - 1) / kMostIntervals);
    // Takes the smallest listed step that fits. E.g. for 10 days, step 1 needs 10 intervals and
    // step 2 needs 5, so step 2 is chosen and ticks fall on every other midnight.
    for (const int each : kDaySteps) {
        if ((days + each - 1) / each <= kMostIntervals) {
            step = each;
            break;
        }
    }
    const int intervals = (days + step - 1) / step;
    // The year is shown only when the padded range crosses into another year.
    const QString format = from.date().year() == to.date().year() ? QStringLiteral("MM-dd")
                                                                  : QStringLiteral("yyyy-MM-dd");
    for (int i = 0; i <= intervals; ++i) {
        // Ticks count from the start date's midnight, which is at or before the padded start. The
        // last tick lands at or after the midnight that follows the end date, so the whole last
        // day is inside the axis.
        const QDateTime tick(from.date().addDays(std::int64_t(i) * step), QTime(0, 0));
        ticks.emplace_back(tick.toMSecsSinceEpoch(), tick.toString(format));
    }
    return ticks;
}

// Only Ranked checks of every site are scanned, so failed checks and misses never stretch the
// axis. Natural keeps the deepest rank. Paid keeps the deepest left slot and, separately, the
// deepest right slot counted from the column offset.
RankAxisScale::RankAxisScale(RankKind kind, const std::vector<SiteSeries>& series) : m_kind(kind) {
    for (const SiteSeries& site : series)
        for (const HistoryPoint& point : site.points) {
            if (point.state != RankState::Ranked) continue;
            if (kind == RankKind::Natural)
                m_deepestRank = std::max(m_deepestRank, point.rankNum);
            else if (IsRightSlot(point))
                m_rightSlots = std::max(m_rightSlots, point.rankNum - kRightColumnOffset);
            else
                m_leftSlots = std::max(m_leftSlots, point.rankNum);
        }
}

// Right slots are stacked below the deepest left slot seen: with left slots up to 4, right slot 2
// (offset + 2) lands at 6. A rank of zero or less counts as no place.
std::optional<int> RankAxisScale::position(const HistoryPoint& point) const {
    if (point.state != RankState::Ranked || point.rankNum <= 0) return std::nullopt;
    if (m_kind == RankKind::Natural || !IsRightSlot(point)) return point.rankNum;
    return m_leftSlots + point.rankNum - kRightColumnOffset;
}

int RankAxisScale::bottom() const {
    // Paid shows one place per slot seen in either column, and at least one, so a chart without
    // ranks still has an axis.
    if (m_kind == RankKind::Paid) return std::max(1, m_leftSlots + m_rightSlots);
    // Whole result pages, at least the first one.
    const int pages = std::max(1, (m_deepestRank + kResultsPerPage - 1) / kResultsPerPage);
    // E.g. a deepest rank of 14 gives 2 pages and a bottom of 20; no rank at all gives 10.
    return pages * kResultsPerPage;
}

std::vector<std::pair<int, QString>> RankAxisScale::labels() const {
    std::vector<std::pair<int, QString>> labels;
    // Paid labels name every slot from 1 to the deepest in each column, at the places position()
    // gives them, including slots no check hit.
    if (m_kind == RankKind::Paid) {
        for (int slot = 1; slot <= m_leftSlots; ++slot)
            labels.emplace_back(slot, QStringLiteral("左%1").arg(slot));
        for (int slot = 1; slot <= m_rightSlots; ++slot)
            labels.emplace_back(m_leftSlots + slot, QStringLiteral("右%1").arg(slot));
        // With no paid rank seen, the single place 1 is named after the first left slot, which
        // matches a bottom() of 1.
        if (labels.empty()) labels.emplace_back(1, QStringLiteral("左1"));
        return labels;
    }
    // Every place on one page; beyond it the first place and the end of every page.
    const int last = bottom();
    // A bottom of 10 (deepest rank at most 10) labels each place from 1 to 10.
    if (last <= kResultsPerPage) {
        for (int rank = 1; rank <= last; ++rank) labels.emplace_back(rank, QString::number(rank));
        return labels;
    }
    // E.g. a bottom of 30 gives labels at 1, 10, 20 and 30.
    labels.emplace_back(1, QStringLiteral("1"));
    for (int rank = kResultsPerPage; rank <= last; rank += kResultsPerPage)
        labels.emplace_back(rank, QString::number(rank));
    return labels;
}

// Order matters here: buildTable creates m_table, but the table is only sized after the close
// button is placed. The table fills the space from under the chart down to 10 px above that
// button.
CDialogRankHistory::CDialogRankHistory(const HistoryKey& key, const std::vector<std::string>& sites,
                                       const std::vector<SiteSeries>& series, QWidget* parent)
    : CYUiEntity(parent) {
    setObjectName(QStringLiteral("rankHistoryDialog"));
    setFixedSize(kWidth, kHeight);
    setupSkin(Mode::Dialog);
    // The caption bar has room for one line; a long keyword ends in "…" instead of running
    // under the close button.
    const QString caption = QStringLiteral("排名历史 - %1").arg(KeywordTitle(key));
    // The 90 px left over are kept free of caption text; the width is measured in SkinFont(12).
    setCaptionText(QFontMetrics(SkinFont(12)).elidedText(caption, Qt::ElideRight, kWidth - 90));
    addCloseButton();

    // One scale serves both the lines and the rank axis, so points and labels agree.
    const RankAxisScale scale(key.kind, series);
    buildChart(sites, series, scale);
    buildTable(sites, series);

    CYButton* close = addTextButton(QStringLiteral("关闭"));
    close->setObjectName(QStringLiteral("closeButton"));
    close->move(kWidth - close->width() - 20, kHeight - close->height() - 12);
    // Closing the dialog rejects it.
    connect(close, &CYButton::clicked, this, &QDialog::reject);
    const int tableTop = kChartTop + kChartHeight + kTableGap;
    m_table->setGeometry(kMargin, tableTop, kWidth - 2 * kMargin, close->y() - 10 - tableTop);
}

QChart* CDialogRankHistory::chart() const { return m_chartView->chart(); }

// Returns every line series named with this URL, in the order buildChart added them. All pieces of
// a site share that name.
std::vector<QLineSeries*> CDialogRankHistory::siteLines(const QString& url) const {
    std::vector<QLineSeries*> lines;
    for (QAbstractSeries* series : chart()->series())
        if (series->name() == url)
            if (auto* line = qobject_cast<QLineSeries*>(series)) lines.push_back(line);
    return lines;
}

void CDialogRankHistory::buildChart(const std::vector<std::string>& sites,
                                    const std::vector<SiteSeries>& series,
                                    const RankAxisScale& scale) {
    auto* chart = new QChart();
    chart->setBackgroundRoundness(0);
    chart->setMargins(QMargins(4, 4, 8, 4));
    chart->legend()->setAlignment(Qt::AlignBottom);
    chart->legend()->setFont(SkinFont(12));

    // first and last track every check of every site, including failed and not-found ones, so the
    // time axis spans each row the table shows.
    std::int64_t first = 0;
    std::int64_t last = 0;
    bool anyCheck = false;
    std::vector<QLineSeries*> lines;
    for (std::size_t index = 0; index < sites.size(); ++index) {
        const QString name = Q(sites[index]);
        // Colours cycle through the eight palette entries by site position, so the ninth site
        // reuses the first site's colour.
        QPen pen(kChartLineColors[index % kChartLineColors.size()], 2);
        std::vector<QLineSeries*> pieces;
        QLineSeries* open = nullptr;
        if (const SiteSeries* site = SeriesOf(series, sites[index]))
            for (const HistoryPoint& point : site->points) {
                // The first check seeds both bounds; anyCheck is what tells that state apart from
                // a real time of 0.
                first = anyCheck ? std::min(first, point.time) : point.time;
                last = anyCheck ? std::max(last, point.time) : point.time;
                anyCheck = true;
                const auto y = scale.position(point);
                if (!y) {
                    open = nullptr;  // the line stops here and starts again at the next rank
                    continue;
                }
                // A ranked check at the start or after a gap opens a new piece, and later ranked
                // checks extend it.
                if (!open) pieces.push_back(open = new QLineSeries());
                // x is the check time in milliseconds; y is the scale's place.
                open->append(static_cast<qreal>(Msecs(point.time)), *y);
            }
        if (pieces.empty()) pieces.push_back(new QLineSeries());
        for (QLineSeries* piece : pieces) {
            piece->setName(name);
            piece->setPen(pen);
            piece->setColor(pen.color());
            // A rank between two gaps is a single point, which a line alone would not show.
            piece->setPointsVisible(true);
            piece->setMarkerSize(6);
            chart->addSeries(piece);
            lines.push_back(piece);
        }
        // One legend entry per site, not per piece.
        for (std::size_t piece = 1; piece < pieces.size(); ++piece)
            for (QLegendMarker* marker : chart->legend()->markers(pieces[piece]))
                marker->setVisible(false);
    }

    // With no checks at all, the time axis is centred on the current time and spans a minute.
    if (!anyCheck) first = last = QDateTime::currentSecsSinceEpoch();
    // A category axis puts its labels on exactly the tick times TimeTicks chose.
    auto* timeAxis = new QCategoryAxis();
    timeAxis->setTitleText(QStringLiteral("查询时间"));
    timeAxis->setTitleFont(SkinFont(12));
    timeAxis->setLabelsFont(SkinFont(11));
    timeAxis->setLabelsPosition(QCategoryAxis::AxisLabelsPositionOnValue);
    const auto ticks = TimeTicks(first, last);
    // The first tick is the start of the axis; a category needs a start below its end.
    timeAxis->setStartValue(static_cast<qreal>(ticks.front().first) - 1);
    for (const auto& [msecs, label] : ticks) timeAxis->append(label, static_cast<qreal>(msecs));
    // The visible range runs from the first tick to the last, and these ticks already include the
    // margin TimeTicks added.
    timeAxis->setRange(static_cast<qreal>(ticks.front().first),
                       static_cast<qreal>(ticks.back().first));
    // The last time label is centred on the plot's right edge: half of it needs room outside.
    const int lastLabelHalf =
        QFontMetrics(SkinFont(11)).horizontalAdvance(ticks.back().second) / 2;
    // The right margin grows to half the last label plus 4 px, and never drops below the 8 px set
    // earlier.
    chart->setMargins(QMargins(4, 4, std::max(8, lastLabelHalf + 4), 4));

    auto* rankAxis = new QCategoryAxis();
    rankAxis->setTitleText(QStringLiteral("排名"));
    rankAxis->setTitleFont(SkinFont(12));
    rankAxis->setLabelsFont(SkinFont(11));
    rankAxis->setLabelsPosition(QCategoryAxis::AxisLabelsPositionOnValue);
    // Half a place of room at least, so points at rank 1 are not drawn on the frame.
    const double room = std::max(0.5, scale.bottom() / 40.0);
    rankAxis->setStartValue(1 - room);
    for (const auto& [place, label] : scale.labels()) rankAxis->append(label, place);
    rankAxis->setRange(1 - room, scale.bottom() + room);
    // Rank 1 is the best place: it goes at the top.
    rankAxis->setReverse(true);

    // Both axes are added to the chart before the series attach to them.
    chart->addAxis(timeAxis, Qt::AlignBottom);
    chart->addAxis(rankAxis, Qt::AlignLeft);
    for (QLineSeries* line : lines) {
        line->attachAxis(timeAxis);
        line->attachAxis(rankAxis);
    }
    // The no-history title appears only when no site has any check. Sites that were checked but
    // never ranked just draw no line.
    if (!anyCheck) {
        chart->setTitle(Q(kNoRankHistory));
        chart->setTitleFont(SkinFont(13));
    }

    // The view is created last, holding the finished chart, and is placed under the caption bar.
    m_chartView = new QChartView(chart, this);
    m_chartView->setObjectName(QStringLiteral("rankChart"));
    m_chartView->setRenderHint(QPainter::Antialiasing, true);
    m_chartView->setGeometry(kMargin, kChartTop, kWidth - 2 * kMargin, kChartHeight);
}

void CDialogRankHistory::buildTable(const std::vector<std::string>& sites,
                                    const std::vector<SiteSeries>& series) {
    // One row per check time of any enabled site; a site not checked then has an empty cell.
    std::map<std::int64_t, std::vector<const HistoryPoint*>> byTime;
    // std::map keeps the times ascending, so rows run from oldest to newest. Each row holds one
    // pointer per site column, null where that site had no check at that second.
    for (std::size_t column = 0; column < sites.size(); ++column) {
        const SiteSeries* site = SeriesOf(series, sites[column]);
        if (!site) continue;
        for (const HistoryPoint& point : site->points) {
            auto& row = byTime[point.time];
            // Only a new row actually grows here. A second check of the same site at the same
            // second replaces the first one.
            row.resize(sites.size(), nullptr);
            // These pointers into series are used only within this call; their texts are copied
            // into items below.
            row[column] = &point;
        }
    }

    m_table =
        new QTableWidget(static_cast<int>(byTime.size()), static_cast<int>(sites.size()) + 1, this);
    m_table->setObjectName(QStringLiteral("rankTable"));
    m_table->setFont(SkinFont(12));
    m_table->horizontalHeader()->setFont(SkinFont(12));
    m_table->setEditTriggers(QAbstractItemView::NoEditTriggers);
    m_table->verticalHeader()->hide();
    m_table->verticalHeader()->setDefaultSectionSize(22);
    QStringList headings{QStringLiteral("查询时间")};
    for (const std::string& site : sites) headings << Q(site);
    m_table->setHorizontalHeaderLabels(headings);
    // The time column is 160 px and site columns are 170 px; the last column stretches to fill the
    // rest.
    m_table->setColumnWidth(0, 160);
    m_table->horizontalHeader()->setStretchLastSection(true);
    for (int column = 1; column <= static_cast<int>(sites.size()); ++column)
        m_table->setColumnWidth(column, 170);

    int row = 0;
    for (const auto& [time, points] : byTime) {
        // Cells without a check get no item and stay empty.
        m_table->setItem(row, 0, new QTableWidgetItem(Q(FormatLocalTime(time))));
        for (std::size_t column = 0; column < points.size(); ++column) {
            if (!points[column]) continue;
            auto* item = new QTableWidgetItem(Q(ShownRankText(*points[column])));
            // Failed checks are drawn in the failed colour, which sets them apart from real
            // results.
            if (points[column]->state == RankState::Failed) item->setForeground(kFailedCheckColor);
            m_table->setItem(row, static_cast<int>(column) + 1, item);
        }
        ++row;
    }
    // Opens on the newest check.
    m_table->scrollToBottom();
}

}  // namespace velquist::ui
