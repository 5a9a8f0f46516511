/*
 * Builds the competitor analysis page: a bar of kind and period choosers, date editors, a refresh
 * button and a message label, then a competitor table, a visibility line chart and a list of
 * passed events. The two table models hold plain view rows that are replaced wholesale through a
 * model reset. Any chooser, date or refresh change goes through refresh(), which works out the
 * time range, numbers the request and runs the loader on the background pool. onLoaded drops any
 * answer that is not the latest request, then fills both models and the chart. The first show
 * triggers the first load, and layoutSkinControls places every widget by hand from the page's
 * width and height.
 */
#include "ui/analysis/competitor_page.h"

#include <QCategoryAxis>
#include <QChart>
#include <QChartView>
#include <QComboBox>
#include <QDateEdit>
#include <QDateTime>
#include <QFontMetrics>
#include <QHeaderView>
#include <QLabel>
#include <QLegend>
#include <QLineSeries>
#include <QTableView>
#include <QValueAxis>
#include <algorithm>
#include <array>
#include <cmath>

#include "ui/common/async_task.h"
#include "ui/common/qt_text.h"
#include "ui/ranking/dialog_rank_history.h"
#include "ui/skin/skin.h"
#include "ui/skin/ybutton.h"

namespace velquist::ui {

namespace {

// Pixel sizes for layoutSkinControls: the outer and between-area margin, the top and height of the
// control bar, and the height of each section title.
constexpr int kMargin = 8;
constexpr int kBarTop = 8;
constexpr int kBarHeight = 24;
constexpr int kTitleHeight = 20;

// Green marks a visibility gain and red-orange a loss; the loss colour is the same red as the
// message label's stylesheet.
const QColor kGainColor(0, 128, 0);
const QColor kLossColor(234, 56, 6);

// Joins the site names with the Chinese enumeration comma; an empty list gives an empty string, so
// competitor rows show a blank sites cell.
QString Joined(const std::vector<std::string>& texts) {
    QStringList list;
    for (const std::string& text : texts) list << Q(text);
    return list.join(QStringLiteral("、"));
}

// No earlier period reads "-"; a gain gets an explicit plus, e.g. 2.0 gives "+2.0"; zero reads
// "0.0" and losses keep their own minus sign, e.g. "-3.0".
QString ChangeText(const std::optional<double>& change) {
    if (!change) return QStringLiteral("-");
    if (*change > 0) return QStringLiteral("+%1").arg(*change, 0, 'f', 1);
    return QString::number(*change, 'f', 1);
}

QLabel* MakeLabel(const QString& text, QWidget* parent, int pixels = 12, bool bold = false) {
    auto* label = new QLabel(text, parent);
    label->setFont(SkinFont(pixels, bold));
    return label;
}

// Shared by both tables: read-only cells and whole-row selection.
void SetUpList(QAbstractItemView* view) {
    view->setFont(SkinFont(12));
    view->setEditTriggers(QAbstractItemView::NoEditTriggers);
    view->setSelectionBehavior(QAbstractItemView::SelectRows);
    view->setAlternatingRowColors(false);
}

}  // namespace

// The reset makes attached views drop everything they cached. The kind is stored with the rows so
// BestPosition is read as 左/右 slots exactly when the rows came from a paid load.
void CompetitorTableModel::setRows(RankKind kind, std::vector<CompetitorRowView> rows) {
    beginResetModel();
    m_kind = kind;
    m_rows = std::move(rows);
    endResetModel();
}

// A flat table: only the invisible root has rows.
int CompetitorTableModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : static_cast<int>(m_rows.size());
}

int CompetitorTableModel::columnCount(const QModelIndex& parent) const {
    // The count rests on MySites being the last column; the header array is sized from it, and the
    // widths array covers the columns before it.
    return parent.isValid() ? 0 : MySites + 1;
}

QString CompetitorTableModel::cellText(const CompetitorRowView& row, int column) const {
    switch (column) {
        case Domain:
            return Q(row.domain);
        case Keywords:
            return QString::number(row.keywords);
        case AveragePosition:
            // An average of 0 means the domain has no position, so it shows "-" instead of "0.0";
            // 4.0 shows "4.0".
            return row.averagePosition > 0 ? QString::number(row.averagePosition, 'f', 1)
                                           : QStringLiteral("-");
        case BestPosition:
            // Paid right slots are stored as kRightColumnOffset plus n, and RankedPositionText
            // turns them back into "右n".
            return RankedPositionText(m_kind, row.bestPosition);
        case Visibility:
            // One decimal with a percent sign, e.g. 12.5 gives "12.5%".
            return QStringLiteral("%1%").arg(row.visibility, 0, 'f', 1);
        case Change:
            return ChangeText(row.change);
        case MySites:
            return Joined(row.mySites);
        default:
            return {};
    }
}

QVariant CompetitorTableModel::data(const QModelIndex& index, int role) const {
    // The bound check against rowCount() guards an index that a view still holds from before a
    // reset.
    if (!index.isValid() || index.row() >= rowCount()) return {};
    const CompetitorRowView& row = m_rows[static_cast<std::size_t>(index.row())];
    const bool mine = !row.mySites.empty();
    switch (role) {
        case Qt::DisplayRole:
            return cellText(row, index.column());
        case Qt::ToolTipRole:
            // Tooltips repeat only the two free-text columns, domain and sites, in full.
            return index.column() == MySites || index.column() == Domain
                       ? cellText(row, index.column())
                       : QVariant();
        case Qt::TextAlignmentRole:
            return index.column() == Domain || index.column() == MySites
                       ? QVariant(Qt::AlignLeft | Qt::AlignVCenter)
                       : QVariant(Qt::AlignCenter);
        case Qt::BackgroundRole:
            // Rows of the user's own sites are shaded and bold in every column. MineRole gives the
            // same flag to any code that reads the model.
            return mine ? QVariant(mineBackground()) : QVariant();
        case Qt::FontRole:
            return mine ? QVariant(SkinFont(12, true)) : QVariant();
        case Qt::ForegroundRole:
            // An absent or zero change keeps the default colour; only a real gain or loss is
            // coloured.
            if (index.column() == Change && row.change && *row.change != 0)
                return *row.change > 0 ? kGainColor : kLossColor;
            return {};
        case MineRole:
            return mine;
        default:
            return {};
    }
}

QVariant CompetitorTableModel::headerData(int section, Qt::Orientation orientation,
                                          int role) const {
    if (orientation != Qt::Horizontal) return {};
    if (role == Qt::FontRole) return SkinFont(12);
    if (role != Qt::DisplayRole) return {};
    // The names must follow the column order of the enum; the array is built once on first call.
    static const std::array<const char*, MySites + 1> headers{
        "域名", "关键词数", "平均排名", "最佳排名", "可见度", "变化", "我的网站"};
    return section >= 0 && section <= MySites ? Q(headers[static_cast<std::size_t>(section)])
                                              : QVariant();
}

// Same reset pattern as the competitor model, with the kind kept so positions read as the slots of
// the loaded kind.
void PassedEventModel::setEvents(RankKind kind, std::vector<PassedEventView> events) {
    beginResetModel();
    m_kind = kind;
    m_events = std::move(events);
    endResetModel();
}

int PassedEventModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : static_cast<int>(m_events.size());
}

int PassedEventModel::columnCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : Time + 1;
}

QString PassedEventModel::cellText(const PassedEventView& event, int column) const {
    // Writes "before → after" with both positions through RankedPositionText, so 0 reads "无";
    // natural myBefore 3 and myAfter 0 give "3 → 无".
    const auto moved = [this](int before, int after) {
        return QStringLiteral("%1 → %2").arg(RankedPositionText(m_kind, before),
                                             RankedPositionText(m_kind, after));
    };
    switch (column) {
        case Keyword:
            return Q(event.keyword);
        case MySite:
            return Q(event.mySite);
        case OtherDomain:
            return Q(event.otherDomain);
        case MyPositions:
            return moved(event.myBefore, event.myAfter);
        case OtherPositions:
            return moved(event.otherBefore, event.otherAfter);
        case Time:
            // The cell shows the later check, when the pass was seen; the earlier check's time is
            // in the tooltip.
            return Q(FormatLocalTime(event.timeAfter));
        default:
            return {};
    }
}

QVariant PassedEventModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() >= rowCount()) return {};
    const PassedEventView& event = m_events[static_cast<std::size_t>(index.row())];
    switch (role) {
        case Qt::DisplayRole:
            return cellText(event, index.column());
        case Qt::ToolTipRole:
            return index.column() == Time
                       ? QVariant(QStringLiteral("上次查询：%1").arg(Q(FormatLocalTime(event.timeBefore))))
                       : QVariant();
        case Qt::ForegroundRole:
            // The user's own positions are always drawn in the loss colour, since every event is
            // one where the user was passed.
            return index.column() == MyPositions ? QVariant(kLossColor) : QVariant();
        default:
            return {};
    }
}

QVariant PassedEventModel::headerData(int section, Qt::Orientation orientation, int role) const {
    if (orientation != Qt::Horizontal) return {};
    if (role == Qt::FontRole) return SkinFont(12);
    if (role != Qt::DisplayRole) return {};
    // Header order must match the column enum from Keyword to Time.
    static const std::array<const char*, Time + 1> kHeaders{"关键词",   "我的网站", "超越者",
                                                            "我的排名", "对方排名", "时间"};
    return section >= 0 && section <= Time ? Q(kHeaders[static_cast<std::size_t>(section)])
                                           : QVariant();
}

// The clock can be injected; without one it reads the current seconds since 1970. It feeds the
// rolling ranges and the empty chart's time span.
CCompetitorPage::CCompetitorPage(Loader loader, QWidget* parent, std::function<std::int64_t()> now)
    : CYUiEntity(parent), m_loader(std::move(loader)), m_now(std::move(now)) {
    setObjectName(QStringLiteral("competitorPage"));
    setupSkin(Mode::Child);
    if (!m_now) m_now = [] { return QDateTime::currentSecsSinceEpoch(); };

    m_kindChooser = new QComboBox(this);
    m_kindChooser->setObjectName(QStringLiteral("analysisKind"));
    // Index 1 means paid in kind() and setKind(), so these items must stay in this order.
    m_kindChooser->addItem(QStringLiteral("自然排名"));
    m_kindChooser->addItem(QStringLiteral("推广排名"));
    m_periodChooser = new QComboBox(this);
    m_periodChooser->setObjectName(QStringLiteral("analysisPeriod"));
    // period() casts the index straight to AnalysisPeriod, so these names must follow the enum's
    // order.
    for (const char* name : {"最近7天", "最近30天", "最近一年", "指定日期"})
        m_periodChooser->addItem(Q(name));
    const QDate today = QDate::currentDate();
    // The date editors start on the 30 days ending today.
    m_from = new QDateEdit(today.addDays(-30), this);
    m_from->setObjectName(QStringLiteral("analysisFrom"));
    m_to = new QDateEdit(today, this);
    m_to->setObjectName(QStringLiteral("analysisTo"));
    for (QDateEdit* edit : {m_from, m_to}) {
        edit->setDisplayFormat(QStringLiteral("yyyy-MM-dd"));
        edit->setCalendarPopup(true);
    }
    m_dash = MakeLabel(QStringLiteral("至"), this);
    for (QWidget* widget :
         std::initializer_list<QWidget*>{m_kindChooser, m_periodChooser, m_from, m_to})
        widget->setFont(SkinFont(12));
    m_refresh = addTextButton(QStringLiteral("刷新"));
    m_refresh->setObjectName(QStringLiteral("analysisRefresh"));
    m_message = MakeLabel(QString(), this);
    m_message->setObjectName(QStringLiteral("analysisMessage"));
    m_message->setStyleSheet(QStringLiteral("color: rgb(234,56,6); background: transparent;"));

    m_tableTitle = MakeLabel(QStringLiteral("竞争对手（按可见度）"), this, 13, true);
    m_chartTitle = MakeLabel(QStringLiteral("可见度走势"), this, 13, true);
    m_passedTitle = MakeLabel(QStringLiteral("被超越"), this, 13, true);

    m_table = new QTableView(this);
    m_table->setObjectName(QStringLiteral("competitorTable"));
    m_table->setModel(&m_model);
    SetUpList(m_table);
    m_table->verticalHeader()->hide();
    m_table->verticalHeader()->setDefaultSectionSize(22);
    m_table->horizontalHeader()->setFont(SkinFont(12));
    m_table->horizontalHeader()->setStretchLastSection(true);
    // Widths for every column before MySites; the last column stretches to fill the rest.
    const std::array<int, CompetitorTableModel::MySites> widths{170, 70, 70, 70, 70, 60};
    for (std::size_t column = 0; column < widths.size(); ++column)
        m_table->setColumnWidth(static_cast<int>(column), widths[column]);

    auto* chart = new QChart();
    chart->setBackgroundRoundness(0);
    chart->setMargins(QMargins(4, 4, 8, 4));
    // At the right, where each domain's whole name has room; below the plot they were cut short.
    chart->legend()->setAlignment(Qt::AlignRight);
    chart->legend()->setFont(SkinFont(12));
    m_timeAxis = new QCategoryAxis();
    m_timeAxis->setLabelsFont(SkinFont(11));
    m_timeAxis->setLabelsPosition(QCategoryAxis::AxisLabelsPositionOnValue);
    m_valueAxis = new QValueAxis();
    m_valueAxis->setTitleText(QStringLiteral("可见度 %"));
    m_valueAxis->setTitleFont(SkinFont(12));
    m_valueAxis->setLabelsFont(SkinFont(11));
    m_valueAxis->setLabelFormat(QStringLiteral("%d"));
    m_valueAxis->setTickCount(6);
    chart->addAxis(m_timeAxis, Qt::AlignBottom);
    chart->addAxis(m_valueAxis, Qt::AlignLeft);
    m_chartView = new QChartView(chart, this);
    m_chartView->setObjectName(QStringLiteral("visibilityChart"));
    m_chartView->setRenderHint(QPainter::Antialiasing, true);

    m_passed = new QTableView(this);
    m_passed->setObjectName(QStringLiteral("passedList"));
    m_passed->setModel(&m_passedModel);
    SetUpList(m_passed);
    m_passed->verticalHeader()->hide();
    m_passed->verticalHeader()->setDefaultSectionSize(22);
    m_passed->horizontalHeader()->setFont(SkinFont(12));
    // Widths for the five columns before Time, which stretches.
    const std::array<int, 5> passedWidths{180, 190, 170, 100, 100};
    for (std::size_t column = 0; column < passedWidths.size(); ++column)
        m_passed->setColumnWidth(static_cast<int>(column), passedWidths[column]);
    m_passed->horizontalHeader()->setStretchLastSection(true);

    connect(m_kindChooser, &QComboBox::currentIndexChanged, this, &CCompetitorPage::refresh);
    // The date editors are shown or hidden, and the bar laid out again, before the new period is
    // loaded.
    connect(m_periodChooser, &QComboBox::currentIndexChanged, this, [this] {
        updateDateEditors();
        refresh();
    });
    for (QDateEdit* edit : {m_from, m_to})
        connect(edit, &QDateEdit::dateChanged, this, [this] {
            if (period() == AnalysisPeriod::Dates) refresh();
        });
    connect(m_refresh, &CYButton::clicked, this, &CCompetitorPage::refresh);
    updateDateEditors();
    // Without a loader the page says so at once, and every later refresh repeats the same message.
    if (!m_loader) showMessage(Q(kAnalysisUnavailable));
    layoutSkinControls();
}

QChart* CCompetitorPage::chart() const { return m_chartView->chart(); }

RankKind CCompetitorPage::kind() const {
    return m_kindChooser->currentIndex() == 1 ? RankKind::Paid : RankKind::Natural;
}

void CCompetitorPage::setKind(RankKind kind) {
    m_kindChooser->setCurrentIndex(kind == RankKind::Paid ? 1 : 0);
}

AnalysisPeriod CCompetitorPage::period() const {
    // The clamp keeps the cast inside the enum; an index of -1 from an empty chooser becomes
    // LastWeek.
    return static_cast<AnalysisPeriod>(std::clamp(m_periodChooser->currentIndex(), 0, 3));
}

void CCompetitorPage::setPeriod(AnalysisPeriod period) {
    m_periodChooser->setCurrentIndex(static_cast<int>(period));
}

void CCompetitorPage::setDates(const QDate& from, const QDate& to) {
    // One load for the pair, not one per date.
    {
        // The blockers stop dateChanged from firing per editor, which would load once with a
        // half-set pair and then again.
        const QSignalBlocker blockFrom(m_from);
        const QSignalBlocker blockTo(m_to);
        m_from->setDate(from);
        m_to->setDate(to);
    }
    if (period() == AnalysisPeriod::Dates) refresh();
}

std::optional<TimeRange> CCompetitorPage::chosenRange() const {
    // DateRange answers nullopt when from is after to; the rolling periods end at the injected
    // clock's now.
    if (period() == AnalysisPeriod::Dates) return DateRange(m_from->date(), m_to->date());
    return RollingRange(period(), m_now());
}

QString CCompetitorPage::message() const { return m_message->text(); }

void CCompetitorPage::updateDateEditors() {
    const bool dates = period() == AnalysisPeriod::Dates;
    m_from->setVisible(dates);
    m_to->setVisible(dates);
    m_dash->setVisible(dates);
    // Needed because layoutSkinControls places the date editors only while they are visible.
    layoutSkinControls();
}

void CCompetitorPage::showEvent(QShowEvent* event) {
    CYUiEntity::showEvent(event);
    // The first look at the page reads it; later ones keep what was read until a refresh.
    if (!m_shownOnce) {
        m_shownOnce = true;
        refresh();
    }
}

void CCompetitorPage::refresh() {
    if (!m_loader) {
        showMessage(Q(kAnalysisUnavailable));
        return;
    }
    const std::optional<TimeRange> range = chosenRange();
    if (!range) {
        // An answer still on its way is for a choice no longer made.
        ++m_requests;
        // The bad-dates state is final for this choice, so the loading flag is cleared here too.
        m_loading = false;
        showMessage(Q(kAnalysisBadDates));
        emit loaded();
        return;
    }
    // The number is captured so onLoaded can tell whether its answer is still the latest.
    const int request = ++m_requests;
    const RankKind chosenKind = kind();
    m_loading = true;
    showMessage(Q(kAnalysisLoading));
    RunThenCallback(
        this,
        [loader = m_loader, chosenKind, range = *range] {
            return loader(chosenKind, range.since, range.until);
        },
        [this, request, chosenKind](std::optional<CompetitorPageData> data) {
            onLoaded(request, chosenKind, std::move(data));
        },
        [] { return std::optional<CompetitorPageData>(); });
}

void CCompetitorPage::onLoaded(int request, RankKind loadedKind,
                               std::optional<CompetitorPageData> data) {
    // A late answer is ignored, e.g. request 3 arriving after request 4 has started.
    if (request != m_requests) return;
    m_loading = false;
    if (!data) {
        // What was shown before belongs to another choice: it goes, so nothing stale is read
        // under the failure.
        m_model.setRows(loadedKind, {});
        fillChart({});
        m_passedModel.setEvents(loadedKind, {});
        showMessage(Q(kAnalysisReadFailed));
    } else {
        // The kind the data was read for labels it, not whatever the chooser shows now.
        m_model.setRows(loadedKind, std::move(data->rows));
        fillChart(data->series);
        m_passedModel.setEvents(loadedKind, std::move(data->passed));
        // A successful load with no rows says the period holds no data; otherwise the message is
        // cleared.
        showMessage(m_model.rows().empty() ? Q(kAnalysisEmpty) : QString());
    }
    // Emitted after every finished load, failed or not; refresh also emits it for bad dates.
    emit loaded();
}

void CCompetitorPage::showMessage(const QString& text) {
    m_message->setText(text);
    // The label is resized to its new text right away.
    m_message->adjustSize();
}

void CCompetitorPage::fillChart(const std::vector<VisibilitySeriesView>& series) {
    QChart* chart = m_chartView->chart();
    // The user's sites first, then the leading competitors in the order given.
    std::vector<const VisibilitySeriesView*> drawn;
    // Every line of the user's sites comes first, then at most kChartedCompetitors competitor
    // lines in the loader's order.
    for (const VisibilitySeriesView& each : series)
        if (each.mine) drawn.push_back(&each);
    int competitors = 0;
    for (const VisibilitySeriesView& each : series)
        if (!each.mine && competitors < kChartedCompetitors) {
            drawn.push_back(&each);
            ++competitors;
        }
    // The existing series objects are reused: extras are removed and deleted, missing ones are
    // added and attached to both axes.
    while (m_lines.size() > drawn.size()) {
        QLineSeries* extra = m_lines.back();
        m_lines.pop_back();
        chart->removeSeries(extra);
        delete extra;
    }
    while (m_lines.size() < drawn.size()) {
        auto* line = new QLineSeries();
        line->setPointsVisible(true);
        line->setMarkerSize(5);
        chart->addSeries(line);
        line->attachAxis(m_timeAxis);
        line->attachAxis(m_valueAxis);
        m_lines.push_back(line);
    }
    std::int64_t first = 0;
    std::int64_t last = 0;
    double highest = 0;
    bool any = false;
    for (std::size_t index = 0; index < drawn.size(); ++index) {
        const VisibilitySeriesView& each = *drawn[index];
        QLineSeries* line = m_lines[index];
        line->setName(each.mine ? QStringLiteral("%1（我的）").arg(Q(each.domain))
                                : Q(each.domain));
        // Colours cycle by index; the user's sites get a thicker solid pen and competitors a
        // thinner dashed one.
        QPen pen(kChartLineColors[index % kChartLineColors.size()], each.mine ? 3 : 2);
        if (!each.mine) pen.setStyle(Qt::DashLine);
        line->setPen(pen);
        line->setColor(pen.color());
        QList<QPointF> points;
        points.reserve(static_cast<qsizetype>(each.points.size()));
        for (const VisibilityPoint& point : each.points) {
            // first and last span the points of all lines together; any marks that the first point
            // has been seen.
            first = any ? std::min(first, point.time) : point.time;
            last = any ? std::max(last, point.time) : point.time;
            highest = std::max(highest, point.visibility);
            any = true;
            // The chart's time axis is in milliseconds, so seconds are multiplied by 1000.
            points.append(QPointF(static_cast<qreal>(point.time) * 1000, point.visibility));
        }
        // One change for the whole line, not a redraw per point.
        line->replace(points);
    }
    // With no points at all, a zero-length span at now still gives TimeTicks a time to mark.
    if (!any) first = last = m_now();
    // The same round local times (or days) as the rank history's chart.
    const auto ticks = TimeTicks(first, last);
    // The old categories are removed before the new ticks are appended.
    for (const QString& label : m_timeAxis->categoriesLabels()) m_timeAxis->remove(label);
    // The start sits one millisecond before the first tick, so the first category ends on that
    // tick and its label stands on it.
    m_timeAxis->setStartValue(static_cast<qreal>(ticks.front().first) - 1);
    for (const auto& [msecs, label] : ticks) m_timeAxis->append(label, static_cast<qreal>(msecs));
    m_timeAxis->setRange(static_cast<qreal>(ticks.front().first),
                         static_cast<qreal>(ticks.back().first));
    // The last label is centred on the plot's right edge: half of it needs room outside.
    const int lastLabelHalf = QFontMetrics(SkinFont(11)).horizontalAdvance(ticks.back().second) / 2;
    // A 60-pixel last label needs half of it, 30, plus 4, so the right margin becomes 34; narrow
    // labels keep the 8 set at construction.
    chart->setMargins(QMargins(4, 4, std::max(8, lastLabelHalf + 4), 4));
    // Room above the highest point, in steps of ten.
    m_valueAxis->setRange(0, std::clamp(std::ceil((highest + 1) / 10) * 10, 10.0, 100.0));
}

void CCompetitorPage::layoutSkinControls() {
    if (!m_table) return;  // setupSkin lays out before the controls exist
    const int w = width();
    const int h = height();
    int x = kMargin;
    // Each control goes on the bar at x, and x then moves past it plus a 6-pixel gap.
    const auto place = [&x](QWidget* widget, int width) {
        widget->setGeometry(x, kBarTop, width, kBarHeight);
        x += width + 6;
    };
    place(m_kindChooser, 100);
    place(m_periodChooser, 100);
    // isVisibleTo works even while the page itself is hidden, where isVisible would say false.
    if (m_from->isVisibleTo(this)) {
        place(m_from, 118);
        place(m_dash, m_dash->sizeHint().width());
        place(m_to, 118);
    }
    // The refresh button keeps its own size and is centred on the bar's height.
    m_refresh->move(x + 4, kBarTop + (kBarHeight - m_refresh->height()) / 2);
    x = m_refresh->x() + m_refresh->width() + 14;
    m_message->setGeometry(x, kBarTop, std::max(0, w - x - kMargin), kBarHeight);

    const int top = kBarTop + kBarHeight + 10;
    const int inner = std::max(0, w - 3 * kMargin);
    // inner is the width less the left, middle and right margins; the table takes 11/20 of it.
    // With a width of 1000, inner is 976, the table 536, and the chart 440 from x 552.
    const int tableWidth = inner * 11 / 20;
    // The upper part takes 3/5 of the height left after the bar, two titles and three margins, and
    // at least 120; with a height of 700 that is (700-42-40-24)*3/5 = 356.
    const int upperHeight = std::max(120, (h - top - 2 * kTitleHeight - 3 * kMargin) * 3 / 5);
    m_tableTitle->setGeometry(kMargin, top, tableWidth, kTitleHeight);
    m_table->setGeometry(kMargin, top + kTitleHeight, tableWidth, upperHeight);
    const int chartX = 2 * kMargin + tableWidth;
    m_chartTitle->setGeometry(chartX, top, inner - tableWidth, kTitleHeight);
    m_chartView->setGeometry(chartX, top + kTitleHeight, inner - tableWidth, upperHeight);
    const int lowerTop = top + kTitleHeight + upperHeight + kMargin;
    m_passedTitle->setGeometry(kMargin, lowerTop, inner, kTitleHeight);
    // The passed list spans the full width between margins and fills the rest of the height, with
    // at least 60.
    m_passed->setGeometry(kMargin, lowerTop + kTitleHeight, w - 2 * kMargin,
                          std::max(60, h - lowerTop - kTitleHeight - kMargin));
}

}  // namespace velquist::ui
