#include "server/refusal_log.h"

#include <cstdio>
#include <utility>
#include <vector>

#include "core/thread_entry.h"

namespace velquist::service {

namespace {

std::string Seconds(std::chrono::steady_clock::duration elapsed) {
    const double seconds = std::chrono::duration<double>(elapsed).count();
    char text[32];
    std::snprintf(text, sizeof text, "%.1f s", seconds);
    return text;
}

}  // namespace

RefusalLog::RefusalLog(Sink sink, Settings settings)
    : m_sink(std::move(sink)), m_settings(settings), m_lastFlush(Clock::now()) {
    m_flusher = std::thread([this] {
        std::unique_lock lock(m_mutex);
        while (!m_stopping) {
            if (m_wake.wait_for(lock, m_settings.interval, [this] { return m_stopping; })) break;
            lock.unlock();
            // A sink that fails once loses those lines, not the service.
            RunCatchingAll("writing the refusal log", [this] { flush(); });
            lock.lock();
        }
    });
}

RefusalLog::~RefusalLog() {
    {
        const std::lock_guard lock(m_mutex);
        m_stopping = true;
    }
    m_wake.notify_all();
    m_flusher.join();
    flush();
}

void RefusalLog::emit(const std::string& line) const {
    if (m_sink) m_sink(line);
}

void RefusalLog::write(const std::string& line) {
    {
        const std::lock_guard lock(m_mutex);
        const auto it = m_repeats.find(line);
        if (it != m_repeats.end()) {
            ++it->second;
            return;
        }
        if (m_repeats.size() >= m_settings.maxLines) {
            // The first of them is still written, as the start of something new.
            if (m_uncounted++ > 0) return;
        } else {
            m_repeats.emplace(line, 0);
        }
    }
    emit(line);
}

void RefusalLog::flush() {
    std::vector<std::string> lines;
    {
        const std::lock_guard lock(m_mutex);
        const Clock::time_point now = Clock::now();
        const std::string within = " within " + Seconds(now - m_lastFlush);
        m_lastFlush = now;
        for (auto it = m_repeats.begin(); it != m_repeats.end();) {
            if (it->second == 0) {
                it = m_repeats.erase(it);
                continue;
            }
            lines.push_back(it->first + " (" + std::to_string(it->second) +
                            (it->second == 1 ? " more time" : " more times") + within + ")");
            it->second = 0;
            ++it;
        }
        if (m_uncounted > 1) {
            lines.push_back(std::to_string(m_uncounted - 1) +
                            " more refusals from other addresses or for other reasons" + within +
                            " (too many kinds at once to count each)");
        }
        m_uncounted = 0;
    }
    for (const auto& line : lines) emit(line);
}

}  // namespace velquist::service
