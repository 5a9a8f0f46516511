#pragma once

#include <QObject>
#include <QPointer>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "ui/common/thread_handoff.h"

namespace velquist::ui {

// Carries a worker thread's message to a window on the GUI thread. The worker holds a shared
// pointer; the window closes the mailbox when it begins to close, after which posts are
// dropped, so a worker that outlives the window never reaches it, and a worker that waits
// between its tries learns that nobody listens any more.
class WindowMailbox {
  public:
    using Delivery = std::function<void(int wParam, const std::string& text)>;

    WindowMailbox(QObject* window, Delivery deliver)
        : m_window(window), m_deliver(std::move(deliver)) {}

    // Any thread: queues the message for the window's thread.
    void post(int wParam, std::string text = {}) {
        std::lock_guard lock(m_mutex);
        if (!m_window) return;
        PostQueued(m_window, [deliver = m_deliver, wParam, text = std::move(text)] {
            deliver(wParam, text);
        });
    }

    // GUI thread, when the window is closing.
    void close() {
        {
            std::lock_guard lock(m_mutex);
            m_window = nullptr;
        }
        m_closedChanged.notify_all();
    }

    // Any thread.
    bool closed() const {
        std::lock_guard lock(m_mutex);
        return m_window == nullptr;
    }

    // Any thread: a pause of at most `limit` that the closing of the mailbox cuts short. True
    // when the mailbox is closed.
    bool waitForClose(std::chrono::milliseconds limit) const {
        std::unique_lock lock(m_mutex);
        return m_closedChanged.wait_for(lock, limit, [this] { return m_window == nullptr; });
    }

  private:
    mutable std::mutex m_mutex;
    mutable std::condition_variable m_closedChanged;
    QObject* m_window;  // guarded by m_mutex
    Delivery m_deliver;
};

}  // namespace velquist::ui
