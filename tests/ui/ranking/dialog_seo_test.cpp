// The natural-ranking page: live runs against the search stand-in (ranks, stop, refusals, the
// window closing mid-run), sorting, copying, deleting, the reload after an add and the page
// count.

#include "ui/ranking/dialog_seo.h"

#include <QClipboard>
#include <QComboBox>
#include <QElapsedTimer>
#include <QLabel>
#include <QMenu>
#include <QPlainTextEdit>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QtTest>
#include <algorithm>
#include <memory>

#include "../../unattended/loopback_smtp_server.h"
#include "closed_port.h"
#include "core/settings.h"
#include "engine/run_lock.h"
#include "net/proxy_list.h"
#include "ranking_test_support.h"
#include "ui/common/async_task.h"
#include "ui/ranking/dialog_add_keywords.h"
#include "ui/skin/ybutton.h"
#include "ui_test_support.h"
#include "unattended/alert_settings.h"

using namespace velquist;
using namespace velquist::testing;
using velquist::ui::CDialogSeo;
using velquist::ui::CRankingListPage;
using velquist::ui::CVelquistDlg;
using velquist::ui::CYButton;
using velquist::ui::PageTab;

namespace {

// How long a run may take before the test gives up on it: a bound, not a speed. Under
// ThreadSanitizer on a loaded machine a run of slow pages took over 30 s.
constexpr int kRunWaitMs = 120000;
// Site names as UseSites stores them and ColumnOf finds their columns; the fixture stores kGamma
// with flag 0, which is why its column stays hidden while kAlpha and kBeta show.
const QString kAlpha = QStringLiteral("www.alpha.com");
const QString kBeta = QStringLiteral("shop.beta.cn");
const QString kGamma = QStringLiteral("www.gamma.com");

// A data folder with three sites (the third disabled), the stand-in serving `world`, and the
// page once open() has made it.
struct SeoFixture {
    // The default world serves no keywords, so tests that never start a run need no entries. The
    // process flags and page count live in Process(), which all tests share, so both are reset
    // before the sites are stored.
    explicit SeoFixture(const std::string& world = World({})) : standin(world) {
        ResetProcessFlags();
        // A test that changes the page count (the End-key test sets 10) would otherwise hand that
        // count on to the next test's runs.
        Process().pageCount = RankSettings::kDefaultPageCount;
        UseSites(data.paths.databasePath,
                 {{kAlpha.toStdString(), 1}, {kBeta.toStdString(), 1}, {kGamma.toStdString(), 0}});
    }
    // The body runs before any member is destroyed, so the page is released explicitly first;
    // otherwise the flags would be reset while the page and its run still exist and could set them
    // again.
    ~SeoFixture() {
        page.reset();
        ResetProcessFlags();
    }

    // Builds the page against the served world: its host, its CA file and a 20 s HTTP timeout. It
    // waits until the list has been read, so callers see the stored rows. The returned pointer
    // stays owned by the fixture.
    CDialogSeo* open() {
        ui::RankingPageContext context;
        context.paths = data.paths;
        context.hosts.searchHost = standin.host();
        context.hosts.caFile = standin.caFile();
        context.hosts.httpTimeoutSeconds = 20;
        // Each run passes through here before it starts: NoPauses is applied to it and its address
        // is kept, so waitingKeywords can watch the queue of the run in progress.
        context.prepareRun = [this](QueryPage& run) {
            NoPauses(run);
            runPage = &run;
        };
        page = std::make_unique<CDialogSeo>(context);
        // Shown so that clicks and visualRect land on laid-out cells; a hidden view has no
        // geometry to click on.
        page->resize(1250, 640);
        page->show();
        WaitForRows(page.get());
        return page.get();
    }
    // The keywords of the last run that no worker has taken yet.
    int waitingKeywords() const { return static_cast<int>(runPage->queue.count()); }
    ui::CMyReportControl* list() const { return page->list(); }
    // Rows and columns are looked up by their text, so the helpers still find the right cell after
    // a sort has moved the rows.
    int row(const char* keyword) const { return RowOf(list(), QString::fromUtf8(keyword)); }
    QString cell(const char* keyword, const QString& site) const {
        return Cell(list(), row(keyword), ColumnOf(list(), site));
    }
    // The real tool button is clicked rather than its slot called, so a disabled button takes no
    // action, as it would for a user.
    void press(CRankingListPage::Tool tool) const {
        QTest::mouseClick(page->tool(tool), Qt::LeftButton);
    }
    // Right-clicks the keyword's row and returns the menu's "继续未完成的查询", still open.
    QAction* continueAction(const char* keyword) const {
        // Column 1 of the keyword's row. It is scrolled into view first so that the right-click
        // lands on it. The caller has to hide the menu again before the next right-click.
        const QModelIndex index = list()->reportModel()->index(row(keyword), 1);
        list()->scrollTo(index);
        QTest::mouseClick(list()->viewport(), Qt::RightButton, {},
                          list()->visualRect(index).center());
        for (QAction* action : page->rowMenu()->actions())
            if (action->text() == QStringLiteral("继续未完成的查询")) return action;
        return nullptr;
    }
    // Reads the cell's ToolTipRole, where a failed check gives its reason and an empty cell gives
    // an empty string.
    QString tip(const char* keyword, const QString& site) const {
        return list()
            ->reportModel()
            ->index(row(keyword), ColumnOf(list(), site))
            .data(Qt::ToolTipRole)
            .toString();
    }
    // Scans every row and every site column from kFirstSiteColumn onward, and returns true at the
    // first cell that still shows kQueryingText.
    bool anyQuerying() const {
        for (int row = 0; row < list()->reportModel()->rowCount(); ++row)
            for (int column = CDialogSeo::kFirstSiteColumn;
                 column < list()->reportModel()->columnCount(); ++column)
                if (Cell(list(), row, column) == QString::fromUtf8(ui::kQueryingText)) return true;
        return false;
    }
    // The look between runs: the start button is enabled with its idle label, and add, import,
    // export and the page-count box are enabled. A run disables those four controls, as the first
    // run test checks.
    bool idleLook() const {
        return page->tool(CRankingListPage::kStart)->isEnabled() &&
               page->tool(CRankingListPage::kStart)->text() == QStringLiteral("开始查询") &&
               page->tool(CRankingListPage::kAdd)->isEnabled() &&
               page->tool(CRankingListPage::kImport)->isEnabled() &&
               page->tool(CRankingListPage::kExport)->isEnabled() &&
               page->pageCountBox()->isEnabled();
    }

    // Member order counts: the folder and notifier are made before the served world and the page
    // that uses them, and they are destroyed after both.
    DataFolder data;
    ScriptedNotifier notifier;
    StandinProcess standin;
    std::unique_ptr<CDialogSeo> page;
    // Points into the run the page owns, so it is only meaningful while that run goes.
    QueryPage* runPage = nullptr;  // the last run's, while it goes
};

// Each "slowN" keyword gets a first page of ten other results and alpha first on page two, with
// each page held back by delayMs. A keyword therefore takes at least two delays and ends at rank
// 11 on page 2.
std::string SlowWorld(int keywords, int delayMs) {
    std::vector<std::string> entries;
    for (int i = 0; i < keywords; ++i)
        entries.push_back(WorldEntry("slow" + std::to_string(i), R"([10, ["www.alpha.com"]])",
                                     "\"delay_ms\": " + std::to_string(delayMs)));
    return World(entries);
}

// The same "slowN" names in the same order, for adding to the database and for checking cells.
std::vector<std::string> SlowKeywords(int keywords) {
    std::vector<std::string> names;
    for (int i = 0; i < keywords; ++i) names.push_back("slow" + std::to_string(i));
    return names;
}

// Appended to an end message only when something was left without a result; a run with no failures
// ends with just "查询完毕！".
constexpr const char* kContinueHint = "未完成的关键词可在列表的右键菜单中选择“继续未完成的查询”。";

// The .arg chain fills %1 to %4 in order: ticked keywords, keywords in the run's queue or in hand,
// keywords done, keywords left. For example, seven ticked and just started gives Status(7, 7, 0,
// 7).
QString Status(int selected, int querying, int finished, int remaining) {
    return QStringLiteral("当前选中 [%1] 词，正在查询 [%2] 词，查询完成 [%3] 词，剩余 [%4] 词")
        .arg(selected)
        .arg(querying)
        .arg(finished)
        .arg(remaining);
}

}  // namespace

class DialogSeoTest : public QObject {
    Q_OBJECT

  private slots:
    // Runs after the last test, so a worker from any stopped or abandoned run that is still alive
    // fails the whole suite rather than going unnoticed.
    void cleanupTestCase() { QVERIFY(velquist::testing::AllRunWorkersEnded()); }

    // The tip beside the page count is one line: cut with "…" where the page is too narrow
    // (the window's default size, 80 % of a 1280 x 800 screen), whole where it is wide, and
    // whole in its tooltip either way.
    void thePageCountTipEndsInAnEllipsisWhereItCannotFit() {
        SeoFixture f;
        f.open();
        auto* tip = f.page->findChild<QLabel*>(QStringLiteral("pageCountTip"));
        QVERIFY(tip);
        const QString whole = QString::fromUtf8(ui::kPageCountTip);
        // 1022 px is near the default width the comment above gives, where the tip has to be cut;
        // 1900 px leaves room for the whole tip.
        for (const int width : {1022, 1900}) {
            f.page->resize(width, 600);
            QCoreApplication::processEvents();
            // The label's right edge stays inside the page at both widths, so it is never pushed
            // out of sight.
            QVERIFY2(tip->geometry().right() < f.page->width(), qPrintable(QString::number(width)));
            QVERIFY(tip->fontMetrics().horizontalAdvance(tip->text()) <= tip->width());
            QCOMPARE(tip->toolTip(), whole);
            if (width == 1022) {
                // U+2026 is the single ellipsis character that the cut text ends with.
                QVERIFY2(tip->text().endsWith(QChar(0x2026)), qPrintable(tip->text()));
                // chopped(1) drops the ellipsis; what remains must be the start of the whole tip,
                // so the cut only shortens it and never rewords it.
                QVERIFY(whole.startsWith(tip->text().chopped(1)));
            } else {
                QCOMPARE(tip->text(), whole);
            }
        }
    }

    void sevenTickedKeywordsShowEveryPlantedRankInItsSiteColumn() {
        // A bracketed list is one result page and a bare number is a page of that many other
        // results. 办公家具 has ten results and then beta second, so beta is 10 + 2 = 12th on page 2.
        // kw6's first page holds a single entry, yet alpha is 11th on page 2, so each earlier page
        // counts as ten positions. A URL with a path still counts for its site, and "verify" makes
        // both sites' checks fail.
        SeoFixture f(World({
            WorldEntry("鲜花速递", R"([["a.com","b.com","www.alpha.com/x"]])"),
            WorldEntry("办公家具", R"([10, ["c.com","shop.beta.cn/p"]])"),
            WorldEntry("玫瑰花 批发", R"([["shop.beta.cn","www.alpha.com"]])"),
            WorldEntry("velquist demo", R"([10, 10, ["www.alpha.com/d"]])"),
            WorldEntry("wedding flowers", R"([["x.com"]])"),
            WorldEntry("kw6", R"([["shop.beta.cn/q"], ["www.alpha.com"]])"),
            WorldEntry("验证页", R"([["www.alpha.com"]])", R"("verify": true)"),
        }));
        // "未勾选" is stored but unticked at the next step, so the run must leave it alone.
        AddNatural(f.data.paths.databasePath,
                   {"鲜花速递", "办公家具", "玫瑰花 批发", "velquist demo", "wedding flowers",
                    "kw6", "验证页", "未勾选"});
        f.open();
        QVERIFY(f.standin.started());
        // Only enabled sites have a visible column.
        QVERIFY(!f.list()->isColumnHidden(ColumnOf(f.list(), kAlpha)));
        QVERIFY(!f.list()->isColumnHidden(ColumnOf(f.list(), kBeta)));
        QVERIFY(f.list()->isColumnHidden(ColumnOf(f.list(), kGamma)));

        // The header box ticks all eight rows; unticking one leaves the seven that Status(7, 0, 0,
        // 0) expects.
        ClickHeaderBox(f.list());
        ClickTick(f.list(), f.row("未勾选"));
        QCOMPARE(f.page->statusText(), Status(7, 0, 0, 0));

        // While the run goes, the start button becomes the stop button and stays enabled, and
        // every control that could change the list is disabled.
        f.press(CRankingListPage::kStart);
        // Busy look, and every queued row waits for its result.
        QCOMPARE(f.page->tool(CRankingListPage::kStart)->text(), QStringLiteral("停止查询"));
        QVERIFY(f.page->tool(CRankingListPage::kStart)->isEnabled());
        QVERIFY(!f.page->tool(CRankingListPage::kAdd)->isEnabled());
        QVERIFY(!f.page->tool(CRankingListPage::kImport)->isEnabled());
        QVERIFY(!f.page->tool(CRankingListPage::kExport)->isEnabled());
        QVERIFY(!f.page->pageCountBox()->isEnabled());
        QCOMPARE(f.cell("鲜花速递", kAlpha), QStringLiteral("正在查询..."));
        // A row outside the run shows nothing in its site cells, not the querying text.
        QCOMPARE(f.cell("未勾选", kAlpha), QString());
        // All seven are in the run at once; none is done yet, so seven are also left.
        QCOMPARE(f.page->statusText(), Status(7, 7, 0, 7));

        // The end message arrives only once the last keyword is done, so it marks the end of the
        // run.
        QTRY_VERIFY_WITH_TIMEOUT(!f.notifier.messages.empty(), kRunWaitMs);
        // One keyword failed and the reason is counted under its own name: the engine's
        // verification page, from the "verify" entry.
        QCOMPARE(f.notifier.messages,
                 std::vector<std::string>{"查询完毕！\n查询失败 [1] 词，未保存 [0] 词\n"
                                          "查询失败原因：搜索引擎要求验证 [1] 词\n" +
                                          std::string(kContinueHint)});
        QCOMPARE(f.notifier.captions.back(), std::string("提示"));
        QVERIFY(f.idleLook());
        QCOMPARE(f.page->statusText(), Status(7, 0, 7, 0));
        // The process-wide flags show that no run is going and that the last one has ended.
        QVERIFY(!Process().queryRunning);
        QVERIFY(Process().queryFinished);

        // Expected cells per keyword. Ranks read from the world entries above: alpha is third on
        // 鲜花速递's only page, and 10 + 10 + 1 = 21st on page 3 for "velquist demo".
        const struct {
            const char* keyword;
            const char* alpha;
            const char* beta;
        } expected[] = {
            {"鲜花速递", "第3名，第1页", "无"},
            {"办公家具", "无", "第12名，第2页"},
            {"玫瑰花 批发", "第2名，第1页", "第1名，第1页"},
            {"velquist demo", "第21名，第3页", "无"},
            {"wedding flowers", "无", "无"},
            {"kw6", "第11名，第2页", "第1名，第1页"},
            {"验证页", "查询失败", "查询失败"},
            {"未勾选", "", ""},
        };
        for (const auto& want : expected) {
            QCOMPARE(f.cell(want.keyword, kAlpha), QString::fromUtf8(want.alpha));
            QCOMPARE(f.cell(want.keyword, kBeta), QString::fromUtf8(want.beta));
            // Only queried keywords get a check time, so the unticked row's time column must stay
            // empty.
            const bool queried = std::string(want.keyword) != "未勾选";
            QCOMPARE(!Cell(f.list(), f.row(want.keyword), CDialogSeo::kTimeColumn).isEmpty(),
                     queried);
        }
        const QModelIndex failed =
            f.list()->reportModel()->index(f.row("验证页"), ColumnOf(f.list(), kAlpha));
        // A failed check is painted in the failure colour, so it cannot be mistaken for a rank.
        QCOMPARE(failed.data(Qt::ForegroundRole).value<QColor>(), ui::kFailedCheckColor);
        // Seven queried keywords times two enabled sites gives 14 stored results; the disabled
        // gamma and the unticked keyword add none. Both failed results belong to 验证页.
        QCOMPARE(f.data.count("SELECT COUNT(*) FROM seorank"), 14);
        QCOMPARE(f.data.count("SELECT COUNT(*) FROM seorank WHERE rank='查询失败'"), 2);

        // Live results sort like stored ones: the ranked rows by rank, then "无" and failed
        // checks; the row the run did not query stays last in either direction.
        ClickHeader(f.list(), ColumnOf(f.list(), kAlpha));
        // Sorting clears every tick, so the next start cannot act on rows that have moved.
        QCOMPARE(f.list()->tickedCount(), 0);
        // Ascending puts the ranks in numeric order (2, 3, 11, 21), not text order. The three rows
        // with "无" or a failure follow in any order between them, and the row the run never
        // queried comes last.
        const QStringList rising = ColumnTexts(f.list(), ColumnOf(f.list(), kAlpha));
        QCOMPARE(rising.mid(0, 4),
                 (QStringList{"第2名，第1页", "第3名，第1页", "第11名，第2页", "第21名，第3页"}));
        for (const QString& unranked : rising.mid(4, 3))
            QVERIFY(unranked == "无" || unranked == "查询失败");
        QCOMPARE(rising.last(), QString());
        // A second click reverses the order, except that the never-queried row stays last.
        ClickHeader(f.list(), ColumnOf(f.list(), kAlpha));
        const QStringList falling = ColumnTexts(f.list(), ColumnOf(f.list(), kAlpha));
        for (const QString& unranked : falling.mid(0, 3))
            QVERIFY(unranked == "无" || unranked == "查询失败");
        QCOMPARE(falling.mid(3, 4),
                 (QStringList{"第21名，第3页", "第11名，第2页", "第3名，第1页", "第2名，第1页"}));
        QCOMPARE(falling.last(), QString());
    }

    void stopWithFiveInFlightEndsStoppedWithNothingLeftQuerying() {
        // Eight keywords with 2.5 s per page: the five in hand are still on their first page when
        // the test acts, and three wait in the queue.
        SeoFixture f(SlowWorld(8, 2500));
        AddNatural(f.data.paths.databasePath, SlowKeywords(8));
        f.open();
        QVERIFY(f.standin.started());
        ClickHeaderBox(f.list());
        f.press(CRankingListPage::kStart);
        // Five workers have taken a keyword each and wait for its first page.
        QTRY_COMPARE_WITH_TIMEOUT(f.waitingKeywords(), 3, kRunWaitMs);

        // Deleting during a run is refused before anything is asked.
        f.press(CRankingListPage::kDelete);
        // Delete is refused with a message before the confirmation question is reached, so the
        // notifier records no question.
        QCOMPARE(f.notifier.messages, std::vector<std::string>{"正在查排名，请稍后再试!"});
        QVERIFY(f.notifier.questions.empty());

        // The second press on start stops the run. The button stays disabled until the workers
        // have let go of their keywords, and stopPending reports that wait.
        f.press(CRankingListPage::kStart);
        QVERIFY(!f.page->tool(CRankingListPage::kStart)->isEnabled());
        QVERIFY(f.page->stopPending());
        // Two messages: the earlier delete refusal, and the end message of the stopped run.
        QTRY_COMPARE_WITH_TIMEOUT(int(f.notifier.messages.size()), 2, kRunWaitMs);
        // All five keywords in hand count as failed with the stop as their reason; the three still
        // queued are not counted as failures.
        QCOMPARE(
            f.notifier.messages.back(),
            "当前查询已停止！\n查询失败 [5] 词，未保存 [0] 词\n查询失败原因：查询被停止 [5] 词\n" +
                std::string(kContinueHint));
        QVERIFY(!f.anyQuerying());
        QVERIFY(f.idleLook());
        QVERIFY(Process().queryFinished);

        // The five keywords in hand were cut short: failed checks, never "无"; the others
        // were never taken.
        int cutShort = 0;
        // Each cell is either empty, for a keyword never taken, or a failure; a stopped keyword
        // must never read "无", which would claim the site is absent.
        for (const std::string& keyword : SlowKeywords(8)) {
            const QString alpha = f.cell(keyword.c_str(), kAlpha);
            QVERIFY2(alpha.isEmpty() || alpha == "查询失败", qPrintable(alpha));
            cutShort += alpha == "查询失败";
        }
        QCOMPARE(cutShort, 5);
        // Eight still ticked, none querying, and the five cut short counted as done; after the
        // stop no keyword counts as left.
        QCOMPARE(f.page->statusText(), Status(8, 0, 5, 0));
        // The run let go of its lock: another run may start.
        QVERIFY(QueryRunLock::tryAcquire(f.data.paths.dataFolder, RankKind::Natural).has_value());
    }

    // The end message says what the command line says: how many checks failed and why, and
    // that the engine's layout may have changed when most pages could not be read; a failed
    // cell's tooltip gives its reason.
    void anEndMessageSaysWhyChecksFailedAndAFailedCellTellsWhy_data() {
        // Each row names a situation, the whole expected end message, and the tooltip every failed
        // cell must carry.
        QTest::addColumn<QString>("situation");
        QTest::addColumn<QString>("message");
        QTest::addColumn<QString>("tip");
        // With a single proxy on a closed port, every one of the three keywords fails for the same
        // reason.
        QTest::newRow("the only proxy is down")
            << "dead proxy"
            << QStringLiteral(
                   "查询完毕！\n查询失败 [3] 词，未保存 [0] 词\n"
                   "查询失败原因：所有代理都在休息或无法连接 [3] 词\n") +
                   kContinueHint
            << "查询失败原因：所有代理都在休息或无法连接";
        // Two of the three keywords get pages the page parser cannot read. The message adds the
        // line warning that the engine's layout may have changed and that those ranks are unknown,
        // not drops.
        QTest::newRow("the engine renamed its address elements")
            << "renamed"
            << QStringLiteral(
                   "查询完毕！\n查询失败 [2] 词，未保存 [0] 词\n"
                   "查询失败原因：页面结构无法识别 [2] 词\n"
                   "搜索引擎的页面结构可能已改变：[2] 词的结果页无法识别，"
                   "这些排名未知，不是下降\n") +
                   kContinueHint
            << "查询失败原因：页面结构无法识别";
    }

    void anEndMessageSaysWhyChecksFailedAndAFailedCellTellsWhy() {
        QFETCH(QString, situation);
        QFETCH(QString, message);
        QFETCH(QString, tip);
        const bool renamed = situation == "renamed";
        // "address_tag" is applied only in the renamed case, and only to two of the three entries,
        // so 鲜花速递 still gets a rank there.
        const std::string moved = renamed ? R"("address_tag": "span")" : "";
        SeoFixture f(World({
            WorldEntry("鲜花速递", R"([["www.alpha.com"]])"),
            WorldEntry("办公家具", R"([["www.alpha.com"]])", moved),
            WorldEntry("玫瑰花 批发", R"([["www.alpha.com"]])", moved),
        }));
        // The dead-proxy case writes a proxy list whose only proxy is a local port with nothing
        // listening.
        if (!renamed)
            QVERIFY(WriteProxyList(ProxyListPath(f.data.paths.dataFolder),
                                   {"http://127.0.0.1:" + std::to_string(ClosedPort())}));
        AddNatural(f.data.paths.databasePath, {"鲜花速递", "办公家具", "玫瑰花 批发"});
        f.open();
        QVERIFY(f.standin.started());
        ClickHeaderBox(f.list());
        f.press(CRankingListPage::kStart);
        QTRY_VERIFY_WITH_TIMEOUT(!f.notifier.messages.empty(), kRunWaitMs);
        QCOMPARE(QString::fromStdString(f.notifier.messages.back()), message);

        // 办公家具 fails in both situations. Its reason shows in the tooltip of every site column,
        // beta included, even though only alpha appears in its world entry.
        QCOMPARE(f.cell("办公家具", kAlpha), QStringLiteral("查询失败"));
        QCOMPARE(f.tip("办公家具", kAlpha), tip);
        QCOMPARE(f.tip("办公家具", kBeta), tip);
        // A found rank has no reason to give.
        if (renamed) QCOMPARE(f.tip("鲜花速递", kAlpha), QString());
    }

    // "继续未完成的查询" checks only what the last run left without a result, here the failed
    // keyword, and every other result stays in the list and in the database.
    void continuingChecksOnlyTheFailedKeywordAndKeepsTheOthers() {
        // One keyword ranks and the other always meets verification, so a finished run leaves
        // exactly one keyword without a result.
        SeoFixture f(World({
            WorldEntry("鲜花速递", R"([["a.com","b.com","www.alpha.com/x"]])"),
            WorldEntry("验证页", R"([["www.alpha.com"]])", R"("verify": true)"),
        }));
        AddNatural(f.data.paths.databasePath, {"鲜花速递", "验证页"});
        f.open();
        QVERIFY(f.standin.started());
        QAction* idle = f.continueAction("鲜花速递");
        QVERIFY(idle);
        // Before any run there is nothing to continue, so the action is offered but disabled.
        QVERIFY(!idle->isEnabled());  // no run has left anything
        // The menu is closed so that the next continueAction opens it again and reads the new
        // state.
        f.page->rowMenu()->hide();

        ClickHeaderBox(f.list());
        f.press(CRankingListPage::kStart);
        QTRY_COMPARE_WITH_TIMEOUT(int(f.notifier.messages.size()), 1, kRunWaitMs);
        // Kept so the continued run's end message can be compared to it: the same keyword fails
        // for the same reason.
        const std::string failedRun = f.notifier.messages.back();
        QCOMPARE(f.cell("鲜花速递", kAlpha), QStringLiteral("第3名，第1页"));
        // The time of the first check; if it stays the same after the continued run, that run
        // never checked 鲜花速递 again.
        const QString firstTime = Cell(f.list(), f.row("鲜花速递"), CDialogSeo::kTimeColumn);

        QAction* resume = f.continueAction("鲜花速递");
        QVERIFY(resume && resume->isEnabled());
        resume->trigger();
        f.page->rowMenu()->hide();
        // Both rows are still ticked, but only the failed keyword is in the run: one querying and
        // one left.
        QCOMPARE(f.page->statusText(), Status(2, 1, 0, 1));
        QCOMPARE(f.cell("验证页", kAlpha), QStringLiteral("正在查询..."));
        QCOMPARE(f.cell("鲜花速递", kAlpha), QStringLiteral("第3名，第1页"));
        QTRY_COMPARE_WITH_TIMEOUT(int(f.notifier.messages.size()), 2, kRunWaitMs);
        QCOMPARE(f.notifier.messages.back(), failedRun);  // it failed again, for the same reason
        QCOMPARE(f.cell("鲜花速递", kAlpha), QStringLiteral("第3名，第1页"));
        QCOMPARE(Cell(f.list(), f.row("鲜花速递"), CDialogSeo::kTimeColumn), firstTime);
        // keywordId 1 is the first keyword added, 鲜花速递. It still has exactly its two results,
        // alpha and beta: the continued run neither removed nor repeated them.
        QCOMPARE(f.data.count("SELECT COUNT(*) FROM seorank WHERE keywordId=1"), 2);
        QVERIFY(f.idleLook());
    }

    // After a stop and a start of the window (which clears the shown results), the keywords
    // the stopped run failed or never reached are what "继续未完成的查询" checks; keywords
    // outside that run are left alone, and once all are done nothing more is offered.
    void aStoppedRunIsContinuedAfterTheWindowStartsAgain() {
        // One fast keyword and seven slow ones with 1.5 s per page. The fast one finishes long
        // before any slow keyword's second page.
        std::vector<std::string> entries = {WorldEntry("done", R"([["www.alpha.com"]])")};
        for (int i = 0; i < 7; ++i)
            entries.push_back(WorldEntry("slow" + std::to_string(i), R"([10, ["www.alpha.com"]])",
                                         R"("delay_ms": 1500)"));
        SeoFixture f(World(entries));
        std::vector<std::string> keywords = {"done"};
        for (const std::string& slow : SlowKeywords(7)) keywords.push_back(slow);
        // Stored but absent from the world and unticked below, so it lies outside both runs.
        keywords.push_back("未勾选");
        AddNatural(f.data.paths.databasePath, keywords);
        f.open();
        QVERIFY(f.standin.started());
        ClickHeaderBox(f.list());
        ClickTick(f.list(), f.row("未勾选"));
        f.press(CRankingListPage::kStart);
        // Stopped as soon as the fast keyword is in: each slow one needs two slow pages.
        QTRY_COMPARE_WITH_TIMEOUT(f.cell("done", kAlpha), QStringLiteral("第1名，第1页"),
                                  kRunWaitMs);
        // Stops the run as soon as the fast keyword has its rank; no slow keyword can have
        // finished by then.
        f.press(CRankingListPage::kStart);
        QTRY_COMPARE_WITH_TIMEOUT(int(f.notifier.messages.size()), 1, kRunWaitMs);
        QVERIFY2(f.notifier.messages.back().starts_with("当前查询已停止！\n"),
                 f.notifier.messages.back().c_str());
        QVERIFY(f.notifier.messages.back().ends_with(kContinueHint));

        // The window starts again: its start clears the stored results.
        f.page.reset();
        // Clears the stored results the way the window's start does, so that the reopened page
        // shows empty cells.
        clearResults(f.data.paths.databasePath);
        f.open();
        QCOMPARE(f.cell("done", kAlpha), QString());
        // Continue is offered from any row, here the unticked one: it depends on what the last run
        // left, not on the ticks.
        QAction* resume = f.continueAction("未勾选");
        QVERIFY(resume && resume->isEnabled());
        resume->trigger();
        f.page->rowMenu()->hide();
        // The reopened page has no ticks, yet the seven slow keywords go into the run; the keyword
        // done before the stop does not.
        QCOMPARE(f.page->statusText(), Status(0, 7, 0, 7));
        QCOMPARE(f.cell("done", kAlpha), QString());
        QCOMPARE(f.cell("slow6", kAlpha), QStringLiteral("正在查询..."));
        QCOMPARE(f.cell("未勾选", kAlpha), QString());

        QTRY_COMPARE_WITH_TIMEOUT(int(f.notifier.messages.size()), 2, kRunWaitMs);
        // This run leaves nothing without a result, so the message is just its first line, with no
        // counts and no hint.
        QCOMPARE(f.notifier.messages.back(), std::string("查询完毕！"));
        for (const std::string& slow : SlowKeywords(7))
            QCOMPARE(f.cell(slow.c_str(), kAlpha), QStringLiteral("第11名，第2页"));
        // The keyword done before the stop, and the one outside the run, were not checked.
        const auto checks = [&f](const char* keyword) {
            // Counts the distinct check times recorded in the history for one keyword, one for
            // each run that checked it.
            return f.data.count((std::string("SELECT COUNT(DISTINCT time) FROM rankhistory JOIN "
                                             "historykeyword ON id=historyKeywordId WHERE "
                                             "keyword='") +
                                 keyword + "'")
                                    .c_str());
        };
        // done was checked once, by the first run. slow6 has a single check time, and 未勾选 was
        // never checked.
        QCOMPARE(checks("done"), 1);
        QCOMPARE(checks("slow6"), 1);
        QCOMPARE(checks("未勾选"), 0);
        // Once every keyword of the stopped run has a result, there is nothing left to continue.
        QAction* after = f.continueAction("done");
        QVERIFY(after && !after->isEnabled());
        f.page->rowMenu()->hide();
    }

    void startRefusalsLeaveThePageAsItWas_data() {
        QTest::addColumn<QString>("situation");
        QTest::addColumn<QString>("message");
        // Each row is one reason start refuses, paired with the single message it must show.
        QTest::newRow("no site") << "no site"
                                 << "请添加推广网址";
        QTest::newRow("no enabled site") << "no enabled site"
                                         << "请选择推广网址";
        QTest::newRow("nothing ticked") << "nothing ticked"
                                        << "请先选择关键词";
        QTest::newRow("another copy runs") << "another copy runs"
                                           << "正在查排名，请稍后再试。";
    }

    void startRefusalsLeaveThePageAsItWas() {
        QFETCH(QString, situation);
        QFETCH(QString, message);
        SeoFixture f;
        AddNatural(f.data.paths.databasePath, {"甲", "乙"});
        // The site list is emptied, so there is no site to check at all.
        if (situation == "no site") UseSites(f.data.paths.databasePath, {});
        // The one remaining site is stored with flag 0, so sites exist but none is enabled.
        if (situation == "no enabled site")
            UseSites(f.data.paths.databasePath, {{"www.alpha.com", 0}});
        // Holding the natural-kind run lock here makes start behave as if another copy of the
        // program were running.
        std::optional<QueryRunLock> otherRun;
        if (situation == "another copy runs")
            otherRun = QueryRunLock::tryAcquire(f.data.paths.dataFolder, RankKind::Natural);
        f.open();
        // Every case but "nothing ticked" ticks all rows, so each refusal is reached for its own
        // reason.
        if (situation != "nothing ticked") ClickHeaderBox(f.list());
        // Set up just before the press, so it records only what this start emits.
        QSignalSpy active(f.page.get(), &CRankingListPage::runActiveChanged);

        f.press(CRankingListPage::kStart);
        QCOMPARE(f.notifier.messages, std::vector<std::string>{message.toStdString()});
        QCOMPARE(f.notifier.captions.back(), std::string("提示"));
        QVERIFY(f.idleLook());
        QVERIFY(!f.page->runActive());
        QVERIFY(!f.anyQuerying());
        QVERIFY(!Process().queryRunning);
        QVERIFY(Process().queryFinished);
        // The other page's start button was given back.
        QCOMPARE(active.count(), 2);
        QCOMPARE(active.last().first().toBool(), false);
    }

    // A start that another copy's run refuses leaves the last run's counts in the status line.
    void aRefusedStartKeepsTheLastRunsCounts() {
        // 乙 has one page of ten other results and no alpha, so it ends with "无"; both keywords
        // finish.
        SeoFixture f(World({WorldEntry("甲", R"([["www.alpha.com"]])"), WorldEntry("乙", "[10]")}));
        AddNatural(f.data.paths.databasePath, {"甲", "乙"});
        f.open();
        QVERIFY(f.standin.started());
        ClickHeaderBox(f.list());
        f.press(CRankingListPage::kStart);
        QTRY_COMPARE_WITH_TIMEOUT(int(f.notifier.messages.size()), 1, kRunWaitMs);
        QCOMPARE(f.page->statusText(), Status(2, 0, 2, 0));

        // Taken only after the first run has ended and released the lock, so acquiring it must
        // succeed.
        const auto otherRun = QueryRunLock::tryAcquire(f.data.paths.dataFolder, RankKind::Natural);
        QVERIFY(otherRun.has_value());
        f.press(CRankingListPage::kStart);
        QCOMPARE(f.notifier.messages.back(), std::string("正在查排名，请稍后再试。"));
        QVERIFY(!f.page->runActive());
        // The refused start keeps the counts of the run that finished, two done and none left,
        // rather than resetting them.
        QCOMPARE(f.page->statusText(), Status(2, 0, 2, 0));
    }

    // With a mail set for alerts, a run in the window ends with one mail: the site that moved
    // up among the gains, and the failed check in its own section, never as a drop.
    void aRunWithAlertsOnMailsWhatMovedAndWhatFailed() {
        // The first check finds alpha third. "later_checks" makes the next check find it first, a
        // gain of 3 − 1 = 2 places, which the mail shows as ↑2.
        SeoFixture f(World({
            WorldEntry("鲜花速递", R"([["a.com","b.com","www.alpha.com/x"]])",
                       R"("later_checks": [{"pages": [["www.alpha.com/x"]]}])"),
            WorldEntry("验证页", R"([["www.alpha.com"]])", R"("verify": true)"),
        }));
        // A local SMTP server that keeps the mails it receives, so the test can read the alert.
        velquist::testing::LoopbackSmtpServer smtp;
        QVERIFY(smtp.start());
        AddNatural(f.data.paths.databasePath, {"鲜花速递", "验证页"});
        f.open();
        QVERIFY(f.standin.started());
        // Each pass clears the messages, ticks everything, starts, and waits both for the end
        // message and for the background pool to drain.
        const auto runAll = [&f] {
            f.notifier.messages.clear();
            f.list()->tickAll();  // the header box would untick what a run left ticked
            f.press(CRankingListPage::kStart);
            QTRY_VERIFY_WITH_TIMEOUT(!f.notifier.messages.empty(), kRunWaitMs);
            // The run's alert reads the settings on the pool after the run: the first run's
            // must be over before alerts are turned on, or it mails too.
            QTRY_VERIFY_WITH_TIMEOUT(velquist::ui::BackgroundTasksPending() == 0, kRunWaitMs);
        };
        // Alerts are off for this pass, so it only records the first standing to compare against.
        runAll();  // alerts off: the first standing, and no mail
        QCOMPARE(f.cell("鲜花速递", kAlpha), QStringLiteral("第3名，第1页"));

        // The settings are saved to the data folder's alert file, where the run's background task
        // reads them after the run.
        AlertSettings alerts;
        alerts.smtpUrl = smtp.url();
        alerts.from = "velquist@example.com";
        alerts.to = {"owner@example.com"};
        std::string error;
        QVERIFY2(SaveAlertSettings(AlertSettingsPath(f.data.paths.dataFolder), alerts, error),
                 error.c_str());
        QTest::qWait(1100);  // the history keeps one check a second
        runAll();
        QCOMPARE(f.cell("鲜花速递", kAlpha), QStringLiteral("第1名，第1页"));
        // Exactly one mail, from the second run; a mail from the first run would make the count
        // two.
        QTRY_COMPARE_WITH_TIMEOUT(static_cast<int>(smtp.mails().size()), 1, kRunWaitMs);

        const auto mail = velquist::testing::ParseMail(smtp.mails().front().data);
        QVERIFY(mail.decoded);
        const QString body = QString::fromStdString(mail.body);
        // The gains section comes first, then alpha's line with its move, then the failures
        // section with 验证页 listed after its heading.
        const qsizetype gains = body.indexOf(QStringLiteral("排名上升（1）："));
        const qsizetype moved = body.indexOf(QStringLiteral("鲜花速递  ") + kAlpha +
                                             QStringLiteral("  第3名，第1页 → 第1名，第1页  ↑2"));
        const qsizetype failures = body.indexOf(QStringLiteral("查询失败（2）："));
        QVERIFY2(gains >= 0 && moved > gains && failures > moved, mail.body.c_str());
        // A failed check must never be reported as a drop, so there is no drop section at all.
        QVERIFY2(!body.contains(QStringLiteral("排名下降")), mail.body.c_str());
        QVERIFY2(body.indexOf(QStringLiteral("验证页")) > failures, mail.body.c_str());
        // The subject carries the gain count as well.
        QVERIFY2(QString::fromStdString(mail.subject).contains(QStringLiteral("上升 1")),
                 mail.subject.c_str());
    }

    void closingTheWindowDuringARunExitsWithinTheBound_data() {
        QTest::addColumn<int>("exitLimitMs");
        QTest::addColumn<int>("delayMs");
        // With 1.5 s pages the stopped run ends well within the 30 s limit. With a 200 ms limit
        // and 2.5 s pages, the window exits while workers are still waiting on their pages.
        QTest::newRow("the stopped run ends first") << 30000 << 1500;
        QTest::newRow("the window goes before the workers") << 200 << 2500;
    }

    void closingTheWindowDuringARunExitsWithinTheBound() {
        QFETCH(int, exitLimitMs);
        QFETCH(int, delayMs);
        // The page is made by the main window here, so the test builds the fixture's parts itself
        // rather than using SeoFixture.
        DataFolder data;
        ScriptedNotifier notifier;
        StandinProcess standin(SlowWorld(8, delayMs));
        QVERIFY(standin.started());
        ResetProcessFlags();
        UseSites(data.paths.databasePath, {{"www.alpha.com", 1}});
        AddNatural(data.paths.databasePath, SlowKeywords(8));
        {
            RecordedDiscovery discovery;
            auto settings = FastSettings(data.paths);
            // How long closing waits for the run before the window exits anyway; the two data rows
            // test both outcomes.
            settings.exitWaitLimit = std::chrono::milliseconds(exitLimitMs);
            settings.hosts.searchHost = standin.host();
            settings.hosts.caFile = standin.caFile();
            settings.hosts.httpTimeoutSeconds = 20;
            // The natural page as the window makes it, and the run's queue seen from here.
            QueryPage* runPage = nullptr;
            auto hooks = QuietHooks(discovery);
            // Every tab but the natural one gets its usual page. The natural page is built the way
            // the window builds it, plus a hook that records the run's page.
            hooks.createPage = [&runPage](PageTab tab, CVelquistDlg& owner) -> QWidget* {
                if (tab != PageTab::Natural) return ui::CreateDefaultPage(tab, owner);
                ui::RankingPageContext context;
                context.paths = owner.settings().paths;
                context.hosts = owner.settings().hosts;
                // Lets the page see that its window is exiting, which is how a closing window can
                // end a run without showing the run-end message.
                context.windowExiting = [&owner] { return owner.exiting(); };
                // Unlike SeoFixture, no NoPauses is applied, so the run keeps whatever pauses the
                // settings give it.
                context.prepareRun = [&runPage](QueryPage& run) { runPage = &run; };
                return new CDialogSeo(context, &owner);
            };
            CVelquistDlg window(settings, hooks);
            window.openWindow();
            // Opening the tab is what calls createPage and makes the natural page.
            QTest::mouseClick(window.button(CVelquistDlg::kTabNatural), Qt::LeftButton);
            auto* page = qobject_cast<CDialogSeo*>(window.page(PageTab::Natural));
            QVERIFY(page);
            QVERIFY(WaitForRows(page));
            ClickHeaderBox(page->list());
            QTest::mouseClick(page->tool(CRankingListPage::kStart), Qt::LeftButton);
            // Both the page and the window report the run, which is why closing has to deal with
            // it.
            QVERIFY(page->runActive());
            QVERIFY(window.queryBusy());
            // Five workers are in the middle of a keyword each.
            QVERIFY(runPage);
            // Eight keywords minus the five in hand leave three in the queue.
            QTRY_COMPARE_WITH_TIMEOUT(int(runPage->queue.count()), 3, kRunWaitMs);

            QSignalSpy finished(&window, &CVelquistDlg::exitFinished);
            // Answers yes to the close question, so the close goes ahead with the run still going.
            notifier.answers = {true};
            QElapsedTimer clock;
            clock.start();
            QTest::mouseClick(window.button(CVelquistDlg::kClose), Qt::LeftButton);
            // Waits for the single exitFinished signal. Either way the window must be gone within
            // 30 s, the longer of the two limits.
            QTRY_COMPARE_WITH_TIMEOUT(finished.count(), 1, 31000);
            QVERIFY2(clock.elapsed() < 30000, qPrintable(QString::number(clock.elapsed())));
        }
        // Workers that outlived the window end without reaching it.
        QTRY_VERIFY_WITH_TIMEOUT(Process().queryFinished.load(), 15000);
        // Gives any late queued event a moment to arrive before the test checks that no message
        // was shown.
        QTest::qWait(50);
        // A closing window shows no run-end message.
        QVERIFY(notifier.messages.empty());
        // The workers that outlived the window leave the process flags set; they are cleared here
        // since no fixture does it.
        ResetProcessFlags();
    }

    // Ticks two rows first to prove that every header click, on any column, clears them.
    void sortingClearsTicksAndPutsUnrankedAndFailedLast() {
        SeoFixture f;
        AddNatural(f.data.paths.databasePath, {"k1", "k2", "k3", "k4", "k5"});
        // Stored results as an earlier run left them: a failed check after one page has passed
        // only ten positions, fewer than a real rank.
        QVERIFY(
            f.data.exec("INSERT INTO seorank (rank,url,keywordId,rankNum) VALUES "
                        "('第14名，第2页','www.alpha.com',1,14),('查询失败','www.alpha.com',2,10),"
                        "('第3名，第1页','www.alpha.com',3,3),('无','www.alpha.com',4,50)"));
        // Each keyword's time is built from its id, so times rise with the id; k3 is then moved
        // earlier than all the others.
        QVERIFY(f.data.exec("UPDATE seokeyword SET time='2024-05-0' || keywordId || ' 10:00:00'"));
        QVERIFY(f.data.exec("UPDATE seokeyword SET time='2024-04-30 10:00:00' WHERE keywordId=3"));
        // k5 was never queried: it goes after every checked row, ascending and descending.
        QVERIFY(f.data.exec("UPDATE seokeyword SET time=NULL WHERE keywordId=5"));
        f.open();
        // Rows 0 and 2 are k1 and k3 while the list is still in id order.
        ClickTick(f.list(), 0);
        ClickTick(f.list(), 2);
        QCOMPARE(f.list()->tickedCount(), 2);

        const int alpha = ColumnOf(f.list(), kAlpha);
        // Alpha ascending: k3 (3rd), k1 (14th), then the failure, then "无", then k5. The failure's
        // rankNum of 10 is below k1's 14, yet it still sorts after every real rank. Descending
        // reverses the checked rows while k5 stays last. On the time column, k5's empty time comes
        // first ascending and last descending.
        const struct {
            int column;
            QStringList keywords;
        } clicks[] = {
            {alpha, {"k3", "k1", "k2", "k4", "k5"}},
            {alpha, {"k4", "k2", "k1", "k3", "k5"}},
            {CDialogSeo::kKeywordColumn, {"k1", "k2", "k3", "k4", "k5"}},
            {CDialogSeo::kTimeColumn, {"k5", "k3", "k1", "k2", "k4"}},
            {CDialogSeo::kTimeColumn, {"k4", "k2", "k1", "k3", "k5"}},
        };
        // Each sort must leave no tick and the header box unchecked.
        for (const auto& click : clicks) {
            ClickHeader(f.list(), click.column);
            QCOMPARE(ColumnTexts(f.list(), CDialogSeo::kKeywordColumn), click.keywords);
            QCOMPARE(f.list()->tickedCount(), 0);
            QVERIFY(!f.list()->reportHeader()->isChecked());
        }
    }

    // A large list keeps cells only for rows with something to show; the others must still
    // read, sort and take a changed site column like rows of empty cells.
    void rowsWithoutResultsKeepNoCellsAndShowAsEmptyOnes() {
        SeoFixture f;
        AddNatural(f.data.paths.databasePath, {"k1", "k2", "k3"});
        // k1 ranks for alpha; k2 was queried but its only result is for a site since removed.
        QVERIFY(
            f.data.exec("INSERT INTO seorank (rank,url,keywordId,rankNum) VALUES "
                        "('第3名，第1页','www.alpha.com',1,3),('无','www.removed.com',2,50)"));
        // Only k1 and k2 get a check time; k3 never had one.
        QVERIFY(f.data.exec("UPDATE seokeyword SET time='2024-05-01 10:00:00' WHERE keywordId<3"));
        f.open();
        const std::vector<ui::RankRow>& rows = f.page->rows();
        QCOMPARE(int(rows.size()), 3);
        // Rows that were queried hold one cell per site column; k3, never queried, holds none at
        // all.
        QCOMPARE(rows[0].cells.size(), f.page->siteColumns().size());
        QCOMPARE(rows[1].cells.size(), f.page->siteColumns().size());
        QVERIFY(rows[2].cells.empty());
        QCOMPARE(f.cell("k1", kAlpha), QStringLiteral("第3名，第1页"));
        for (const char* keyword : {"k2", "k3"})
            for (const QString& site : {kAlpha, kBeta, kGamma}) {
                QCOMPARE(f.cell(keyword, site), QString());
                QCOMPARE(f.tip(keyword, site), QString());
            }
        // A row without cells must look exactly like a row whose cells are empty, down to the
        // foreground colour.
        QCOMPARE(f.list()->reportModel()->index(f.row("k3"), ColumnOf(f.list(), kAlpha))
                     .data(Qt::ForegroundRole)
                     .value<QColor>(),
                 f.list()->reportModel()->index(f.row("k2"), ColumnOf(f.list(), kAlpha))
                     .data(Qt::ForegroundRole)
                     .value<QColor>());

        // Never checked for alpha: after the ranked row, in their order, either way.
        const int alpha = ColumnOf(f.list(), kAlpha);
        // Both directions keep k1 first and then k2 and k3 in id order: rows never checked for
        // alpha do not reorder among themselves.
        for (int click = 0; click < 2; ++click) {
            ClickHeader(f.list(), alpha);
            QCOMPARE(ColumnTexts(f.list(), CDialogSeo::kKeywordColumn),
                     QStringList({"k1", "k2", "k3"}));
        }

        // A new site column: rows with cells get one more, the others still none.
        UseSites(f.data.paths.databasePath, {{kAlpha.toStdString(), 1},
                                             {kBeta.toStdString(), 1},
                                             {kGamma.toStdString(), 0},
                                             {"www.new.com", 1}});
        // Picks up the fourth site from the database without reloading the list.
        f.page->syncSites(false);
        QCOMPARE(f.page->siteColumns().size(), std::size_t(4));
        const auto shown = [&f](const char* keyword) {
            return f.page->rows()[std::size_t(f.row(keyword))];
        };
        // k1's cells grow by one for the new site while its alpha rank stays; k3 still holds no
        // cells.
        QCOMPARE(shown("k1").cells.size(), std::size_t(4));
        QVERIFY(shown("k3").cells.empty());
        QCOMPARE(f.cell("k1", kAlpha), QStringLiteral("第3名，第1页"));
        QCOMPARE(f.cell("k3", QStringLiteral("www.new.com")), QString());
    }

    void copyingPutsTheTickedKeywordsOnePerLine() {
        SeoFixture f;
        AddNatural(f.data.paths.databasePath, {"苹果", "香蕉", "橙子", "葡萄"});
        f.open();
        // The copy action is taken by its position in the menu, and its text is checked so that a
        // reordered menu fails here rather than triggering another action.
        QAction* copy = f.page->rowMenu()->actions().at(1);
        QCOMPARE(copy->text(), QStringLiteral("复制"));

        // With nothing ticked, copy only shows a message.
        copy->trigger();
        QCOMPARE(f.notifier.messages.back(), std::string("您还未选择要复制的关键词！"));

        // Rows 0, 2 and 3 in id order: the first, third and fourth fruits.
        for (int row : {0, 2, 3}) ClickTick(f.list(), row);
        copy->trigger();
        const QString copied = QGuiApplication::clipboard()->text();
        // The ticked keywords are joined by single newlines with no trailing one, so the split
        // yields exactly three items.
        QCOMPARE(copied.split(QLatin1Char('\n')), (QStringList{"苹果", "橙子", "葡萄"}));
        QCOMPARE(f.notifier.messages.back(), std::string("[ 3 ] 个关键词已成功复制到粘贴板上！"));

        const auto doubleClick = [&f](int row, int column) {
            const QRect rect = f.list()->visualRect(f.list()->reportModel()->index(row, column));
            QTest::mouseDClick(f.list()->viewport(), Qt::LeftButton, {}, rect.center());
        };
        // Double-clicking a keyword cell copies just that keyword, whether or not it is ticked.
        doubleClick(1, CDialogSeo::kKeywordColumn);
        QCOMPARE(QGuiApplication::clipboard()->text(), QStringLiteral("香蕉"));
        QCOMPARE(f.notifier.messages.back(), std::string("【香蕉】已成功复制到粘贴板上！"));
        const auto shown = f.notifier.messages.size();
        // The same gesture on the time column copies nothing and shows no message.
        doubleClick(1, CDialogSeo::kTimeColumn);
        QCOMPARE(f.notifier.messages.size(), shown);

        // A keyword row without text (written by another program) gives nothing to copy.
        QVERIFY(f.data.exec("INSERT INTO seokeyword (keyword,keywordId) VALUES ('',9)"));
        f.page->reload();
        QVERIFY(WaitForRows(f.page.get()));
        doubleClick(4, CDialogSeo::kKeywordColumn);
        QCOMPARE(f.notifier.messages.back(), std::string("获取关键词失败，请重新操作！"));
        ClickTick(f.list(), 4);
        copy->trigger();
        QCOMPARE(f.notifier.messages.back(), std::string("获取关键词失败，请重新操作！"));
    }

    // The list is read on the background pool: the page opens at once and keeps answering while
    // another program holds the database, and shows the rows once they could be read.
    void theListIsReadOffTheWindowsThread() {
        // The page is built directly rather than through open(), because open() waits for rows
        // that cannot arrive while the lock is held.
        SeoFixture f;
        AddNatural(f.data.paths.databasePath, {"一", "二", "三"});
        DbConnection writer(f.data.paths.databasePath);
        // An exclusive transaction blocks readers, so the page's read stays pending until the
        // rollback.
        QCOMPARE(writer.execute("BEGIN EXCLUSIVE"), kSqliteOk);
        ui::RankingPageContext context;
        context.paths = f.data.paths;
        CDialogSeo page(context);
        page.show();
        QSignalSpy shown(&page, &CRankingListPage::rowsReloaded);
        QVERIFY(page.loading());
        QVERIFY(page.rows().empty());
        // The window goes on meanwhile: a click on the page count is handled at once.
        page.pageCountBox()->setFocus();
        // Home selects the page count box's first entry; the change is handled at once while the
        // list read is still blocked.
        QTest::keyClick(page.pageCountBox(), Qt::Key_Home);
        QCOMPARE(page.pageCountBox()->currentText(), QStringLiteral("1"));
        QVERIFY(page.loading());

        QCOMPARE(writer.execute("ROLLBACK"), kSqliteOk);
        // Exactly one reload arrives once the lock is gone, and only then does the page stop
        // reporting loading.
        QTRY_COMPARE_WITH_TIMEOUT(shown.count(), 1, 30000);
        QVERIFY(!page.loading());
        QCOMPARE(ColumnTexts(page.list(), CDialogSeo::kKeywordColumn),
                 (QStringList{"一", "二", "三"}));
    }

    void anAddKeepsTheTickedKeywordsAndTicksTheNewOnes() {
        SeoFixture f;
        AddNatural(f.data.paths.databasePath, {"a1", "a2", "a3", "a4"});
        f.open();
        // Sorted, the rows no longer stand in id order: ticks must follow the keywords.
        ClickHeader(f.list(), CDialogSeo::kKeywordColumn);
        ClickHeader(f.list(), CDialogSeo::kKeywordColumn);
        QCOMPARE(ColumnTexts(f.list(), 1), (QStringList{"a4", "a3", "a2", "a1"}));
        // Rows 0 and 3 of the descending order are a4 and a1.
        ClickTick(f.list(), 0);
        ClickTick(f.list(), 3);

        // WhenModalShown acts once the add dialog is up. It enters two new keywords and a2, which
        // already exists, and confirms with the dialog's OK button.
        WhenModalShown<ui::CDialogAddSeo>([](ui::CDialogAddSeo* dialog) {
            dialog->editor()->setPlainText(QStringLiteral("b1\nb2\na2"));
            auto* ok = dialog->findChild<CYButton*>(QStringLiteral("okButton"));
            QTest::mouseClick(ok, Qt::LeftButton);
        });
        f.press(CRankingListPage::kAdd);
        QVERIFY(WaitForRows(f.page.get()));

        // The duplicate a2 is skipped and the rest are added; this message says so.
        QCOMPARE(f.notifier.messages.back(),
                 std::string("您添加的内容包含已有的或重复的项，其余项已添加完毕"));
        // After the add's reload the rows are back in id order, with the new keywords after the
        // old ones.
        QCOMPARE(ColumnTexts(f.list(), 1), (QStringList{"a1", "a2", "a3", "a4", "b1", "b2"}));
        QStringList ticked;
        for (int row : f.list()->collectTicked()) ticked << Cell(f.list(), row, 1);
        // The earlier ticks follow their keywords (a1 and a4), the new keywords are ticked as
        // well, and the skipped duplicate is not.
        QCOMPARE(ticked, (QStringList{"a1", "a4", "b1", "b2"}));
        QCOMPARE(f.page->statusText(), Status(4, 0, 0, 0));
    }

    void deletingAsksFirstAndRemovesTheTickedKeywords_data() {
        QTest::addColumn<bool>("tick");
        QTest::addColumn<bool>("answer");
        QTest::addColumn<QStringList>("left");
        QTest::addColumn<QString>("message");
        // Each row sets whether rows are ticked, the answer given to the question, the keywords
        // left, and the message expected, empty meaning none.
        QTest::newRow("nothing ticked")
            << false << true << QStringList{"d1", "d2", "d3"} << "未选择关键词!";
        QTest::newRow("answered no") << true << false << QStringList{"d1", "d2", "d3"} << "";
        QTest::newRow("answered yes") << true << true << QStringList{"d2"} << "";
    }

    void deletingAsksFirstAndRemovesTheTickedKeywords() {
        QFETCH(bool, tick);
        QFETCH(bool, answer);
        QFETCH(QStringList, left);
        QFETCH(QString, message);
        SeoFixture f;
        AddNatural(f.data.paths.databasePath, {"d1", "d2", "d3"});
        f.open();
        if (tick) {
            ClickTick(f.list(), 0);
            ClickTick(f.list(), 2);
        }
        // The scripted answer to the confirmation question, if one is asked.
        f.notifier.answers = {answer};
        QSignalSpy reloaded(f.page.get(), &CRankingListPage::rowsReloaded);
        f.press(CRankingListPage::kDelete);
        // A question is asked only when something is ticked; with nothing ticked the refusal
        // message comes instead.
        if (tick)
            QCOMPARE(f.notifier.questions, std::vector<std::string>{"确认删除选中的关键词吗？？"});
        else
            QVERIFY(f.notifier.questions.empty());
        // Only a confirmed delete reloads the list, so only then does the test wait for it.
        if (tick && answer) QTRY_COMPARE(reloaded.count(), 1);
        QCOMPARE(ColumnTexts(f.list(), 1), left);
        // The database must agree with the list: either all three keywords, or only the untouched
        // d2.
        QCOMPARE(f.data.count("SELECT COUNT(*) FROM seokeyword"), int(left.size()));
        QCOMPARE(f.notifier.messages.empty(), message.isEmpty());
        if (!message.isEmpty()) QCOMPARE(f.notifier.messages.back(), message.toStdString());
    }

    void thePageCountIsReadAtOpeningAndWrittenAtOnce() {
        SeoFixture f;
        // The page count is written before opening, to check that open reads it instead of the
        // default.
        QVERIFY(RankSettings(f.data.paths.settingsPath).writePageCount(3));
        f.open();
        QCOMPARE(f.page->pageCountBox()->currentText(), QStringLiteral("3"));
        // Opening also publishes the count process-wide, where runs read it.
        QCOMPARE(Process().pageCount.load(), 3);
        f.page->pageCountBox()->setFocus();
        // End selects the box's last entry, 10. It is written to the settings file and to the
        // process at once, with no further step.
        QTest::keyClick(f.page->pageCountBox(), Qt::Key_End);
        QCOMPARE(f.page->pageCountBox()->currentText(), QStringLiteral("10"));
        QCOMPARE(RankSettings(f.data.paths.settingsPath).readPageCount(0), 10);
        QCOMPARE(Process().pageCount.load(), 10);
    }

    void siteColumnsFollowTheEnabledSites() {
        SeoFixture f;
        f.open();
        // gamma's column exists but is hidden, since the fixture stores it disabled.
        const int gamma = ColumnOf(f.list(), kGamma);
        QVERIFY(f.list()->isColumnHidden(gamma));
        UseSites(
            f.data.paths.databasePath,
            {{"www.alpha.com", 0}, {"shop.beta.cn", 1}, {"www.gamma.com", 1}, {"www.new.com", 1}});
        // After the sync, columns follow the new flags: gamma shows, alpha hides, and the new site
        // gets a visible column after gamma's.
        f.page->syncSites(true);
        QVERIFY(!f.list()->isColumnHidden(gamma));
        QVERIFY(f.list()->isColumnHidden(ColumnOf(f.list(), kAlpha)));
        const int added = ColumnOf(f.list(), QStringLiteral("www.new.com"));
        QVERIFY(added > gamma);
        QVERIFY(!f.list()->isColumnHidden(added));
    }

    void theStatusLineKeepsItsPiecesAndCutsTheLastOneWithDots() {
        const QFont plain = ui::SkinFont(12);
        const QFontMetrics plainMetrics(plain);
        const QFontMetrics boldMetrics(ui::SkinFont(12, true));
        // At 2000 px everything fits. Nine pieces: the four numbers, set apart from the five text
        // pieces so they can be drawn bold.
        const auto wide = ui::StatusLinePieces({7, 7, 3, 4}, 94, 2000, plainMetrics, boldMetrics);
        QCOMPARE(int(wide.size()), 9);
        QString joined;
        for (const auto& piece : wide) {
            // A piece is marked as a number exactly when its text is all digits.
            QCOMPARE(piece.number, QRegularExpression("^\\d+$").match(piece.text).hasMatch());
            joined += piece.text;
        }
        QCOMPARE(joined, QStringLiteral("当前选中 7 词，正在查询 7 词，查询完成 3 词，剩余 4 词"));

        // The limit leaves room, from x = 94, for the first label, 30 px more, and the text up to
        // "正在", so the line must be cut partway through.
        const int limit = 94 + plainMetrics.horizontalAdvance(QStringLiteral("当前选中 ")) + 30 +
                          plainMetrics.horizontalAdvance(QStringLiteral(" 词，正在"));
        const auto cut = ui::StatusLinePieces({7, 7, 3, 4}, 94, limit, plainMetrics, boldMetrics);
        // Pieces beyond the limit are dropped, so the cut line has fewer pieces than the full one.
        QVERIFY(cut.size() < wide.size());
        const auto& last = cut.back();
        QVERIFY(last.text.endsWith(QStringLiteral("..")));
        // The last piece ends with dots and still ends at or before the limit.
        QVERIFY(last.x + plainMetrics.horizontalAdvance(last.text) <= limit);
    }
};

int main(int argc, char** argv) {
    // Uses the offscreen platform unless one is set, so the widget tests run without a display.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    DialogSeoTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "dialog_seo_test.moc"
