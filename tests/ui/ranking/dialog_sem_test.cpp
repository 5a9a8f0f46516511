// The paid-ranking page: the account tree's ticks and the keyword filter they make, deleting
// plans and units, the splitter, a paid run on a tree filter against the search stand-in with
// the busy refusals, and the reload after an add.

#include "ui/ranking/dialog_sem.h"

#include <QComboBox>
#include <QLineEdit>
#include <QMenu>
#include <QPlainTextEdit>
#include <QSignalSpy>
#include <QtTest>
#include <memory>

#include "ranking_test_support.h"
#include "ui/common/dialog_message.h"
#include "ui/ranking/dialog_add_keywords.h"
#include "ui/ranking/dialog_seo.h"
#include "ui/skin/ybutton.h"
#include "ui/skin/ysplitter.h"
#include "ui_test_support.h"

using namespace velquist;
using namespace velquist::testing;
using velquist::ui::CDialogLeft;
using velquist::ui::CMyReportControl;
using velquist::ui::CDialogRight;
using velquist::ui::CDialogSem;
using velquist::ui::CDialogSeo;
using velquist::ui::CRankingListPage;
using velquist::ui::CVelquistDlg;
using velquist::ui::CYButton;
using velquist::ui::PageTab;

namespace {

// How long a run may take before the test gives up on it: a bound, not a speed. Under
// ThreadSanitizer on a loaded machine a run of slow pages took over 30 s.
constexpr int kRunWaitMs = 120000;
const QString kAlpha = QStringLiteral("www.alpha.com");
const QString kBeta = QStringLiteral("shop.beta.cn");

// Plan 春季推广 (units 鲜花, 家具) and plan 秋季推广 (unit 礼品), four keywords, two sites.
struct SemFixture {
    explicit SemFixture(const std::string& world = World({})) : standin(world) {
        ResetProcessFlags();
        UseSites(data.paths.databasePath, {{kAlpha.toStdString(), 1}, {kBeta.toStdString(), 1}});
        SilentNotifier silent;
        const std::vector<PaidKeywordEntry> entries{{"鲜花速递", "鲜花", "春季推广"},
                                                    {"玫瑰花", "鲜花", "春季推广"},
                                                    {"办公家具", "家具", "春季推广"},
                                                    {"礼品卡", "礼品", "秋季推广"}};
        if (!addPaidKeywords(data.paths.databasePath, entries, silent).committed)
            qFatal("cannot add the paid keywords");
    }
    // The page is destroyed first, so the flags are reset only after it is gone. The other members
    // then go in reverse declaration order: standin, notifier, data.
    ~SemFixture() {
        page.reset();
        ResetProcessFlags();
    }

    CDialogSem* open() {
        ui::RankingPageContext context;
        context.paths = data.paths;
        context.hosts.searchHost = standin.host();
        context.hosts.caFile = standin.caFile();
        context.hosts.httpTimeoutSeconds = 20;
        context.prepareRun = NoPauses;
        page = std::make_unique<CDialogSem>(context);
        page->resize(1250, 640);
        page->show();
        WaitForRows(page->keywordPane());
        return page.get();
    }

    DataFolder data;
    // Tests read its messages and questions, and preset its answers before an action asks
    // anything.
    ScriptedNotifier notifier;
    StandinProcess standin;
    std::unique_ptr<CDialogSem> page;
};

// Searches column 0 of the whole tree for exact text and returns the first match or null. Tests
// use it both to find an item and to prove one is gone.
QTreeWidgetItem* Item(const CDialogLeft* tree, const QString& name) {
    const auto found = tree->tree()->findItems(name, Qt::MatchExactly | Qt::MatchRecursive);
    return found.isEmpty() ? nullptr : found.first();
}

// Clicks the centre of the item's rectangle on the viewport, so the tree's own click handling
// makes the tick. If the name is missing, QVERIFY2 fails the test and returns only from this
// helper.
void ClickItem(const CDialogLeft* tree, const QString& name) {
    QTreeWidgetItem* item = Item(tree, name);
    QVERIFY2(item, qPrintable(name));
    QTest::mouseClick(tree->tree()->viewport(), Qt::LeftButton, {},
                      tree->tree()->visualItemRect(item).center());
}

// The names of the ticked items, in tree order.
QStringList Ticked(const CDialogLeft* tree) {
    QStringList names;
    // The iterator walks depth-first in display order, so the root comes first, then each plan
    // followed by its units.
    for (QTreeWidgetItemIterator it(tree->tree()); *it; ++it)
        if (CDialogLeft::isTicked(*it)) names << (*it)->text(0);
    return names;
}

// Keyword texts in the list's current row order.
QStringList Keywords(const CDialogRight* pane) {
    return ColumnTexts(pane->list(), CDialogRight::kKeywordColumn);
}

}  // namespace

class DialogSemTest : public QObject {
    Q_OBJECT

  private slots:
    // Runs once after every test, so a run worker still alive from any test fails the suite.
    void cleanupTestCase() { QVERIFY(velquist::testing::AllRunWorkersEnded()); }

    // The fixture starts with everything ticked and all four keywords listed. Each step clicks one
    // item and checks the ticks, the filter ids and the list.
    void ticksGoDownAndUpAndFilterTheKeywordList() {
        SemFixture f;
        CDialogSem* page = f.open();
        CDialogLeft* tree = page->treePane();
        CDialogRight* pane = page->keywordPane();
        QCOMPARE(tree->rootItem()->text(0), QStringLiteral("账户树"));
        const QStringList everything{"账户树", "春季推广", "鲜花", "家具", "秋季推广", "礼品"};
        QCOMPARE(Ticked(tree), everything);
        QCOMPARE(Keywords(pane), (QStringList{"鲜花速递", "玫瑰花", "办公家具", "礼品卡"}));

        // One click and what must follow it: ticked names, plan ids and unit ids in the tree's
        // filter, and the listed keywords.
        const struct {
            const char* click;
            QStringList ticked;
            std::vector<int> plans;
            std::vector<int> units;
            QStringList keywords;
        } steps[] = {
            // A unit unticked unticks its plan and the root; the plan's other unit still counts.
            {"鲜花", {"家具", "秋季推广", "礼品"}, {2}, {2}, {"办公家具", "礼品卡"}},
            // The last unit of a plan ticked again ticks the plan, and with it the root.
            {"鲜花", everything, {1, 2}, {}, {"鲜花速递", "玫瑰花", "办公家具", "礼品卡"}},
            {"账户树", {}, {}, {}, {}},
            {"秋季推广", {"秋季推广", "礼品"}, {2}, {}, {"礼品卡"}},
            {"家具", {"家具", "秋季推广", "礼品"}, {2}, {2}, {"办公家具", "礼品卡"}},
        };
        // Ticks and the list are polled with QTRY because the list reload may finish after the
        // click returns. The filter is read directly once the ticks have settled.
        for (const auto& step : steps) {
            ClickItem(tree, QString::fromUtf8(step.click));
            QTRY_COMPARE(Ticked(tree), step.ticked);
            QCOMPARE(tree->filter().planIds, step.plans);
            QCOMPARE(tree->filter().unitIds, step.units);
            QTRY_COMPARE(Keywords(pane), step.keywords);
        }
        // Ticking never reports anything to the user.
        QVERIFY(f.notifier.messages.empty());
    }

    // A ticked root lists every paid keyword: also those of a plan another copy of the program
    // (or the command line) added after the tree was read.
    void aTickedRootListsPlansTheTreeHasNotReadYet() {
        SemFixture f;
        CDialogSem* page = f.open();
        CDialogLeft* tree = page->treePane();
        CDialogRight* pane = page->keywordPane();
        SilentNotifier silent;
        // The plan is written straight to the database behind the open page; the next line proves
        // the tree has not read it.
        QVERIFY(addPaidKeywords(f.data.paths.databasePath, {{"暖手宝", "取暖", "冬季推广"}}, silent)
                    .committed);
        QVERIFY(!Item(tree, QStringLiteral("冬季推广")));

        // Unticking and reticking 鲜花 brings the root back to ticked. The list then shows 暖手宝 as
        // well, so a ticked root lists the whole table, not only the ids the tree knows.
        ClickItem(tree, QStringLiteral("鲜花"));
        QTRY_COMPARE(Keywords(pane), (QStringList{"办公家具", "礼品卡"}));
        ClickItem(tree, QStringLiteral("鲜花"));
        QTRY_VERIFY(CDialogLeft::isTicked(tree->rootItem()));
        QTRY_COMPARE(Keywords(pane),
                     (QStringList{"鲜花速递", "玫瑰花", "办公家具", "礼品卡", "暖手宝"}));
        QVERIFY(f.notifier.messages.empty());
    }

    // The list's two row icons are loaded: a row given either shows it before its keyword, each
    // its own picture.
    void thePaidListLoadsItsTwoRowIcons() {
        SemFixture f;
        CDialogRight* pane = f.open()->keywordPane();
        CMyReportControl* list = pane->list();
        // The first row must exist, since its first cell is the picture compared.
        QVERIFY(list->reportModel()->rowCount() > 0);
        const QRect firstCell = list->visualRect(list->reportModel()->index(0, 0));
        // Sets the icon on row 0, repaints at once and grabs only that cell. Icon 0 is the
        // baseline with no icon, so the comparisons prove each icon draws something and that the
        // two differ.
        const auto picture = [&](int icon) {
            list->setRowIcon(0, icon);
            list->viewport()->repaint();
            return list->viewport()->grab(firstCell).toImage();
        };
        const QImage none = picture(0);
        const QImage running = picture(CDialogRight::kRunningIcon);
        const QImage banned = picture(CDialogRight::kBannedIcon);
        QVERIFY(running != none);
        QVERIFY(banned != none);
        QVERIFY(running != banned);
    }

    // Each row gives: the items to tick, the answer queued for a question, the text expected, and
    // whether that text is a question or a plain message. The answer in the nothing row is never
    // used because nothing is asked.
    void deletingPlansAndUnitsAsksWhatIsTicked_data() {
        QTest::addColumn<QStringList>("tick");
        QTest::addColumn<bool>("answer");
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("asked");
        QTest::newRow("nothing") << QStringList{} << true << "未选择计划和单元!" << false;
        QTest::newRow("a plan") << QStringList{"秋季推广"} << false << "确认删除当前勾选的计划吗？"
                                << true;
        QTest::newRow("a unit") << QStringList{"家具"} << false << "确认删除当前勾选的单元吗？"
                                << true;
        QTest::newRow("both") << QStringList{"秋季推广", "鲜花"} << true
                              << "确认删除当前勾选的计划和单元吗？" << true;
    }

    void deletingPlansAndUnitsAsksWhatIsTicked() {
        QFETCH(QStringList, tick);
        QFETCH(bool, answer);
        QFETCH(QString, text);
        QFETCH(bool, asked);
        SemFixture f;
        CDialogLeft* tree = f.open()->treePane();
        // The root click unticks everything, so only the row's items end up ticked.
        ClickItem(tree, QStringLiteral("账户树"));
        for (const QString& name : tick) ClickItem(tree, name);
        // Waits for the first tick to land. For the empty row, value(0) is an empty string that no
        // item carries, so both sides are false.
        QTRY_COMPARE(Ticked(tree).contains(tick.value(0)), !tick.isEmpty());

        // One queued answer for the single question. The spy counts tree reloads, and action 0 of
        // the tree menu is the delete.
        f.notifier.answers = {answer};
        QSignalSpy changed(tree, &CDialogLeft::treeChanged);
        tree->treeMenu()->actions().at(0)->trigger();
        if (asked) {
            QCOMPARE(f.notifier.questions, std::vector<std::string>{text.toStdString()});
        } else {
            QCOMPARE(f.notifier.messages, std::vector<std::string>{text.toStdString()});
            QVERIFY(f.notifier.questions.empty());
        }
        // Declined or refused: after a short wait, no reload happened and all four keywords
        // remain.
        if (!answer || !asked) {
            QTest::qWait(50);
            QCOMPARE(changed.count(), 0);
            QCOMPARE(f.data.count("SELECT COUNT(*) FROM keyword"), 4);
            return;
        }
        // Only the both row gets here. Deleting 秋季推广 takes 礼品 and 礼品卡, and deleting 鲜花 takes 鲜花速递
        // and 玫瑰花. That leaves plan 春季推广, unit 家具 and keyword 办公家具, so each count is 1.
        QTRY_COMPARE(changed.count(), 1);
        // The plan went with its unit and keyword, the unit with its keywords.
        QVERIFY(!Item(tree, QStringLiteral("秋季推广")));
        QVERIFY(!Item(tree, QStringLiteral("鲜花")));
        QVERIFY(Item(tree, QStringLiteral("家具")));
        QCOMPARE(f.data.count("SELECT COUNT(*) FROM plan"), 1);
        QCOMPARE(f.data.count("SELECT COUNT(*) FROM unit"), 1);
        QCOMPARE(f.data.count("SELECT COUNT(*) FROM keyword"), 1);
        QVERIFY(f.notifier.messages.empty());
    }

    // The tree's delete reloads the keyword list when it ends, so no paid run starts under it.
    void aPaidRunDoesNotStartUnderTheTreesDelete() {
        SemFixture f;
        CDialogSem* page = f.open();
        CDialogRight* pane = page->keywordPane();
        QTRY_VERIFY(pane->list()->reportModel()->rowCount() > 0);
        // All rows are ticked, so Start would have something to run if it were allowed.
        pane->list()->tickAll();
        f.notifier.answers = {true};
        page->treePane()->treeMenu()->actions().at(0)->trigger();
        // The delete is still running once trigger returns, so the Start click below lands during
        // it.
        QVERIFY(page->treePane()->deleting());
        QTest::mouseClick(pane->tool(CRankingListPage::kStart), Qt::LeftButton);
        QCOMPARE(f.notifier.messages, std::vector<std::string>{"正在查排名，请稍后再试。"});
        QVERIFY(!pane->runActive());
        // Waits for the delete to end so the fixture does not tear down under it.
        QTRY_VERIFY(!page->treePane()->deleting());
    }

    void theSplitterComesBackToItsWidthAndKeepsItsMinimum() {
        SemFixture f;
        CDialogSem* page = f.open();
        ui::CYSplitterWnd* splitter = page->splitter();
        // The left pane opens at 230 and the splitter sits one pixel in.
        QCOMPARE(splitter->sizes().value(0), 230);
        QCOMPARE(splitter->x(), 1);

        // As a drag of the bar leaves it.
        const int room = splitter->sizes().value(0) + splitter->sizes().value(1);
        // room is both panes together, so the sizes stay valid as the bar moves.
        splitter->setSizes({420, room - 420});
        QCOMPARE(splitter->sizes().value(0), 420);
        // A shrink and a regrow of the window put the left pane back to 230, discarding the
        // dragged 420.
        page->resize(1000, 640);
        page->resize(1250, 640);
        QCOMPARE(splitter->sizes().value(0), 230);

        splitter->setSizes({5, room - 5});
        // A drag to 5 is held at a 30-pixel minimum.
        QVERIFY(splitter->sizes().value(0) >= 30);

        // The bar's colour is sampled at the centre of handle 1, the only handle between the two
        // panes.
        const QImage bar = splitter->handle(1)->grab().toImage();
        QCOMPARE(bar.pixelColor(bar.width() / 2, bar.height() / 2), ui::CYSplitterWnd::barColor());
    }

    void anAddListsTheNewKeywordsTickedNextToTheTicksKept() {
        SemFixture f;
        CDialogSem* page = f.open();
        CDialogLeft* tree = page->treePane();
        CDialogRight* pane = page->keywordPane();
        // Unticking 鲜花 leaves 办公家具 and 礼品卡; ClickTick then ticks row 1, 礼品卡.
        ClickItem(tree, QStringLiteral("鲜花"));
        QTRY_COMPARE(Keywords(pane), (QStringList{"办公家具", "礼品卡"}));
        ClickTick(pane->list(), 1);

        // The handler is registered before the Add click, because that click blocks in the modal
        // dialog until the OK press here closes it.
        WhenModalShown<ui::CDialogAddSem>([](ui::CDialogAddSem* dialog) {
            dialog->planBox()->setEditText(QStringLiteral("新计划"));
            dialog->unitBox()->setEditText(QStringLiteral("新单元"));
            dialog->editor()->setPlainText(QStringLiteral("新词1\n新词2"));
            QTest::mouseClick(dialog->findChild<CYButton*>(QStringLiteral("okButton")),
                              Qt::LeftButton);
        });
        QTest::mouseClick(pane->tool(CRankingListPage::kAdd), Qt::LeftButton);
        QVERIFY(WaitForRows(pane));

        QCOMPARE(f.notifier.messages.back(), std::string("添加完毕"));
        QVERIFY(Item(tree, QStringLiteral("新计划")));
        QVERIFY(Item(tree, QStringLiteral("新单元")));
        // New keywords are appended after the kept rows. They come back ticked beside 礼品卡, while
        // 办公家具 stays unticked. Row 2 is 新词1, carrying the typed plan and unit.
        QCOMPARE(Keywords(pane), (QStringList{"办公家具", "礼品卡", "新词1", "新词2"}));
        QStringList ticked;
        for (int row : pane->list()->collectTicked()) ticked << Cell(pane->list(), row, 1);
        QCOMPARE(ticked, (QStringList{"礼品卡", "新词1", "新词2"}));
        QCOMPARE(Cell(pane->list(), 2, CDialogRight::kPlanColumn), QStringLiteral("新计划"));
        QCOMPARE(Cell(pane->list(), 2, CDialogRight::kUnitColumn), QStringLiteral("新单元"));

        // A second add before the tree is clicked keeps the first batch listed.
        WhenModalShown<ui::CDialogAddSem>([](ui::CDialogAddSem* dialog) {
            dialog->planBox()->setEditText(QStringLiteral("又一计划"));
            dialog->editor()->setPlainText(QStringLiteral("新词3"));
            QTest::mouseClick(dialog->findChild<CYButton*>(QStringLiteral("okButton")),
                              Qt::LeftButton);
        });
        QTest::mouseClick(pane->tool(CRankingListPage::kAdd), Qt::LeftButton);
        QVERIFY(WaitForRows(pane));
        QCOMPARE(Keywords(pane), (QStringList{"办公家具", "礼品卡", "新词1", "新词2", "新词3"}));

        // A new tick of the tree lists what the tree says again.
        ClickItem(tree, QStringLiteral("鲜花"));
        QTRY_COMPARE(Keywords(pane), (QStringList{"鲜花速递", "玫瑰花", "办公家具", "礼品卡"}));
    }

    // This test needs the full window so the natural page's lock can be seen. It builds its own
    // world, data and keywords in the same order as the fixture.
    void aPaidRunOnATreeFilterShowsTheAdSlotsAndLocksOnlyTheOtherStart() {
        DataFolder data;
        ScriptedNotifier notifier;
        StandinProcess standin(World({
            WorldEntry("鲜花速递", "[10]",
                       R"("ads": {"top": ["x.com", "www.alpha.com"], "right": ["shop.beta.cn"]})"),
            WorldEntry("玫瑰花", "[10]", R"("ads": {"right": ["a.com", "www.alpha.com/r"]})"),
            WorldEntry("办公家具", "[10]", R"("ads": {"top": ["shop.beta.cn"]})"),
        }));
        QVERIFY(standin.started());
        ResetProcessFlags();
        UseSites(data.paths.databasePath, {{kAlpha.toStdString(), 1}, {kBeta.toStdString(), 1}});
        SilentNotifier silent;
        QVERIFY(addPaidKeywords(data.paths.databasePath,
                                {{"鲜花速递", "鲜花", "春季推广"},
                                 {"玫瑰花", "鲜花", "春季推广"},
                                 {"办公家具", "家具", "春季推广"},
                                 {"礼品卡", "礼品", "秋季推广"}},
                                silent)
                    .committed);

        RecordedDiscovery discovery;
        auto settings = FastSettings(data.paths);
        settings.hosts.searchHost = standin.host();
        settings.hosts.caFile = standin.caFile();
        settings.hosts.httpTimeoutSeconds = 20;
        CVelquistDlg window(settings, QuietHooks(discovery));
        window.openWindow();
        QTest::mouseClick(window.button(CVelquistDlg::kTabPaid), Qt::LeftButton);
        auto* paid = qobject_cast<CDialogSem*>(window.page(PageTab::Paid));
        auto* natural = qobject_cast<CDialogSeo*>(window.page(PageTab::Natural));
        QVERIFY(paid && natural);
        CDialogRight* pane = paid->keywordPane();

        // Unticking 秋季推广 drops 礼品卡, and the header box then ticks the three remaining rows.
        ClickItem(paid->treePane(), QStringLiteral("秋季推广"));
        QTRY_COMPARE(Keywords(pane), (QStringList{"鲜花速递", "玫瑰花", "办公家具"}));
        ClickHeaderBox(pane->list());
        QTest::mouseClick(pane->tool(CRankingListPage::kStart), Qt::LeftButton);
        // While a paid run is active, the natural page's Start is disabled, as are Add, Import and
        // Export here, and the window reports busy.
        QVERIFY(pane->runActive());
        QVERIFY(!natural->tool(CRankingListPage::kStart)->isEnabled());
        QVERIFY(!pane->tool(CRankingListPage::kAdd)->isEnabled());
        QVERIFY(!pane->tool(CRankingListPage::kImport)->isEnabled());
        QVERIFY(!pane->tool(CRankingListPage::kExport)->isEnabled());
        QVERIFY(window.queryBusy());

        // The run's end is awaited by its first message, with kRunWaitMs as the bound.
        QTRY_VERIFY_WITH_TIMEOUT(!notifier.messages.empty(), kRunWaitMs);
        QCOMPARE(notifier.messages, std::vector<std::string>{"查询完毕！"});
        QVERIFY(natural->tool(CRankingListPage::kStart)->isEnabled());
        QVERIFY(pane->tool(CRankingListPage::kAdd)->isEnabled());
        QVERIFY(!window.queryBusy());
        // The message dialog keeps its last text, without the exclamation mark, and ends hidden.
        QCOMPARE(window.messageDialog()->text(), QStringLiteral("查询完毕"));
        QVERIFY(!window.messageDialog()->isVisible());

        // Top slots give 左 and right slots give 右, each with the position. 鲜花速递 has alpha second
        // on top (左2) and beta first on the right (右1). 玫瑰花 has alpha second on the right (右2); a
        // path after the host still counts. 办公家具 has beta first on top (左1). A site absent from
        // every slot gets 无.
        const int alpha = ColumnOf(pane->list(), kAlpha);
        const int beta = ColumnOf(pane->list(), kBeta);
        QCOMPARE(ColumnTexts(pane->list(), alpha), (QStringList{"左2", "右2", "无"}));
        QCOMPARE(ColumnTexts(pane->list(), beta), (QStringList{"右1", "无", "左1"}));
        // Three queried keywords times two sites give six rank rows.
        QCOMPARE(data.count("SELECT COUNT(*) FROM semrank"), 6);
        // 礼品卡 was not listed, so it was not queried.
        QCOMPARE(data.count("SELECT COUNT(*) FROM keyword WHERE time IS NOT NULL"), 3);
        window.hide();
    }

    void theTreeRefusesTicksOnlyDuringAPaidRun() {
        DataFolder data;
        ScriptedNotifier notifier;
        // A 2000 ms delay per query keeps each run going long enough for the refused attempts.
        StandinProcess standin(World({
            WorldEntry("鲜花速递", "[10]", R"("delay_ms": 2000)"),
            WorldEntry("自然词", "[10]", R"("delay_ms": 2000)"),
        }));
        QVERIFY(standin.started());
        ResetProcessFlags();
        UseSites(data.paths.databasePath, {{kAlpha.toStdString(), 1}});
        SilentNotifier silent;
        QVERIFY(addPaidKeywords(data.paths.databasePath, {{"鲜花速递", "鲜花", "春季推广"}}, silent)
                    .committed);
        AddNatural(data.paths.databasePath, {"自然词"});

        RecordedDiscovery discovery;
        auto settings = FastSettings(data.paths);
        settings.hosts.searchHost = standin.host();
        settings.hosts.caFile = standin.caFile();
        settings.hosts.httpTimeoutSeconds = 20;
        CVelquistDlg window(settings, QuietHooks(discovery));
        window.openWindow();
        auto* paid = qobject_cast<CDialogSem*>(window.page(PageTab::Paid));
        auto* natural = qobject_cast<CDialogSeo*>(window.page(PageTab::Natural));
        CDialogLeft* tree = paid->treePane();
        CDialogRight* pane = paid->keywordPane();
        // Both lists must be loaded before either header box is clicked.
        window.selectPage(PageTab::Paid);
        QVERIFY(WaitForRows(pane));
        QVERIFY(WaitForRows(natural));

        ClickHeaderBox(pane->list());
        QTest::mouseClick(pane->tool(CRankingListPage::kStart), Qt::LeftButton);
        QVERIFY(pane->runActive());
        const QStringList before = Ticked(tree);
        // A tree click, the tree's delete and the list's delete tool; each must be refused with
        // the busy text and leave the ticks as they were.
        const std::vector<std::function<void()>> refused{
            [&] { ClickItem(tree, QStringLiteral("鲜花")); },
            [&] { tree->treeMenu()->actions().at(0)->trigger(); },
            [&] { QTest::mouseClick(pane->tool(CRankingListPage::kDelete), Qt::LeftButton); },
        };
        for (const auto& attempt : refused) {
            notifier.messages.clear();
            attempt();
            QTest::qWait(20);
            QCOMPARE(notifier.messages, std::vector<std::string>{"正在查排名，请稍后再试!"});
            QCOMPARE(Ticked(tree), before);
        }
        // No refusal reaches a question.
        QVERIFY(notifier.questions.empty());
        // Start pressed again during the run stops it, ending with the stopped message.
        QTest::mouseClick(pane->tool(CRankingListPage::kStart), Qt::LeftButton);
        QTRY_VERIFY_WITH_TIMEOUT(notifier.messages.back().starts_with("当前查询已停止！"),
                                 kRunWaitMs);

        // A natural run leaves the tree alone.
        window.selectPage(PageTab::Natural);
        ClickHeaderBox(natural->list());
        QTest::mouseClick(natural->tool(CRankingListPage::kStart), Qt::LeftButton);
        QVERIFY(natural->runActive());
        QVERIFY(!pane->tool(CRankingListPage::kStart)->isEnabled());
        notifier.messages.clear();
        ClickItem(tree, QStringLiteral("鲜花"));
        QTRY_VERIFY(!Ticked(tree).contains(QStringLiteral("鲜花")));
        QVERIFY(notifier.messages.empty());
        QTest::mouseClick(natural->tool(CRankingListPage::kStart), Qt::LeftButton);
        // Exactly one message comes back, the one for the stop.
        QTRY_COMPARE_WITH_TIMEOUT(notifier.messages.size(), std::size_t(1), kRunWaitMs);
        QVERIFY(notifier.messages.back().starts_with("当前查询已停止！"));
        QVERIFY(pane->tool(CRankingListPage::kStart)->isEnabled());
        window.hide();
    }
};

int main(int argc, char** argv) {
    // Defaults to the offscreen platform unless the caller already chose one, so the tests run
    // without a display.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    DialogSemTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "dialog_sem_test.moc"
