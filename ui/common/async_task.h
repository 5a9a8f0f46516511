#pragma once

// The window's one way to do work off the GUI thread: the work runs on the window's own pool, and
// its result is handed back on the GUI thread, to a callback that runs only if the widget that
// asked still exists. Work never touches a widget and never shows a message: it returns what
// happened, and the callback shows it.

#include <QCoreApplication>
#include <QObject>
#include <QPointer>
#include <QRunnable>
#include <QThreadPool>
#include <chrono>
#include <optional>
#include <type_traits>
#include <utility>

#include "core/thread_entry.h"
#include "ui/common/thread_handoff.h"

namespace velquist::ui {

// The pool background work of the window runs on.
QThreadPool& BackgroundPool();

// Waits at most `limit` for the pool's work to end. True when none is left. Called once at exit,
// before the libraries the work uses are torn down.
bool WaitForBackgroundWork(std::chrono::milliseconds limit);

// Tasks given to the pool that have not yet ended: queued, running, or handing their answer over.
int BackgroundTasksPending();

namespace async_task_detail {
// Counts a task from its making on the asking thread to its deletion on the pool.
void CountTask(int change);
}  // namespace async_task_detail

// Work as the pool runs it. The pool hands it between threads under Qt's own locks; the marks
// say so to ThreadSanitizer, which cannot see those (see thread_handoff.h). Made on the asking
// thread, run and deleted on a pool thread. Whatever the work throws ends there, logged: Qt's
// pool would rethrow it and end the program.
template <typename Work>
class PoolTask final : public QRunnable {
  public:
    explicit PoolTask(Work work) : m_work(std::move(work)) {
        setAutoDelete(true);
        LetGo();
    }
    ~PoolTask() override { TakeOver(); }
    PoolTask(const PoolTask&) = delete;
    PoolTask& operator=(const PoolTask&) = delete;

    void run() override {
        TakeOver();
        RunCatchingAll("a background task of the window", m_work);
        LetGo();
    }

  private:
    // Declared first, so the task counts as pending until its work (and what the work holds)
    // is destroyed too.
    struct Pending {
        Pending() { async_task_detail::CountTask(+1); }
        ~Pending() { async_task_detail::CountTask(-1); }
        Pending(const Pending&) = delete;
        Pending& operator=(const Pending&) = delete;
    } m_pending;
    Work m_work;
};

template <typename Work>
void StartOnPool(Work work) {
    BackgroundPool().start(new PoolTask<Work>(std::move(work)));
}

// From work on the pool: runs `call` on the GUI thread, if the object `guard` watches still
// exists then. For news the work gives before its result (a status line). The guard is made on
// the GUI thread when the work starts, while the object surely exists.
template <typename Call>
void PostWhileAlive(QPointer<QObject> guard, Call call) {
    PostQueued(QCoreApplication::instance(),
               [guard = std::move(guard), call = std::move(call)]() mutable {
                   if (guard) call();
               });
}

// Runs `work` on the pool, then `callback` with its result on the GUI thread, unless `context`
// has been destroyed by then. `work` must hold copies of what it uses, never `context`. Work
// that throws is logged and `callback` gets `failed()` instead: the result that tells of the
// work's failure the way its own failures are told, so the widget leaves its busy state too.
template <typename Work, typename Callback, typename Failed>
void RunThenCallback(QObject* context, Work work, Callback callback, Failed failed) {
    StartOnPool([guard = QPointer<QObject>(context), work = std::move(work),
                 callback = std::move(callback), failed = std::move(failed)]() mutable {
        using Result = std::invoke_result_t<Work>;
        std::optional<Result> result;
        RunCatchingAll("a background task of the window", [&] { result.emplace(work()); });
        if (!result) result.emplace(failed());
        PostWhileAlive(std::move(guard),
                       [callback = std::move(callback), result = std::move(*result)]() mutable {
                           callback(std::move(result));
                       });
    });
}

// Runs `work` on the pool with no answer to give back (a usage report).
template <typename Work>
void RunInBackground(Work work) {
    // Nothing waits for it here; the exit waits for the whole pool.
    StartOnPool(std::move(work));
}

}  // namespace velquist::ui
