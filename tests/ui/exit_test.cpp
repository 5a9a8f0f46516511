// The confirmed exit of the main window: every way of asking, the answers, the login that
// comes back, and the bounded wait for a running query and the exit report.

#include <QElapsedTimer>
#include <QMenu>
#include <QtTest>
#include <atomic>
#include <thread>

#include "core/process_state.h"
#include "ui/skin/ybutton.h"
#include "ui_test_support.h"

using velquist::Process;
using velquist::testing::DataFolder;
using velquist::testing::FastSettings;
using velquist::testing::QuietHooks;
using velquist::testing::RecordedDiscovery;
using velquist::testing::ScriptedNotifier;
using velquist::ui::CVelquistDlg;

namespace {

// The one question every exit path must show, compared word for word, so the close button, the
// menu's close item and a window-manager close are all shown to reach the same confirmation.
const std::string kQuestion = "关闭Zanquil查排名软件将无法查询排名，确认退出？";

// A query run's workers as the exit sees them: they notice the cleared running flag and, after
// `storeTime`, report that they have finished. A negative time never finishes.
class FakeRun {
  public:
    // The busy flags are set before any worker exists, so the window sees a running, unfinished
    // query from the start. A negative storeTime returns with no thread, so queryFinished stays
    // false for good.
    explicit FakeRun(std::chrono::milliseconds storeTime) {
        Process().queryRunning = true;
        Process().queryFinished = false;
        if (storeTime.count() < 0) return;
        // The lambda captures this, so m_abandon and m_worker must outlive the thread; the
        // destructor joins before the members are destroyed.
        m_worker = std::thread([this, storeTime] {
            // Polls every 2 ms until the exit clears queryRunning; m_abandon ends the loop when
            // the test never closes the window.
            while (Process().queryRunning && !m_abandon)
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            // An abandoned run returns without setting queryFinished, so teardown never reports a
            // store.
            if (m_abandon) return;
            // Storing time counts from the stop: with storeTime 150, queryFinished turns true
            // about 150 ms after the exit clears queryRunning, which is the lower bound the row
            // with 150 checks.
            std::this_thread::sleep_for(storeTime);
            Process().queryFinished = true;
        });
    }
    // Setting m_abandon before the join ends the polling loop even while queryRunning is still
    // set, so destroying a FakeRun never hangs on a window that did not exit.
    ~FakeRun() {
        m_abandon = true;
        if (m_worker.joinable()) m_worker.join();
    }

  private:
    // Atomic because the worker reads it while the test thread writes it in the destructor.
    std::atomic<bool> m_abandon{false};
    std::thread m_worker;
};

}  // namespace

class ExitTest : public QObject {
    Q_OBJECT

  private slots:
    // The process flags are global, so resetting them before each test keeps one test's query
    // state out of the next.
    void init() {
        velquist::testing::ResetProcessFlags();
        m_data = std::make_unique<DataFolder>();
        m_notifier = std::make_unique<ScriptedNotifier>();
    }
    // The flags are reset again after the notifier and data folder are released, leaving nothing
    // set for later tests.
    void cleanup() {
        m_notifier.reset();
        m_data.reset();
        velquist::testing::ResetProcessFlags();
    }

    void everyWayOfClosingAsksTheSameQuestion_data() {
        QTest::addColumn<QString>("how");
        QTest::newRow("close button") << "button";
        QTest::newRow("menu 关闭程序") << "menu";
        QTest::newRow("window manager close") << "close";
    }

    void everyWayOfClosingAsksTheSameQuestion() {
        QFETCH(QString, how);
        RecordedDiscovery discovery;
        CVelquistDlg window(FastSettings(m_data->paths), QuietHooks(discovery));
        window.openWindow();
        QSignalSpy finished(&window, &CVelquistDlg::exitFinished);

        // First No, then Yes: each attempt closes the same way and must add exactly one question.
        m_notifier->answers = {false, true};
        for (int attempt = 0; attempt < 2; ++attempt) {
            // All three branches must end in the same question; the menu's fourth action is its
            // close item.
            if (how == "button")
                QTest::mouseClick(window.button(CVelquistDlg::kClose), Qt::LeftButton);
            else if (how == "menu")
                window.popupMenu()->actions()[3]->trigger();
            else
                window.close();
            // QTRY because the question can come after the triggering call returns; a count of
            // attempt + 1 shows the No did not stop the next close from asking.
            QTRY_COMPARE(int(m_notifier->questions.size()), attempt + 1);
            QCOMPARE(m_notifier->questions.back(), kQuestion);
            QCOMPARE(m_notifier->questionCaptions.back(), std::string("提示"));
            if (attempt == 0) {
                // No: the window carries on as it was.
                QTest::qWait(20);
                // The 20 ms wait gives a deferred exit time to run, so these checks can catch a No
                // that exits anyway.
                QVERIFY(window.isVisible());
                QVERIFY(!window.exiting());
                QCOMPARE(finished.count(), 0);
            }
        }
        // Only the Yes exits, so exitFinished fires once and the window is hidden.
        QTRY_COMPARE(finished.count(), 1);
        QVERIFY(!window.isVisible());
    }

    void cancelledLoginAsksAndNoBringsTheLoginBack() {
        RecordedDiscovery discovery;
        auto hooks = QuietHooks(discovery);
        int logins = 0;
        // Each cancelled login asks the exit question, and the scripted No runs the login again;
        // the third call succeeds, so the login runs three times and the question is asked twice.
        hooks.login = [&logins](QWidget*) -> std::optional<std::string> {
            ++logins;
            if (logins < 3) return std::nullopt;  // cancelled twice, then logged in
            return std::string("zhang");
        };
        CVelquistDlg window(FastSettings(m_data->paths), hooks);
        m_notifier->answers = {false, false};
        window.openWindow();
        QTRY_VERIFY(window.loggedIn());
        QCOMPARE(logins, 3);
        QCOMPARE(m_notifier->questions, (std::vector<std::string>{kQuestion, kQuestion}));
        // A successful login puts the returned name and a dash before the title.
        QCOMPARE(window.windowTitle(),
                 QStringLiteral("zhang-Zanquil关键词排名查询软件（360版-永久免费）"));

        // Logged in, No to the question changes nothing.
        m_notifier->answers = {false};
        // Once logged in, a No neither runs the login again nor hides the window.
        QTest::mouseClick(window.button(CVelquistDlg::kClose), Qt::LeftButton);
        QCOMPARE(logins, 3);
        QVERIFY(window.isVisible());
    }

    void noBeforeTheLoginRunsTheLoginAgainAndYesEndsIt() {
        RecordedDiscovery discovery;
        auto hooks = QuietHooks(discovery);
        int logins = 0;
        hooks.login = [&logins](QWidget*) -> std::optional<std::string> {
            ++logins;
            return std::nullopt;
        };
        CVelquistDlg window(FastSettings(m_data->paths), hooks);
        QSignalSpy finished(&window, &CVelquistDlg::exitFinished);
        // The login always cancels: the No runs it a second time, and the Yes after the second
        // cancel exits, so the login runs twice and the window never logs in.
        m_notifier->answers = {false, true};
        window.openWindow();
        QTRY_COMPARE(finished.count(), 1);
        QCOMPARE(logins, 2);
        QVERIFY(!window.loggedIn());
    }

    void yesStopsTheQueryAndWaitsForItToStore_data() {
        QTest::addColumn<int>("storeMs");
        QTest::addColumn<int>("limitMs");
        QTest::addColumn<int>("atLeastMs");
        QTest::addColumn<int>("below");
        // storeMs 0 builds no FakeRun; the exit has nothing to wait for and must finish within
        // 1000 ms.
        QTest::newRow("idle") << 0 << 5000 << 0 << 1000;
        // A run storing for 150 ms must delay the exit by at least that, and stay far below its
        // 5000 ms bound.
        QTest::newRow("run ends after the stop") << 150 << 5000 << 150 << 2500;
        // The run never ends: the exit gives up at its bound and closes anyway.
        QTest::newRow("run never ends") << -1 << 300 << 300 << 2500;
    }

    void yesStopsTheQueryAndWaitsForItToStore() {
        QFETCH(int, storeMs);
        QFETCH(int, limitMs);
        QFETCH(int, atLeastMs);
        QFETCH(int, below);
        RecordedDiscovery discovery;
        auto settings = FastSettings(m_data->paths);
        settings.exitWaitLimit = std::chrono::milliseconds(limitMs);
        CVelquistDlg window(settings, QuietHooks(discovery));
        window.openWindow();
        QSignalSpy finished(&window, &CVelquistDlg::exitFinished);
        std::optional<FakeRun> run;
        // An empty optional leaves the flags as ResetProcessFlags set them.
        if (storeMs != 0) run.emplace(std::chrono::milliseconds(storeMs));

        m_notifier->answers = {true};
        QElapsedTimer clock;
        clock.start();
        QTest::mouseClick(window.button(CVelquistDlg::kClose), Qt::LeftButton);
        // Checked as soon as the click returns: the Yes clears queryRunning and hides the window
        // at once, before any wait for the store or exitFinished.
        QVERIFY(!Process().queryRunning);
        QVERIFY(!window.isVisible());
        // The 10 s timeout is above every row's limit, so only a broken bound makes this fail.
        QTRY_COMPARE_WITH_TIMEOUT(finished.count(), 1, 10000);
        const qint64 waited = clock.elapsed();
        QVERIFY2(waited >= atLeastMs, qPrintable(QString::number(waited)));
        QVERIFY2(waited < below, qPrintable(QString::number(waited)));
        // Only the never-ending row expects false: there the exit closed at its 300 ms bound
        // without the run finishing.
        QCOMPARE(Process().queryFinished.load(), storeMs >= 0);
    }

    void exitWaitsForTheExitReport() {
        RecordedDiscovery discovery;
        auto hooks = QuietHooks(discovery);
        std::function<void()> reportDone;
        // Keeping the done callback instead of calling it holds the exit open until the test calls
        // it.
        hooks.exitReport = [&reportDone](std::function<void()> done) {
            reportDone = std::move(done);
        };
        CVelquistDlg window(FastSettings(m_data->paths), hooks);
        window.openWindow();
        QSignalSpy finished(&window, &CVelquistDlg::exitFinished);
        m_notifier->answers = {true};
        QTest::mouseClick(window.button(CVelquistDlg::kClose), Qt::LeftButton);
        // The hook runs during the click, so the callback is already stored.
        QVERIFY(reportDone);
        QTest::qWait(100);
        QCOMPARE(finished.count(), 0);
        // Calling done on another thread means exitFinished may arrive later through the event
        // loop, hence QTRY below.
        std::thread([done = reportDone] { done(); }).join();
        QTRY_COMPARE(finished.count(), 1);
    }

    void aSecondCloseWhileExitingAsksNothing() {
        RecordedDiscovery discovery;
        auto settings = FastSettings(m_data->paths);
        settings.exitWaitLimit = std::chrono::milliseconds(300);
        CVelquistDlg window(settings, QuietHooks(discovery));
        window.openWindow();
        // A run that never ends with a 300 ms bound keeps the exit in progress while the two later
        // requests come in.
        FakeRun run(std::chrono::milliseconds(-1));
        // A fallback Yes answers any question past the script, so a second question would be
        // recorded here rather than wait for input.
        m_notifier->fallbackAnswer = true;
        QTest::mouseClick(window.button(CVelquistDlg::kClose), Qt::LeftButton);
        window.close();
        window.requestExit();
        // One question means both the later close and requestExit were ignored while the exit was
        // running.
        QCOMPARE(int(m_notifier->questions.size()), 1);
    }

  private:
    std::unique_ptr<DataFolder> m_data;
    std::unique_ptr<ScriptedNotifier> m_notifier;
};

QTEST_MAIN(ExitTest)
#include "exit_test.moc"
