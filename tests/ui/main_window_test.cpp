// The main window: what it does when it is made and opened, its tabs and the busy refusal, the
// swallowed Enter and Escape, its layout, banner, menu and the user-agent message.

#include <QLineEdit>
#include <QMenu>
#include <QtTest>
#include <cctype>

#include "core/database.h"
#include "core/process_state.h"
#include "records/site_records.h"
#include "services/user_agent.h"
#include "ui/account/dialog_about.h"
#include "ui/common/report_control.h"
#include "ui/ranking/ranking_list_page.h"
#include "ui/skin/ybutton.h"
#include "ui_test_support.h"

using velquist::Process;
using velquist::testing::DataFolder;
using velquist::testing::FastSettings;
using velquist::testing::QuietHooks;
using velquist::testing::RecordedDiscovery;
using velquist::testing::ScriptedNotifier;
using velquist::ui::CVelquistDlg;
using velquist::ui::CYButton;
using velquist::ui::PageTab;

class MainWindowTest : public QObject {
    Q_OBJECT

  private slots:
    void init() {
        velquist::testing::ResetProcessFlags();
        m_data = std::make_unique<DataFolder>();
        m_notifier = std::make_unique<ScriptedNotifier>();
        // A fresh RecordedDiscovery each test resets the start count, the run id and the mailbox.
        m_discovery = RecordedDiscovery{};
    }
    void cleanup() {
        m_notifier.reset();
        m_data.reset();
        velquist::testing::ResetProcessFlags();
    }

    void makingTheWindowClearsBothResultTablesAndLoadsTheSites() {
        // Two sites, only one selected, plus one row in each result table, so the test shows both
        // tables emptied and both sites loaded.
        QVERIFY(
            m_data->exec("INSERT INTO website (urlid,url,selected) VALUES "
                         "(0,'www.a.com',1),(1,'www.b.cn',0)"));
        QVERIFY(
            m_data->exec("INSERT INTO seorank (rank,rankNum,url,keywordId) VALUES "
                         "('第1名，第1页',1,'www.a.com',1)"));
        QVERIFY(m_data->exec(
            "INSERT INTO semrank (rank,rankNum,url,keywordId) VALUES ('左1',1,'www.a.com',1)"));
        CVelquistDlg window(FastSettings(m_data->paths), QuietHooks(m_discovery));
        // The results are cleared beside the window's making; the pages read rows after it.
        window.resultsCleared().wait();
        // Both result tables are empty once the clearing has run, even though each held a row
        // before the window was made.
        QCOMPARE(m_data->count("SELECT COUNT(*) FROM seorank"), 0);
        QCOMPARE(m_data->count("SELECT COUNT(*) FROM semrank"), 0);
        // Both sites are loaded whatever their selected flag, giving two sites and two site
        // columns.
        QCOMPARE(int(Process().promotionSites().size()), 2);
        QCOMPARE(Process().siteColumnCount.load(), 2);
    }

    // Another program holds the write lock (a command-line run storing): the window is made all
    // the same, and its list shows the keyword, without the result from before the start, once
    // the clearing has had its turn.
    void aStartWaitsForTheClearingOffTheWindowAndShowsNoOlderResult() {
        QVERIFY(m_data->exec("INSERT INTO website (urlid,url,selected) VALUES (0,'www.a.com',1)"));
        QVERIFY(m_data->exec("INSERT INTO seokeyword (keyword,keywordId,time) VALUES "
                             "('k1',1,'2024-05-01 10:00:00')"));
        QVERIFY(m_data->exec("INSERT INTO seorank (rank,rankNum,url,keywordId) VALUES "
                             "('第1名，第1页',1,'www.a.com',1)"));
        velquist::DbConnection other;
        QVERIFY(other.open(m_data->paths.databasePath));
        // BEGIN IMMEDIATE takes SQLite's reserved lock, so the window's clearing cannot write
        // until the COMMIT below.
        QCOMPARE(other.execute("BEGIN IMMEDIATE"), velquist::kSqliteOk);
        // The constructor must return while the lock is still held.
        CVelquistDlg window(FastSettings(m_data->paths), QuietHooks(m_discovery));
        auto* natural =
            qobject_cast<velquist::ui::CRankingListPage*>(window.page(PageTab::Natural));
        QVERIFY(natural);
        // The page is still loading because the clearing is blocked and the rows are read after
        // it.
        QVERIFY(natural->loading());
        // Releasing the lock lets the clearing run and then the page load.
        QCOMPARE(other.execute("COMMIT"), velquist::kSqliteOk);
        QTRY_VERIFY(!natural->loading());
        QCOMPARE(m_data->count("SELECT COUNT(*) FROM seorank"), 0);
        // The keyword row stays, since seokeyword is not cleared, but column 1 holds the keyword
        // and columns 2 through firstSiteColumn are blank, so the cleared rank is not shown.
        QCOMPARE(int(natural->rows().size()), 1);
        const QAbstractItemModel* model = natural->list()->model();
        QCOMPARE(model->index(0, 1).data().toString(), QStringLiteral("k1"));
        for (int column = 2; column <= natural->firstSiteColumn(); ++column)
            QCOMPARE(model->index(0, column).data().toString(), QString());
    }

    void openingShowsTheSettingsPageMaximisedAndStartsDiscovery() {
        CVelquistDlg window(FastSettings(m_data->paths), QuietHooks(m_discovery));
        window.openWindow();
        // QTRY because the window system applies the maximised state after openWindow returns.
        QTRY_VERIFY(window.isMaximized());
        QCOMPARE(window.currentTab(), PageTab::Settings);
        QVERIFY(window.page(PageTab::Settings)->isVisible());
        QVERIFY(!window.page(PageTab::Paid)->isVisible());
        QVERIFY(!window.page(PageTab::Natural)->isVisible());
        QCOMPARE(window.button(CVelquistDlg::kTabSettings)->state(), int(CYButton::Pressed));
        QCOMPARE(window.windowTitle(),
                 QStringLiteral("Zanquil关键词排名查询软件（360版-永久免费）"));

        // The run id must be 32 characters of upper-case hex, and discovery must start once with
        // that same id.
        const std::string& runId = window.runId();
        QCOMPARE(int(runId.size()), 32);
        for (char c : runId)
            QVERIFY(std::isdigit(static_cast<unsigned char>(c)) || (c >= 'A' && c <= 'F'));
        QCOMPARE(m_discovery.starts, 1);
        QCOMPARE(m_discovery.runId, runId);
        QVERIFY(m_notifier->messages.empty());
    }

    void tabsSwitchPagesAndTheSettingsTabWaitsForAQuery_data() {
        QTest::addColumn<bool>("running");
        QTest::addColumn<bool>("finished");
        QTest::addColumn<bool>("stopPending");
        QTest::addColumn<bool>("refused");
        // Busy means running and not finished, or the page's stop is pending; only busy rows
        // expect a refusal.
        QTest::newRow("idle") << false << true << false << false;
        QTest::newRow("query running") << true << false << false << true;
        QTest::newRow("stop pending on a page") << false << true << true << true;
        // Running set but every worker already finished: nothing is busy any more.
        QTest::newRow("finished run") << true << true << false << false;
    }

    void tabsSwitchPagesAndTheSettingsTabWaitsForAQuery() {
        QFETCH(bool, running);
        QFETCH(bool, finished);
        QFETCH(bool, stopPending);
        QFETCH(bool, refused);
        CVelquistDlg window(FastSettings(m_data->paths), QuietHooks(m_discovery));
        auto* natural = new QWidget;
        // The predicate reads pending by reference, so setting it after openWindow changes what
        // the window sees when the Settings tab is clicked.
        bool pending = false;
        window.setPage(PageTab::Natural, natural, [&pending] { return pending; });
        window.openWindow();
        pending = stopPending;

        // Set after opening so that only the Settings tab click meets the busy state.
        Process().queryRunning = running;
        Process().queryFinished = finished;
        // The Paid and Natural tabs switch even when busy. The tab index is the button id minus
        // kTabPaid, so the button ids follow the PageTab order.
        for (int id : {CVelquistDlg::kTabPaid, CVelquistDlg::kTabNatural}) {
            QTest::mouseClick(window.button(id), Qt::LeftButton);
            QCOMPARE(int(window.currentTab()), id - CVelquistDlg::kTabPaid);
            QCOMPARE(window.button(id)->state(), int(CYButton::Pressed));
        }
        QVERIFY(natural->isVisible());

        QTest::mouseClick(window.button(CVelquistDlg::kTabSettings), Qt::LeftButton);
        if (refused) {
            // A refusal shows one message with its caption, keeps Natural current and pressed, and
            // leaves the Settings button Normal.
            QCOMPARE(m_notifier->messages, std::vector<std::string>{"正在查排名，请稍后再试。"});
            QCOMPARE(m_notifier->captions, std::vector<std::string>{"提示"});
            QCOMPARE(window.currentTab(), PageTab::Natural);
            QVERIFY(natural->isVisible());
            QCOMPARE(window.button(CVelquistDlg::kTabSettings)->state(), int(CYButton::Normal));
            QCOMPARE(window.button(CVelquistDlg::kTabNatural)->state(), int(CYButton::Pressed));
        } else {
            QVERIFY(m_notifier->messages.empty());
            QCOMPARE(window.currentTab(), PageTab::Settings);
            QVERIFY(!natural->isVisible());
            QCOMPARE(window.button(CVelquistDlg::kTabNatural)->state(), int(CYButton::Normal));
        }
    }

    void enterAndEscapeAreSwallowed() {
        CVelquistDlg window(FastSettings(m_data->paths), QuietHooks(m_discovery));
        auto* page = new QWidget;
        auto* edit = new QLineEdit(page);
        window.setPage(PageTab::Paid, page);
        window.openWindow();
        window.selectPage(PageTab::Paid);
        // Waiting for exposure lets key events reach the focused edit.
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        edit->setFocus();
        QSignalSpy returnPressed(edit, &QLineEdit::returnPressed);

        // Escape, Return and Enter go to the window, the page and the edit in turn; none may start
        // the exit or reach the edit as returnPressed.
        for (QWidget* target : std::initializer_list<QWidget*>{&window, page, edit}) {
            QTest::keyClick(target, Qt::Key_Escape);
            QTest::keyClick(target, Qt::Key_Return);
            QTest::keyClick(target, Qt::Key_Enter);
        }
        QVERIFY(window.isVisible());
        QVERIFY(!window.exiting());
        QVERIFY(m_notifier->questions.empty());
        QCOMPARE(returnPressed.count(), 0);
        // Other keys still reach the page.
        QTest::keyClicks(edit, QStringLiteral("ab"));
        // Only those three keys are swallowed; typed text still reaches the edit.
        QCOMPARE(edit->text(), QStringLiteral("ab"));
    }

    void buttonsAndPagesAreLaidOutForBothStates() {
        CVelquistDlg window(FastSettings(m_data->paths), QuietHooks(m_discovery));
        window.openWindow();
        QTRY_VERIFY(window.isMaximized());
        for (bool maximised : {true, false}) {
            if (!maximised) {
                QTest::mouseClick(window.button(CVelquistDlg::kMaximise), Qt::LeftButton);
                QTRY_VERIFY(!window.isMaximized());
            }
            const int w = window.width();
            const int h = window.height();
            // Caption buttons sit at y 1 when maximised and y 3 when restored. The close button's
            // right edge is at w - 1, or w - 5 when restored: with w 1000 that is 999 or 995.
            const int y = maximised ? 1 : 3;
            CYButton* close = window.button(CVelquistDlg::kClose);
            QCOMPARE(close->geometry().right() + 1, w - 1 - (maximised ? 0 : 4));
            QCOMPARE(close->y(), y);
            // Close, maximise, minimise and menu touch each other from the right.
            int right = close->x();
            // Each button's right edge touches the left edge of the button to its right, leaving
            // no gaps.
            for (int id :
                 {CVelquistDlg::kMaximise, CVelquistDlg::kMinimise, CVelquistDlg::kMenuButton}) {
                QCOMPARE(window.button(id)->geometry().right() + 1, right);
                QCOMPARE(window.button(id)->y(), y);
                right = window.button(id)->x();
            }
            CYButton* logo = window.button(CVelquistDlg::kLogo);
            // The logo ends 30 px from the right edge and sits 15 px below the close button.
            QCOMPARE(logo->geometry().right() + 1, w - 30);
            QCOMPARE(logo->y(), y + close->height() + 15);
            // The tab buttons are 94 px apart on the row at y 31.
            QCOMPARE(window.button(CVelquistDlg::kTabPaid)->pos(), QPoint(10, 31));
            QCOMPARE(window.button(CVelquistDlg::kTabNatural)->pos(), QPoint(104, 31));
            QCOMPARE(window.button(CVelquistDlg::kTabSettings)->pos(), QPoint(198, 31));
            QCOMPARE(window.button(CVelquistDlg::kTabAnalysis)->pos(), QPoint(292, 31));

            // Three pages start at y 97 and end 24 px above the bottom; the Paid page starts one
            // pixel lower and ends at h - 25.
            QCOMPARE(window.page(PageTab::Settings)->geometry(), QRect(1, 97, w - 2, h - 121));
            QCOMPARE(window.page(PageTab::Analysis)->geometry(), QRect(1, 97, w - 2, h - 121));
            QCOMPARE(window.page(PageTab::Natural)->geometry(), QRect(1, 97, w - 2, h - 121));
            QCOMPARE(window.page(PageTab::Paid)->geometry(), QRect(1, 98, w - 2, h - 123));

            // The banner sits left of the logo button, never over the last tab button.
            const QRect banner = window.bannerRect();
            QCOMPARE(banner.top(), 25);
            // Example: w 1000, logo 60 wide, banner 300 wide gives max(426, 610) - 40 = 570; on a
            // narrow window the 426 floor keeps the left edge at 386.
            QCOMPARE(banner.left(), std::max(426, w - logo->width() - banner.width() - 30) - 40);
            QVERIFY(banner.left() > window.button(CVelquistDlg::kTabAnalysis)->geometry().right());
            QVERIFY(banner.right() < logo->x());
        }
        // The maximise button shows what it will do next.
        QCOMPARE(window.button(CVelquistDlg::kMaximise)->text(), QStringLiteral("最大化"));
        // From the restored state one click maximises again, and the label turns to restore.
        QTest::mouseClick(window.button(CVelquistDlg::kMaximise), Qt::LeftButton);
        QTRY_VERIFY(window.isMaximized());
        QCOMPARE(window.button(CVelquistDlg::kMaximise)->text(), QStringLiteral("还原"));
    }

    void bannerRotatesAndOpensTheWebSite() {
        velquist::testing::RecordingOpener browser;
        auto settings = FastSettings(m_data->paths);
        // A 30 ms interval makes the index cycle 0, 1, 2, 0 quickly, so the test sees three
        // banners.
        settings.bannerInterval = std::chrono::milliseconds(30);
        CVelquistDlg window(settings, QuietHooks(m_discovery));
        window.openWindow();
        QCOMPARE(window.bannerIndex(), 0);
        QTRY_COMPARE(window.bannerIndex(), 1);
        QTRY_COMPARE(window.bannerIndex(), 2);
        QTRY_COMPARE(window.bannerIndex(), 0);

        // A click inside the banner opens the site once; a click at y 300 opens nothing more.
        QTest::mouseClick(&window, Qt::LeftButton, {}, window.bannerRect().center());
        QCOMPARE(browser.opened, std::vector<QString>{QStringLiteral("http://www.velquist.com/")});
        QTest::mouseClick(&window, Qt::LeftButton, {}, QPoint(window.width() / 2, 300));
        QCOMPARE(int(browser.opened.size()), 1);
    }

    void menuOffersItsFourCommands() {
        velquist::testing::RecordingOpener browser;
        CVelquistDlg window(FastSettings(m_data->paths), QuietHooks(m_discovery));
        window.openWindow();
        QTRY_VERIFY(window.isMaximized());
        QTest::mouseClick(window.button(CVelquistDlg::kMenuButton), Qt::LeftButton);
        QMenu* menu = window.popupMenu();
        QTRY_VERIFY(menu->isVisible());
        // Left-aligned 15 pixels left of the menu button, just below it.
        const QPoint button = window.button(CVelquistDlg::kMenuButton)->mapToGlobal(QPoint(0, 0));
        // The expected y adds the menu button's height plus 1 to the window geometry's top.
        QCOMPARE(
            window.popupMenuPosition(),
            QPoint(button.x() - 15,
                   window.geometry().y() + window.button(CVelquistDlg::kMenuButton)->height() + 1));

        // The four items in this order; index 3 is the close item the exit test uses.
        QStringList texts;
        for (QAction* action : menu->actions()) texts << action->text();
        QCOMPARE(texts, (QStringList{QStringLiteral("意见反馈"), QStringLiteral("官方网站"),
                                     QStringLiteral("关于我们"), QStringLiteral("关闭程序")}));
        menu->hide();

        // The menu is hidden first, so triggering runs the action directly.
        menu->actions()[1]->trigger();
        QCOMPARE(browser.opened, std::vector<QString>{QStringLiteral("http://www.velquist.com/")});

        QString aboutVersion;
        // The callback reads the about dialog while it is up, so the value is set once trigger
        // returns.
        velquist::testing::WhenModalShown<velquist::ui::CDialogAbout>(
            [&aboutVersion](velquist::ui::CDialogAbout* about) {
                aboutVersion = about->versionText();
            });
        menu->actions()[2]->trigger();
        QCOMPARE(aboutVersion, QStringLiteral("版本：1.0.2.2"));

        QString logoAbout;
        velquist::testing::WhenModalShown<velquist::ui::CDialogAbout>(
            [&logoAbout](velquist::ui::CDialogAbout* about) { logoAbout = about->captionText(); });
        // The logo button opens the same about dialog as the menu item.
        QTest::mouseClick(window.button(CVelquistDlg::kLogo), Qt::LeftButton);
        QCOMPARE(logoAbout, QStringLiteral("关于我们"));

        menu->actions()[3]->trigger();
        // The close item asks the exit question, which may come after trigger returns.
        QTRY_COMPARE(m_notifier->questions,
                     std::vector<std::string>{"关闭Zanquil查排名软件将无法查询排名，确认退出？"});
    }

    void feedbackItemRunsItsHookOnceOneIsPlugged() {
        int feedbackRuns = 0;
        {
            // With no feedback hook the first item is disabled; once a hook is set it is enabled
            // and runs the hook once per trigger.
            CVelquistDlg window(FastSettings(m_data->paths), QuietHooks(m_discovery));
            QVERIFY(!window.popupMenu()->actions()[0]->isEnabled());
        }
        auto hooks = QuietHooks(m_discovery);
        hooks.feedback = [&feedbackRuns](QWidget*) { ++feedbackRuns; };
        CVelquistDlg window(FastSettings(m_data->paths), hooks);
        QVERIFY(window.popupMenu()->actions()[0]->isEnabled());
        window.popupMenu()->actions()[0]->trigger();
        QCOMPARE(feedbackRuns, 1);
    }

    void userAgentMessageRunsTheLocalDialogOnlyWhenAsked() {
        CVelquistDlg window(FastSettings(m_data->paths), QuietHooks(m_discovery));
        window.openWindow();
        // openWindow hands discovery the mailbox that the window reads its results from.
        QVERIFY(m_discovery.mailbox);

        // The exchange found one: it is stored, and no dialog follows.
        m_discovery.mailbox->post(0, "Mozilla/5.0 (X11; Linux x86_64) Test/1.0");
        // A post with 0 and a user agent stores it, and no modal dialog opens.
        QTRY_COMPARE(Process().userAgent(),
                     std::string("Mozilla/5.0 (X11; Linux x86_64) Test/1.0"));
        QVERIFY(!QApplication::activeModalWidget());

        // Nothing usable: local discovery runs, closes itself, and leaves a user agent.
        Process().setUserAgent("");
        // Clearing the user agent first makes the fallback visible; a post with 1 and no text runs
        // local discovery, which closes itself and leaves the local fallback.
        m_discovery.mailbox->post(1);
        QTRY_COMPARE(Process().userAgent(), std::string(velquist::kUserAgentLocalFallback));
        QTRY_VERIFY(!QApplication::activeModalWidget());
        QVERIFY(m_notifier->messages.empty());
    }

  private:
    std::unique_ptr<DataFolder> m_data;
    std::unique_ptr<ScriptedNotifier> m_notifier;
    // Several tests use the same discovery recorder, so it is a member that init replaces.
    RecordedDiscovery m_discovery;
};

QTEST_MAIN(MainWindowTest)
#include "main_window_test.moc"
