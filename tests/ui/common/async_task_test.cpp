// Background work of the window: the result comes back on the GUI thread, and not at all to a
// widget that has gone meanwhile; the exit's wait is bounded.

#include "ui/common/async_task.h"

#include <QThread>
#include <QtTest>
#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>

using velquist::ui::BackgroundTasksPending;
using velquist::ui::PostWhileAlive;
using velquist::ui::RunInBackground;
using velquist::ui::RunThenCallback;
using velquist::ui::WaitForBackgroundWork;

class AsyncTaskTest : public QObject {
    Q_OBJECT

  private slots:
    void resultArrivesOnTheGuiThread() {
        QObject context;
        QThread* workThread = nullptr;
        QThread* callbackThread = nullptr;
        std::unique_ptr<int> result;
        RunThenCallback(
            &context,
            [&workThread] {
                workThread = QThread::currentThread();
                return std::make_unique<int>(42);  // move-only results are handed over whole
            },
            [&](std::unique_ptr<int> value) {
                callbackThread = QThread::currentThread();
                result = std::move(value);
            },
            [] { return std::make_unique<int>(-1); });
        QTRY_VERIFY_WITH_TIMEOUT(result != nullptr, 5000);
        QCOMPARE(*result, 42);
        QCOMPARE(callbackThread, QThread::currentThread());
        QVERIFY(workThread != QThread::currentThread());
    }

    void goneContextHearsNothing() {
        std::atomic<bool> release{false};
        std::atomic<bool> workEnded{false};
        bool called = false;
        bool posted = false;
        auto context = std::make_unique<QObject>();
        RunThenCallback(
            context.get(),
            [&] {
                while (!release.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
                workEnded = true;
                return 1;
            },
            [&called](int) { called = true; }, [] { return 0; });
        RunInBackground([&, guard = QPointer<QObject>(context.get())] {
            while (!release.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            PostWhileAlive(guard, [&posted] { posted = true; });
        });
        context.reset();  // the widget goes while its work still runs
        release = true;
        QVERIFY(WaitForBackgroundWork(std::chrono::seconds(10)));
        QVERIFY(workEnded.load());
        // Give any queued delivery its chance: none may come.
        QTest::qWait(50);
        QCoreApplication::processEvents();
        QVERIFY(!called);
        QVERIFY(!posted);
    }

    // Work that throws, even what is no standard exception, ends as its task's failure: the
    // callback gets the failed result, the throw is logged, and the program and the pool go on.
    void aThrowBecomesTheTasksFailure() {
        QObject context;
        std::optional<std::string> answer;
        RunThenCallback(
            &context, []() -> std::string { throw 7; },
            [&answer](std::string result) { answer = std::move(result); },
            [] { return std::string("failed"); });
        QTRY_VERIFY_WITH_TIMEOUT(answer.has_value(), 5000);
        QCOMPARE(*answer, std::string("failed"));

        std::atomic<bool> after{false};
        RunInBackground([] { throw std::string("no exception class"); });
        RunInBackground([&after] { after = true; });
        QVERIFY(WaitForBackgroundWork(std::chrono::seconds(10)));
        QVERIFY(after.load());
        QCOMPARE(BackgroundTasksPending(), 0);

        answer.reset();
        RunThenCallback(
            &context, [] { return std::string("done"); },
            [&answer](std::string result) { answer = std::move(result); },
            [] { return std::string("failed"); });
        QTRY_VERIFY_WITH_TIMEOUT(answer.has_value(), 5000);
        QCOMPARE(*answer, std::string("done"));
    }

    void exitWaitIsBounded() {
        std::atomic<bool> release{false};
        RunInBackground([&release] {
            while (!release.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        });
        QVERIFY(!WaitForBackgroundWork(std::chrono::milliseconds(50)));
        release = true;
        QVERIFY(WaitForBackgroundWork(std::chrono::seconds(10)));
    }
};

QTEST_MAIN(AsyncTaskTest)
#include "async_task_test.moc"
