#include "ui/common/async_task.h"

#include <QCoreApplication>
#include <QThreadPool>
#include <atomic>

namespace velquist::ui {

namespace {

constexpr int kTeardownWaitMs = 5000;

std::atomic<int> g_pendingTasks{0};

}  // namespace

namespace async_task_detail {
void CountTask(int change) { g_pendingTasks.fetch_add(change); }
}  // namespace async_task_detail

int BackgroundTasksPending() { return g_pendingTasks.load(); }

QThreadPool& BackgroundPool() {
    // Never destroyed: QThreadPool's destructor waits without a limit, and the exit waits with one.
    static auto* pool = [] {
        // Whatever program ends its application object (a test too) lets the work finish first,
        // for a while, rather than tearing the libraries down under it.
        qAddPostRoutine([] { BackgroundPool().waitForDone(kTeardownWaitMs); });
        return new QThreadPool;
    }();
    return *pool;
}

bool WaitForBackgroundWork(std::chrono::milliseconds limit) {
    return BackgroundPool().waitForDone(static_cast<int>(limit.count()));
}

}  // namespace velquist::ui
