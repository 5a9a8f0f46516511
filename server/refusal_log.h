#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>

namespace velquist::service {

// Keeps a flood of refusals from flooding the log. The first time a line comes it is written at
// once, so an operator sees that something started; the same line coming again is only counted,
// and once an interval one line tells how often it came. A refusal's line names its address and
// reason, so each address and reason is counted on its own. A line that did not come again
// within an interval is forgotten: its next coming is written at once. Thread-safe; the sink is
// called from the writers' threads and from the log's own thread, never with a lock held.
class RefusalLog {
  public:
    using Sink = std::function<void(const std::string&)>;

    struct Settings {
        std::chrono::milliseconds interval{10000};
        // Lines counted apart at most; lines beyond them (from very many addresses at once) are
        // counted together in one figure.
        std::size_t maxLines = 1000;
    };

    RefusalLog(Sink sink, Settings settings);
    // Writes the counts still open.
    ~RefusalLog();
    RefusalLog(const RefusalLog&) = delete;
    RefusalLog& operator=(const RefusalLog&) = delete;

    void write(const std::string& line);
    // Writes the counts gathered since the last flush, one line each, and forgets the lines that
    // did not come again. The log's thread calls it once an interval.
    void flush();

  private:
    using Clock = std::chrono::steady_clock;

    void emit(const std::string& line) const;

    const Sink m_sink;
    const Settings m_settings;
    std::mutex m_mutex;
    std::map<std::string, long long> m_repeats;  // guarded by m_mutex
    long long m_uncounted = 0;                   // guarded by m_mutex
    Clock::time_point m_lastFlush;               // guarded by m_mutex
    bool m_stopping = false;                     // guarded by m_mutex
    std::condition_variable m_wake;
    std::thread m_flusher;  // last: it runs on everything above
};

}  // namespace velquist::service
