#pragma once

// What one thread hands another through Qt (a call posted to the GUI thread, work given to the
// pool, a result coming back) is ordered by Qt's own locks. The distribution's Qt is not built for
// ThreadSanitizer, so in such a build those locks are invisible and every hand-off would be taken
// for a race. The marks here tell ThreadSanitizer what Qt guarantees; in any other build they are
// nothing.

#include <QMetaObject>
#include <QObject>
#include <utility>

#if defined(__SANITIZE_THREAD__)
#include <sanitizer/tsan_interface.h>
#define VELQUIST_MARK_HANDOFFS 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#include <sanitizer/tsan_interface.h>
#define VELQUIST_MARK_HANDOFFS 1
#endif
#endif

namespace velquist::ui {

namespace handoff_detail {
#ifdef VELQUIST_MARK_HANDOFFS
// One mark for every hand-off, as a queue behind one lock: taking over orders all that any thread
// did before it last let go, which is what taking the queue's lock does.
inline char gHandOffMark;
#endif
}  // namespace handoff_detail

// The sending side: everything this thread wrote so far is handed over.
inline void LetGo() {
#ifdef VELQUIST_MARK_HANDOFFS
    __tsan_release(&handoff_detail::gHandOffMark);
#endif
}

// The receiving side: what the sender wrote before it let go is seen.
inline void TakeOver() {
#ifdef VELQUIST_MARK_HANDOFFS
    __tsan_acquire(&handoff_detail::gHandOffMark);
#endif
}

// A call that crosses threads inside Qt. Qt moves it into its own storage after the sender could
// mark anything, and reads it on the other thread before the call starts; so each move takes
// over first and lets go last, the call takes over first and lets go when it returns, and the
// object takes over before its payload is destroyed (on whichever side that is).
template <typename Call>
class HandedOver {
  public:
    explicit HandedOver(Call call) : m_call(std::move(call)) {}

    decltype(auto) operator()() {
        TakeOver();
        // Qt may destroy the call on the side that sent it, once both have let their share go.
        struct LetGoOnReturn {
            ~LetGoOnReturn() { LetGo(); }
        } letGo;
        return m_call();
    }

  private:
    // Declared in this order on purpose: members are moved first to last and destroyed last to
    // first, so the marks bracket the payload.
    struct Enter {
        Enter() = default;
        Enter(Enter&&) noexcept { TakeOver(); }
        Enter& operator=(Enter&&) = delete;
    };
    struct Leave {
        Leave() { LetGo(); }
        Leave(Leave&&) noexcept { LetGo(); }
        Leave& operator=(Leave&&) = delete;
        ~Leave() { TakeOver(); }
    };

    Enter m_enter;
    Call m_call;
    Leave m_leave;
};

// Runs `call` later on `receiver`'s thread, through its event queue. Without a receiver (the
// application object already gone at exit) the call is dropped.
template <typename Call>
void PostQueued(QObject* receiver, Call call) {
    if (!receiver) return;
    QMetaObject::invokeMethod(receiver, HandedOver<Call>(std::move(call)), Qt::QueuedConnection);
}

}  // namespace velquist::ui
