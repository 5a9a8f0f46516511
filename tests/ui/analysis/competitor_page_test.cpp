// "竞争分析": the competitor page as its loader feeds it (rows, chart, the passed list), the
// arguments its kind and period choices load with, what a failed load shows, the fourth tab of
// the main window, and the kept-page dialog opened from a keyword's row menu.

#include "ui/analysis/competitor_page.h"

#include <QAbstractItemModel>
#include <QCategoryAxis>
#include <QChart>
#include <QComboBox>
#include <QLegend>
#include <QLegendMarker>
#include <QLineSeries>
#include <QMenu>
#include <QTableView>
#include <QTableWidget>
#include <QValueAxis>
#include <QtTest>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>

#include "ranking_test_support.h"
#include "ui/analysis/dialog_kept_page.h"
#include "ui/common/async_task.h"
#include "ui/ranking/dialog_rank_history.h"
#include "ui/ranking/dialog_seo.h"
#include "ui/skin/ybutton.h"
#include "ui_test_support.h"

using namespace velquist;
using namespace velquist::testing;
using velquist::ui::AnalysisPeriod;
using velquist::ui::CCompetitorPage;
using velquist::ui::CDialogKeptPage;
using velquist::ui::CompetitorPageData;
using velquist::ui::CompetitorTableModel;
using velquist::ui::KeptPageView;

namespace {

// Times here are in seconds. The chart multiplies them by 1000 because its x values are
// milliseconds.
constexpr std::int64_t kDay = 24 * 3600;
// The page's clock in these tests: 2026-06-15 12:00:00 UTC.
constexpr std::int64_t kNow = 1781524800;

// One call's arguments to the loader. The defaulted == lets whole vectors of calls be compared in
// one QCOMPARE.
struct LoadCall {
    RankKind kind;
    std::int64_t since;
    std::int64_t until;
    bool operator==(const LoadCall&) const = default;
};

// The loader's calls as the pool made them, read on the GUI thread.
struct RecordedLoads {
    // The page runs the loader on pool threads while the test reads the calls on the GUI thread,
    // so both sides lock.
    std::mutex mutex;
    std::vector<LoadCall> calls;
    void add(const LoadCall& call) {
        std::lock_guard lock(mutex);
        calls.push_back(call);
    }
    // Returns a copy taken under the lock, so the caller can compare it without holding the mutex.
    std::vector<LoadCall> taken() {
        std::lock_guard lock(mutex);
        return calls;
    }
};

// Each table row's fields are, in column order: domain, keyword count, average, best position,
// visibility, change and own sites. The four rows cover a positive, negative, absent and zero
// change, a best position above 50, and one or two own sites.
CompetitorPageData DemoData() {
    CompetitorPageData data;
    data.rows = {
        {"rival-a.com", 12, 2.4, 1, 41.5, 3.2, {}},
        {"velquist-demo.com", 9, 4.0, 2, 28.76, -1.5, {"www.velquist-demo.com"}},
        {"rival-b.cn", 7, 8.5, 51, 9.0, std::nullopt, {}},
        {"example-flowers.cn",
         3,
         11.0,
         6,
         2.0,
         0.0,
         {"shop.example-flowers.cn", "m.example-flowers.cn"}},
    };
    // One line for the user's site plus six competitors, one more than the chart draws, so the
    // test can check which competitor is left out.
    data.series.push_back({"velquist-demo.com", true, {{kNow - 2 * kDay, 25}, {kNow, 28.75}}});
    for (int i = 1; i <= 6; ++i)
        data.series.push_back({"rival-" + std::to_string(i) + ".com",
                               false,
                               {{kNow - kDay, 10.0 * i}, {kNow, 12.0 * i}}});
    // Each pass holds the keyword, own site and passer, then my before and after, the passer's
    // before and after, and the times before and after. A 0 position shows as "无", as the first
    // row's passer and the second row's own site show.
    data.passed = {
        {"鲜花速递", "www.velquist-demo.com", "rival-a.com", 2, 3, 0, 1, kNow - kDay, kNow},
        {"办公家具", "www.velquist-demo.com", "rival-b.cn", 1, 0, 4, 1, kNow - 2 * kDay, kNow},
    };
    return data;
}

// The clock is pinned to kNow, so the period choices load exact, known ranges.
std::unique_ptr<CCompetitorPage> MakePage(CCompetitorPage::Loader loader) {
    auto page = std::make_unique<CCompetitorPage>(std::move(loader), nullptr, [] { return kNow; });
    page->resize(1278, 680);
    return page;
}

// Waits up to 30 s for the pool to answer and the page to leave its loading state.
bool WaitLoaded(CCompetitorPage& page) {
    return QTest::qWaitFor([&page] { return !page.loading(); }, 30000);
}

// Shows the page, whose first show starts a load, and waits for the answer.
bool ShowAndWait(CCompetitorPage& page) {
    page.show();
    // The check requires loading() to be true right after show(), so a show that started no load
    // fails here instead of passing trivially.
    return page.loading() && WaitLoaded(page);
}

QStringList RowTexts(const QAbstractItemModel* model, int row) {
    QStringList cells;
    for (int column = 0; column < model->columnCount(); ++column)
        cells << model->index(row, column).data().toString();
    return cells;
}

// Cells without an item read as empty text, so rows with blank columns still compare cell by cell.
QStringList RowTexts(const QTableWidget* table, int row) {
    QStringList cells;
    for (int column = 0; column < table->columnCount(); ++column)
        cells << (table->item(row, column) ? table->item(row, column)->text() : QString());
    return cells;
}

QStringList LegendNames(QChart* chart) {
    QStringList names;
    for (QLegendMarker* marker : chart->legend()->markers()) names << marker->label();
    return names;
}

// Uses the same formatter as the page, so the expected times hold whatever the machine's time
// zone.
QString Local(std::int64_t time) { return QString::fromStdString(FormatLocalTime(time)); }

}  // namespace

class CompetitorPageTest : public QObject {
    Q_OBJECT

  private slots:
    // One test sets the query flags, so every test starts from reset flags.
    void init() { ResetProcessFlags(); }

    void theLoadersRowsShowInOrderWithYourSitesMarked() {
        auto page = MakePage([](RankKind, std::int64_t, std::int64_t) { return DemoData(); });
        QVERIFY(ShowAndWait(*page));
        QCOMPARE(page->message(), QString());

        const QAbstractItemModel* model = page->table()->model();
        QCOMPARE(model->rowCount(), 4);
        QStringList headers;
        for (int column = 0; column < model->columnCount(); ++column)
            headers << model->headerData(column, Qt::Horizontal).toString();
        QCOMPARE(headers, (QStringList{"域名", "关键词数", "平均排名", "最佳排名", "可见度", "变化",
                                       "我的网站"}));
        QCOMPARE(RowTexts(model, 0),
                 (QStringList{"rival-a.com", "12", "2.4", "1", "41.5%", "+3.2", ""}));
        QCOMPARE(RowTexts(model, 1), (QStringList{"velquist-demo.com", "9", "4.0", "2", "28.8%",
                                                  "-1.5", "www.velquist-demo.com"}));
        // A natural position is read as it is, whatever its size.
        QCOMPARE(RowTexts(model, 2),
                 (QStringList{"rival-b.cn", "7", "8.5", "51", "9.0%", "-", ""}));
        QCOMPARE(RowTexts(model, 3),
                 (QStringList{"example-flowers.cn", "3", "11.0", "6", "2.0%", "0.0",
                              "shop.example-flowers.cn、m.example-flowers.cn"}));
        // Only rows whose own-site list is not empty carry MineRole and the highlight. Other rows
        // have no background at all.
        for (int row = 0; row < 4; ++row) {
            const bool mine = row == 1 || row == 3;
            const QModelIndex cell = model->index(row, CompetitorTableModel::Domain);
            QCOMPARE(cell.data(CompetitorTableModel::MineRole).toBool(), mine);
            QCOMPARE(cell.data(Qt::BackgroundRole).value<QColor>(),
                     mine ? CompetitorTableModel::mineBackground() : QColor());
        }

        // Your site and the first five competitors, each once in the legend.
        QCOMPARE(LegendNames(page->chart()),
                 (QStringList{"velquist-demo.com（我的）", "rival-1.com", "rival-2.com",
                              "rival-3.com", "rival-4.com", "rival-5.com"}));
        auto* mine = qobject_cast<QLineSeries*>(page->chart()->series().at(0));
        QVERIFY(mine);
        QCOMPARE(mine->points(), (QList<QPointF>{QPointF(double(kNow - 2 * kDay) * 1000, 25),
                                                 QPointF(double(kNow) * 1000, 28.75)}));

        const QAbstractItemModel* passed = page->passedList()->model();
        QCOMPARE(passed->rowCount(), 2);
        QStringList passedHeaders;
        for (int column = 0; column < passed->columnCount(); ++column)
            passedHeaders << passed->headerData(column, Qt::Horizontal).toString();
        QCOMPARE(passedHeaders, (QStringList{"关键词", "我的网站", "超越者", "我的排名",
                                             "对方排名", "时间"}));
        // The time column's tooltip shows the pass's earlier check time, while the cell shows the
        // later one.
        QCOMPARE(passed->index(0, 5).data(Qt::ToolTipRole).toString(),
                 QStringLiteral("上次查询：") + Local(kNow - kDay));
        QCOMPARE(RowTexts(passed, 0), (QStringList{"鲜花速递", "www.velquist-demo.com",
                                                   "rival-a.com", "2 → 3", "无 → 1", Local(kNow)}));
        QCOMPARE(RowTexts(passed, 1), (QStringList{"办公家具", "www.velquist-demo.com",
                                                   "rival-b.cn", "1 → 无", "4 → 1", Local(kNow)}));
    }

    void paidPositionsReadAsColumnSlots() {
        auto page = MakePage([](RankKind, std::int64_t, std::int64_t) { return DemoData(); });
        // The kind is set before show(), so even the first load is a paid one.
        page->setKind(RankKind::Paid);
        QVERIFY(ShowAndWait(*page));
        const QAbstractItemModel* model = page->table()->model();
        QCOMPARE(model->index(0, CompetitorTableModel::BestPosition).data().toString(), "左1");
        // The same best position of 51 that the natural table printed as is reads here as a
        // right-column slot.
        QCOMPARE(model->index(2, CompetitorTableModel::BestPosition).data().toString(), "右1");
        QCOMPARE(page->passedList()->model()->index(1, 4).data().toString(),
                 QStringLiteral("左4 → 左1"));
    }

    void kindAndPeriodChoicesLoadWithTheirRanges() {
        auto loads = std::make_shared<RecordedLoads>();
        auto page = MakePage([loads](RankKind kind, std::int64_t since, std::int64_t until) {
            loads->add({kind, since, until});
            return std::optional<CompetitorPageData>(CompetitorPageData{});
        });
        QVERIFY(ShowAndWait(*page));
        // A load that returns data with no rows shows the empty message rather than the failure
        // one.
        QCOMPARE(page->message(), QString::fromUtf8(ui::kAnalysisEmpty));

        const QDate from(2026, 3, 1);
        const QDate to(2026, 3, 31);
        // Ranges run from local midnight of the first date to one second before local midnight
        // after the last date, so both chosen days are whole.
        const std::int64_t marchStart = QDateTime(from, QTime(0, 0)).toSecsSinceEpoch();
        const std::int64_t aprilStart =
            QDateTime(QDate(2026, 4, 1), QTime(0, 0)).toSecsSinceEpoch();
        struct Step {
            const char* what;
            std::function<void()> act;
            LoadCall expected;
        };
        CCompetitorPage& p = *page;
        // Each step changes one choice and expects exactly one more load. The other choice carries
        // over, as the kind steps keep the last period.
        const std::vector<Step> steps{
            {"kind paid",
             [&p] { p.kindChooser()->setCurrentIndex(1); },
             {RankKind::Paid, kNow - 7 * kDay, kNow}},
            {"last 30 days",
             [&p] { p.periodChooser()->setCurrentIndex(1); },
             {RankKind::Paid, kNow - 30 * kDay, kNow}},
            {"last year",
             [&p] { p.periodChooser()->setCurrentIndex(2); },
             {RankKind::Paid, kNow - 365 * kDay, kNow}},
            {"kind natural",
             [&p] { p.kindChooser()->setCurrentIndex(0); },
             {RankKind::Natural, kNow - 365 * kDay, kNow}},
            {"dates",
             [&] {
                 // setDates and selecting the dates entry together must make one load, since the
                 // step adds one expected call.
                 p.setDates(from, to);
                 p.periodChooser()->setCurrentIndex(3);
             },
             {RankKind::Natural, marchStart, aprilStart - 1}},
            {"refresh",
             [&p] { QTest::mouseClick(p.refreshButton(), Qt::LeftButton); },
             {RankKind::Natural, marchStart, aprilStart - 1}},
        };
        // The first show loads natural rankings over the last seven days.
        std::vector<LoadCall> expected{{RankKind::Natural, kNow - 7 * kDay, kNow}};
        QCOMPARE(loads->taken(), expected);
        for (const Step& step : steps) {
            step.act();
            QVERIFY2(WaitLoaded(*page), step.what);
            expected.push_back(step.expected);
            // All calls are compared after every step, so an extra or a missing load fails with
            // that step's name.
            QVERIFY2(loads->taken() == expected, step.what);
        }

        // Dates the wrong way round load nothing and say why.
        page->setDates(to, from);
        // Reversed dates start no load at all, so loading() is already false without waiting.
        QVERIFY(!page->loading());
        QCOMPARE(page->message(), QString::fromUtf8(ui::kAnalysisBadDates));
        QVERIFY(loads->taken() == expected);
    }

    void aFailedLoadSaysSoAndDropsWhatWasShown() {
        enum class Outcome { Rows, Nothing, Throws };
        struct Case {
            const char* what;
            Outcome second;
            const char* message;
        };
        const Case cases[] = {
            {"nullopt", Outcome::Nothing, ui::kAnalysisReadFailed},
            {"throws", Outcome::Throws, ui::kAnalysisReadFailed},
        };
        for (const Case& c : cases) {
            // The loader reads this on a pool thread while the test writes it, hence the atomic.
            auto next = std::make_shared<std::atomic<Outcome>>(Outcome::Rows);
            auto page = MakePage([next](RankKind, std::int64_t, std::int64_t) {
                switch (next->load()) {
                    case Outcome::Rows:
                        return std::optional<CompetitorPageData>(DemoData());
                    case Outcome::Nothing:
                        return std::optional<CompetitorPageData>();
                    case Outcome::Throws:
                        break;
                }
                // Reached only for Throws. The page must treat an exception like a load that
                // returned nothing.
                throw std::runtime_error("the kept pages cannot be read");
            });
            QVERIFY2(ShowAndWait(*page), c.what);
            QCOMPARE(page->table()->model()->rowCount(), 4);
            next->store(c.second);
            QTest::mouseClick(page->refreshButton(), Qt::LeftButton);
            QVERIFY2(WaitLoaded(*page), c.what);
            QCOMPARE(page->message(), QString::fromUtf8(c.message));
            // A failed reload clears the earlier table, passed list and chart instead of leaving
            // stale rows on screen.
            QCOMPARE(page->table()->model()->rowCount(), 0);
            QCOMPARE(page->passedList()->model()->rowCount(), 0);
            QVERIFY(page->chart()->series().isEmpty());
        }

        // Without a loader the page says the analysis is not there, and loads nothing.
        auto none = MakePage({});
        none->show();
        QVERIFY(!none->loading());
        QCOMPARE(none->message(), QString::fromUtf8(ui::kAnalysisUnavailable));
    }

    // The chart keeps its lines and axes from load to load: what a load draws must be its own,
    // whatever the load before drew (more lines, another owner, another span).
    void aReloadDrawsOnlyItsOwnLines() {
        auto second = std::make_shared<std::atomic<bool>>(false);
        auto page = MakePage([second](RankKind, std::int64_t, std::int64_t) {
            if (!second->load()) return std::optional<CompetitorPageData>(DemoData());
            CompetitorPageData data;
            // The first line was the user's site and is a competitor's now; the span is a year.
            data.series.push_back({"rival-9.com", false, {{kNow - 300 * kDay, 5}, {kNow, 64}}});
            // The user's site is second in the data, yet the legend and series order put it first.
            data.series.push_back({"velquist-demo.com", true, {{kNow - 300 * kDay, 7}}});
            return std::optional<CompetitorPageData>(data);
        });
        QVERIFY(ShowAndWait(*page));
        QCOMPARE(page->chart()->series().size(), 6);
        second->store(true);
        QTest::mouseClick(page->refreshButton(), Qt::LeftButton);
        QVERIFY(WaitLoaded(*page));

        QCOMPARE(LegendNames(page->chart()),
                 (QStringList{"velquist-demo.com（我的）", "rival-9.com"}));
        const QList<QAbstractSeries*> lines = page->chart()->series();
        QCOMPARE(lines.size(), 2);
        auto* mine = qobject_cast<QLineSeries*>(lines.at(0));
        auto* rival = qobject_cast<QLineSeries*>(lines.at(1));
        QVERIFY(mine && rival);
        QCOMPARE(mine->points(), (QList<QPointF>{QPointF(double(kNow - 300 * kDay) * 1000, 7)}));
        QCOMPARE(rival->points(), (QList<QPointF>{QPointF(double(kNow - 300 * kDay) * 1000, 5),
                                                  QPointF(double(kNow) * 1000, 64)}));
        // The user's line is solid and 3 px wide; competitors are dashed.
        QCOMPARE(mine->pen().style(), Qt::SolidLine);
        QCOMPARE(mine->pen().width(), 3);
        QCOMPARE(rival->pen().style(), Qt::DashLine);
        // Each new line is attached to both of the chart's two axes, which persist from load to
        // load.
        for (QAbstractSeries* line : lines) QCOMPARE(line->attachedAxes().size(), 2);

        // The axes: the year's labels only, and room above the highest point.
        QCOMPARE(page->chart()->axes().size(), 2);
        auto* time = qobject_cast<QCategoryAxis*>(page->chart()->axes(Qt::Horizontal).at(0));
        auto* value = qobject_cast<QValueAxis*>(page->chart()->axes(Qt::Vertical).at(0));
        QVERIFY(time && value);
        QStringList expected;
        // The time axis labels must be exactly the ticks for the new 300-day span, with none left
        // over from the earlier load.
        for (const auto& tick : ui::TimeTicks(kNow - 300 * kDay, kNow)) expected << tick.second;
        QCOMPARE(time->categoriesLabels(), expected);
        // The highest point is 64, and the axis tops out at 70, leaving room above the line.
        QCOMPARE(value->max(), 70.0);
    }

    void onlyTheNewestChoiceIsShown() {
        // The held natural load occupies one thread, so the paid load needs a second one.
        if (ui::BackgroundPool().maxThreadCount() < 2)
            QSKIP("needs two pool threads: the first load is held while the second one runs");
        auto release = std::make_shared<std::promise<void>>();
        std::shared_future<void> released = release->get_future().share();
        auto page = MakePage([released](RankKind kind, std::int64_t, std::int64_t) {
            CompetitorPageData data;
            if (kind == RankKind::Natural) {
                // The natural load blocks until the test releases it, so its answer is bound to
                // arrive after the paid one.
                released.wait();
                data.rows.push_back({"natural-late.com", 1, 1, 1, 1, {}, {}});
            } else {
                data.rows.push_back({"paid-now.com", 1, 1, 1, 1, {}, {}});
            }
            return std::optional<CompetitorPageData>(data);
        });
        page->show();
        QVERIFY(page->loading());
        page->setKind(RankKind::Paid);
        QVERIFY(WaitLoaded(*page));
        // The paid answer is shown while the natural load is still running.
        QCOMPARE(page->tableModel().rows().at(0).domain, std::string("paid-now.com"));
        // The natural answer arrives after the paid one; it belongs to a choice no longer made.
        release->set_value();
        // The test waits for the pool to finish the natural task, then runs events so its answer
        // reaches the page, which must drop it.
        QVERIFY(QTest::qWaitFor([] { return ui::BackgroundTasksPending() == 0; }, 30000));
        QCoreApplication::processEvents();
        QCOMPARE(int(page->tableModel().rows().size()), 1);
        QCOMPARE(page->tableModel().rows().at(0).domain, std::string("paid-now.com"));
    }

    void theFourthTabShowsTheCompetitorPageEvenDuringAQuery() {
        DataFolder data;
        ScriptedNotifier notifier;
        RecordedDiscovery discovery;
        auto loads = std::make_shared<RecordedLoads>();
        ui::MainWindowHooks hooks = QuietHooks(discovery);
        hooks.analysis.competitorPage = [loads](RankKind kind, std::int64_t since,
                                                std::int64_t until) {
            loads->add({kind, since, until});
            return std::optional<CompetitorPageData>(DemoData());
        };
        ui::CVelquistDlg window(FastSettings(data.paths), hooks);
        window.openWindow();
        auto* page = qobject_cast<CCompetitorPage*>(window.page(ui::PageTab::Analysis));
        QVERIFY(page);
        // Building the window does not show the page, and nothing is loaded until the page is
        // first shown.
        QVERIFY(!page->isVisible());
        // Nobody has looked at the page yet: nothing is read.
        QVERIFY(loads->taken().empty());

        // A query runs: the settings tab refuses, the analysis tab does not.
        Process().queryRunning = true;
        Process().queryFinished = false;
        ui::CYButton* tab = window.button(ui::CVelquistDlg::kTabAnalysis);
        QVERIFY(tab);
        QCOMPARE(tab->text(), QStringLiteral("竞争分析"));
        QTest::mouseClick(tab, Qt::LeftButton);
        QCOMPARE(window.currentTab(), ui::PageTab::Analysis);
        QVERIFY(page->isVisible());
        QVERIFY(!window.page(ui::PageTab::Settings)->isVisible());
        // The analysis tab's button stays pressed while its page is current and returns to Normal
        // when another tab is chosen.
        QCOMPARE(tab->state(), int(ui::CYButton::Pressed));
        QVERIFY(notifier.messages.empty());
        QVERIFY(WaitLoaded(*page));
        QCOMPARE(int(loads->taken().size()), 1);
        QCOMPARE(page->table()->model()->rowCount(), 4);

        QTest::mouseClick(window.button(ui::CVelquistDlg::kTabNatural), Qt::LeftButton);
        QVERIFY(!page->isVisible());
        QCOMPARE(tab->state(), int(ui::CYButton::Normal));
        // Resets the flags at once, so the rest of this test's teardown does not see a running
        // query.
        ResetProcessFlags();
    }

    void theRowMenuOpensTheKeptPageWithYourAddressesHighlighted() {
        DataFolder data;
        ScriptedNotifier notifier;
        UseSites(data.paths.databasePath, {{"www.velquist-demo.com", 1}});
        AddNatural(data.paths.databasePath, {"玫瑰花", "鲜花速递"});
        auto asked = std::make_shared<std::vector<HistoryKey>>();
        ui::RankingPageContext context;
        context.paths = data.paths;
        context.keptPage = [asked](const HistoryKey& key) {
            asked->push_back(key);  // one call at a time: the dialog waits for it
            KeptPageView view;
            view.time = kNow;
            view.pagesRead = 2;
            // Entry fields are position, page or column, address, domain, own site, previous
            // position, previous column, and new. The marks follow from previous against current:
            // 5 to 2 is "▲", 4 to 11 is "▼", and no previous position shows "新" only when new is
            // set.
            view.entries = {
                {1, 1, "a.example.com/x", "example.com", "", 1, 0, false},
                {2, 1, "www.velquist-demo.com/flowers", "velquist-demo.com",
                 "www.velquist-demo.com", 5, 0, false},
                {3, 1, "b.example.cn", "example.cn", "", std::nullopt, 0, true},
                {11, 2, "c.example.org", "example.org", "", 4, 0, false},
                {12, 2, "d.example.org", "example.org", "", std::nullopt, 0, false},
            };
            return std::optional<KeptPageView>(view);
        };
        ui::CDialogSeo page(context);
        page.resize(1250, 640);
        page.show();
        QVERIFY(WaitForRows(&page));
        QStringList actions;
        for (const QAction* action : page.rowMenu()->actions()) actions << action->text();
        QCOMPARE(actions,
                 (QStringList{"删除", "复制", "排名历史", "查看搜索结果", "继续未完成的查询"}));

        const int row = RowOf(page.list(), "鲜花速递");
        QVERIFY(row >= 0);
        const QModelIndex index = page.list()->reportModel()->index(row, 1);
        // A right-click on the keyword's row selects it and opens the row menu, whose fourth
        // action opens the dialog.
        QTest::mouseClick(page.list()->viewport(), Qt::RightButton, {},
                          page.list()->visualRect(index).center());
        QAction* kept = page.rowMenu()->actions().at(3);
        QVERIFY(kept->isEnabled());

        // The timers are parented to guard, so any that are still pending are dropped when the
        // test returns.
        QObject guard;
        QString caption;
        QString summary;
        std::vector<QStringList> cells;
        std::vector<bool> highlighted;
        // trigger() runs the dialog modally and does not return until it closes. This poll keeps
        // re-arming itself inside that modal loop until the dialog has loaded, then copies what it
        // shows and rejects the dialog.
        std::function<void()> poll = [&] {
            auto* dialog = qobject_cast<CDialogKeptPage*>(QApplication::activeModalWidget());
            if (!dialog || dialog->loading()) {
                QTimer::singleShot(10, &guard, poll);
                return;
            }
            caption = dialog->windowTitle();
            summary = dialog->summary();
            for (int r = 0; r < dialog->table()->rowCount(); ++r) {
                cells.push_back(RowTexts(dialog->table(), r));
                // Column 2 holds the address. Only rows with an own site get the dialog's
                // highlight colour.
                highlighted.push_back(dialog->table()->item(r, 2)->background().color() ==
                                      CDialogKeptPage::mineBackground());
            }
            dialog->reject();
        };
        QTimer::singleShot(10, &guard, poll);
        kept->trigger();
        page.rowMenu()->hide();

        // The loader ran once, with the row's natural key and an empty plan and unit.
        QCOMPARE(int(asked->size()), 1);
        QCOMPARE(asked->at(0), (HistoryKey{RankKind::Natural, "鲜花速递", "", ""}));
        // The summary counts all five entries and the one with an own site, over two pages read.
        QCOMPARE(summary, QStringLiteral("查询时间：%1    读取 2 页，共 5 条结果，我的网站 1 条")
                              .arg(Local(kNow)));
        const std::vector<QStringList> expected{
            {"1", "第1页", "a.example.com/x", "example.com", "", "= 1"},
            {"2", "第1页", "www.velquist-demo.com/flowers", "velquist-demo.com",
             "www.velquist-demo.com", "▲ 5"},
            {"3", "第1页", "b.example.cn", "example.cn", "", "新"},
            {"11", "第2页", "c.example.org", "example.org", "", "▼ 4"},
            {"12", "第2页", "d.example.org", "example.org", "", ""},
        };
        QCOMPARE(cells, expected);
        QCOMPARE(highlighted, (std::vector<bool>{false, true, false, false, false}));
    }

    void theKeptPageDialogShowsPaidSlotsAndWhyItIsEmpty() {
        // The data folder is made only for the skins the dialog loads.
        DataFolder data;  // the skins
        const HistoryKey paid{RankKind::Paid, "鲜花速递", "春季推广", "鲜花"};
        {
            CDialogKeptPage dialog(paid, [](const HistoryKey&) {
                KeptPageView view;
                view.time = kNow;
                view.pagesRead = 1;
                view.entries = {
                    {1, 1, "www.velquist-demo.com", "velquist-demo.com", "www.velquist-demo.com", 1,
                     2, false},
                    {3, 1, "a.example.com", "example.com", "", 2, 1, false},
                    {1, 2, "b.example.com", "example.com", "", 4, 1, false},
                };
                return std::optional<KeptPageView>(view);
            });
            QVERIFY(QTest::qWaitFor([&] { return !dialog.loading(); }, 30000));
            // In a paid key, the second field is the column, 1 for left and 2 for right. A move
            // from the right column to the left counts as up, as "▲ 右1" shows.
            QCOMPARE(RowTexts(dialog.table(), 0),
                     (QStringList{"左1", "左侧", "www.velquist-demo.com", "velquist-demo.com",
                                  "www.velquist-demo.com", "▲ 右1"}));
            QCOMPARE(RowTexts(dialog.table(), 1),
                     (QStringList{"左3", "左侧", "a.example.com", "example.com", "", "▼ 左2"}));
            QCOMPARE(RowTexts(dialog.table(), 2),
                     (QStringList{"右1", "右侧", "b.example.com", "example.com", "", "▼ 左4"}));
            // A paid key's title adds the plan and unit in brackets after the keyword.
            QVERIFY(dialog.windowTitle().contains(QStringLiteral("鲜花速递 [春季推广 / 鲜花]")));
        }
        struct Case {
            const char* what;
            CDialogKeptPage::Loader loader;
            QString summary;
        };
        const std::vector<Case> cases{
            {"empty with a reason",
             [](const HistoryKey&) {
                 KeptPageView view;
                 view.emptyReason = "最近一次查询失败，没有保存搜索结果";
                 return std::optional<KeptPageView>(view);
             },
             QStringLiteral("最近一次查询失败，没有保存搜索结果")},
            {"empty without a reason",
             [](const HistoryKey&) { return std::optional<KeptPageView>(KeptPageView{}); },
             QString::fromUtf8(ui::kNoKeptPage)},
            {"read failed", [](const HistoryKey&) { return std::optional<KeptPageView>(); },
             QString::fromUtf8(ui::kKeptPageReadFailed)},
            {"loader throws",
             [](const HistoryKey&) -> std::optional<KeptPageView> {
                 throw std::runtime_error("gone");
             },
             QString::fromUtf8(ui::kKeptPageReadFailed)},
        };
        for (const Case& c : cases) {
            CDialogKeptPage dialog(paid, c.loader);
            QVERIFY2(QTest::qWaitFor([&] { return !dialog.loading(); }, 30000), c.what);
            QCOMPARE(dialog.summary(), c.summary);
            QCOMPARE(dialog.table()->rowCount(), 0);
        }
    }

    // With no keptPage loader in the context, the menu item is disabled and keptPageDialog returns
    // nothing.
    void withoutALoaderTheMenuItemIsDisabled() {
        DataFolder data;
        ScriptedNotifier notifier;
        UseSites(data.paths.databasePath, {{"www.velquist-demo.com", 1}});
        AddNatural(data.paths.databasePath, {"鲜花速递"});
        ui::RankingPageContext context;
        context.paths = data.paths;
        ui::CDialogSeo page(context);
        page.show();
        QVERIFY(WaitForRows(&page));
        QAction* kept = page.rowMenu()->actions().at(3);
        QCOMPARE(kept->text(), QStringLiteral("查看搜索结果"));
        QVERIFY(!kept->isEnabled());
        QVERIFY(!page.keptPageDialog(0));
    }
};

QTEST_MAIN(CompetitorPageTest)
#include "competitor_page_test.moc"
