#include "ui/common/async_task.h"

#include <QThreadPool>

namespace velquist::ui {

QThreadPool& BackgroundPool() {
    // Never destroyed: QThreadPool's destructor waits without a limit, and the exit waits with one.
    static auto* pool = new QThreadPool;
    return *pool;
}

bool WaitForBackgroundWork(std::chrono::milliseconds limit) {
    return BackgroundPool().waitForDone(static_cast<int>(limit.count()));
}

}  // namespace velquist::ui
