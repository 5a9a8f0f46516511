#pragma once

#include <QAbstractTableModel>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "ui/analysis/analysis_data.h"
#include "ui/skin/yui_entity.h"

class QCategoryAxis;
class QChart;
class QChartView;
class QLineSeries;
class QValueAxis;
class QComboBox;
class QDateEdit;
class QLabel;
class QTableView;

namespace velquist::ui {

class CYButton;

inline constexpr const char* kAnalysisUnavailable = "竞争分析暂不可用";
inline constexpr const char* kAnalysisReadFailed = "读取竞争分析数据失败！";
inline constexpr const char* kAnalysisLoading = "正在读取…";
inline constexpr const char* kAnalysisEmpty = "所选时段内没有保存的搜索结果";
inline constexpr const char* kAnalysisBadDates = "开始日期不能晚于结束日期";

// The competitor table: a view over the rows as loaded, asked for cells when they are drawn.
class CompetitorTableModel final : public QAbstractTableModel {
    Q_OBJECT

  public:
    enum Column {
        Domain = 0,
        Keywords,
        AveragePosition,
        BestPosition,
        Visibility,
        Change,
        MySites
    };
    enum Role { MineRole = Qt::UserRole + 1 };
    static QColor mineBackground() { return QColor(255, 244, 204); }

    explicit CompetitorTableModel(QObject* parent = nullptr) : QAbstractTableModel(parent) {}

    void setRows(RankKind kind, std::vector<CompetitorRowView> rows);
    const std::vector<CompetitorRowView>& rows() const { return m_rows; }

    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    int columnCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation,
                        int role = Qt::DisplayRole) const override;

  private:
    QString cellText(const CompetitorRowView& row, int column) const;

    RankKind m_kind = RankKind::Natural;
    std::vector<CompetitorRowView> m_rows;
};

// The list of times another domain came above one of the user's sites: a view over the events
// as loaded, like the table above it, so a year of them costs no widget item per cell.
class PassedEventModel final : public QAbstractTableModel {
    Q_OBJECT

  public:
    enum Column { Keyword = 0, MySite, OtherDomain, MyPositions, OtherPositions, Time };

    explicit PassedEventModel(QObject* parent = nullptr) : QAbstractTableModel(parent) {}

    void setEvents(RankKind kind, std::vector<PassedEventView> events);
    const std::vector<PassedEventView>& events() const { return m_events; }

    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    int columnCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation,
                        int role = Qt::DisplayRole) const override;

  private:
    QString cellText(const PassedEventView& event, int column) const;

    RankKind m_kind = RankKind::Natural;
    std::vector<PassedEventView> m_events;
};

// "竞争分析": for a kind of ranking and a period, the domains met on the kept result pages with
// their visibility, a chart of visibility over time for the user's sites and the leading
// competitors, and the list of times another domain came above one of the user's sites. It
// reads through its loader on the background pool, when first shown and whenever the kind, the
// period or the refresh button asks; only the newest answer is shown. GUI thread only.
class CCompetitorPage : public CYUiEntity {
    Q_OBJECT

  public:
    using Loader = AnalysisLoaders::CompetitorPageLoader;
    // The most competitors the chart draws beside the user's own sites.
    static constexpr int kChartedCompetitors = 5;

    // `now`: the clock of the rolling periods, seconds since 1970; the system clock when empty.
    explicit CCompetitorPage(Loader loader, QWidget* parent = nullptr,
                             std::function<std::int64_t()> now = {});

    RankKind kind() const;
    void setKind(RankKind kind);
    AnalysisPeriod period() const;
    void setPeriod(AnalysisPeriod period);
    // The dates of AnalysisPeriod::Dates; setting them loads when that period is chosen.
    void setDates(const QDate& from, const QDate& to);
    // The range the next load asks for; nullopt when the dates chosen are the wrong way round.
    std::optional<TimeRange> chosenRange() const;

    // A load is on its way.
    bool loading() const { return m_loading; }
    // What the page says instead of (or over) its data: loading, failure, nothing kept.
    QString message() const;

    QComboBox* kindChooser() const { return m_kindChooser; }
    QComboBox* periodChooser() const { return m_periodChooser; }
    CYButton* refreshButton() const { return m_refresh; }
    QTableView* table() const { return m_table; }
    const CompetitorTableModel& tableModel() const { return m_model; }
    QChartView* chartView() const { return m_chartView; }
    QChart* chart() const;
    QTableView* passedList() const { return m_passed; }
    const PassedEventModel& passedModel() const { return m_passedModel; }

  public slots:
    // Reads the page again for the kind and period chosen.
    void refresh();

  signals:
    // A load has ended and its answer (or its failure) is shown.
    void loaded();

  protected:
    void showEvent(QShowEvent* event) override;
    void layoutSkinControls() override;

  private:
    void onLoaded(int request, RankKind kind, std::optional<CompetitorPageData> data);
    void showMessage(const QString& text);
    void fillChart(const std::vector<VisibilitySeriesView>& series);
    void updateDateEditors();

    Loader m_loader;
    std::function<std::int64_t()> m_now;
    CompetitorTableModel m_model;
    PassedEventModel m_passedModel;
    int m_requests = 0;  // the newest load's number; older answers are dropped
    bool m_loading = false;
    bool m_shownOnce = false;

    QComboBox* m_kindChooser = nullptr;
    QComboBox* m_periodChooser = nullptr;
    QDateEdit* m_from = nullptr;
    QDateEdit* m_to = nullptr;
    QLabel* m_dash = nullptr;
    CYButton* m_refresh = nullptr;
    QLabel* m_message = nullptr;
    QLabel* m_tableTitle = nullptr;
    QLabel* m_chartTitle = nullptr;
    QLabel* m_passedTitle = nullptr;
    QTableView* m_table = nullptr;
    QChartView* m_chartView = nullptr;
    // Kept from load to load and given new points: rebuilding them made the scene lay out and
    // shape every legend and axis text again, the longest piece of work of a load.
    QCategoryAxis* m_timeAxis = nullptr;
    QValueAxis* m_valueAxis = nullptr;
    std::vector<QLineSeries*> m_lines;  // owned by the chart, in its order
    QTableView* m_passed = nullptr;
};

}  // namespace velquist::ui
