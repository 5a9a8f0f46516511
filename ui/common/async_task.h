#pragma once

// The window's one way to do work off the GUI thread: the work runs on the window's own pool, and
// its result is handed back on the GUI thread, to a callback that runs only if the widget that
// asked still exists. Work never touches a widget and never shows a message: it returns what
// happened, and the callback shows it.

#include <QCoreApplication>
#include <QFutureWatcher>
#include <QObject>
#include <QPointer>
#include <QtConcurrent/QtConcurrentRun>
#include <chrono>
#include <type_traits>
#include <utility>

class QThreadPool;

namespace velquist::ui {

// The pool background work of the window runs on.
QThreadPool& BackgroundPool();

// Waits at most `limit` for the pool's work to end. True when none is left. Called once at exit,
// before the libraries the work uses are torn down.
bool WaitForBackgroundWork(std::chrono::milliseconds limit);

// Runs `work` on the pool, then `callback` with its result on `context`'s thread, unless
// `context` has been destroyed by then. `work` must hold copies of what it uses, never `context`.
template <typename Work, typename Callback>
void RunThenCallback(QObject* context, Work work, Callback callback) {
    using Result = std::invoke_result_t<Work>;
    // Owned by the context: with it the callback goes, so a late result reaches nothing.
    auto* watcher = new QFutureWatcher<Result>(context);
    QObject::connect(watcher, &QFutureWatcherBase::finished, context,
                     [watcher, callback = std::move(callback)]() mutable {
                         watcher->deleteLater();
                         if constexpr (std::is_void_v<Result>) {
                             callback();
                         } else {
                             QFuture<Result> future = watcher->future();
                             callback(future.takeResult());
                         }
                     });
    watcher->setFuture(QtConcurrent::run(&BackgroundPool(), std::move(work)));
}

// From work on the pool: runs `call` on the GUI thread, if the object `guard` watches still
// exists then. For news the work gives before its result (a status line). The guard is made on
// the GUI thread when the work starts, while the object surely exists.
template <typename Call>
void PostWhileAlive(QPointer<QObject> guard, Call call) {
    QMetaObject::invokeMethod(
        QCoreApplication::instance(),
        [guard = std::move(guard), call = std::move(call)]() mutable {
            if (guard) call();
        },
        Qt::QueuedConnection);
}

// Runs `work` on the pool with no answer to give back (a usage report).
template <typename Work>
void RunInBackground(Work work) {
    // Nothing waits for it here; the exit waits for the whole pool.
    static_cast<void>(QtConcurrent::run(&BackgroundPool(), std::move(work)));
}

}  // namespace velquist::ui
