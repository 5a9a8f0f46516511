#pragma once

// The benchmarks' listener of a query run: counts the keywords and wakes the bench at the end.

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engine/query_run.h"

namespace velquist::bench {

// Work items "benchmark keyword 0", "... 1", ... with keyword ids 1, 2, ...
inline std::vector<std::unique_ptr<STRUCT_WORD>> BenchKeywords(int count) {
    std::vector<std::unique_ptr<STRUCT_WORD>> items;
    for (int i = 0; i < count; ++i) {
        auto item = std::make_unique<STRUCT_WORD>();
        item->id = i + 1;
        item->keyword = "benchmark keyword " + std::to_string(i);
        items.push_back(std::move(item));
    }
    return items;
}

class RunEndWaiter final : public QueryRunListener {
  public:
    void keywordFinished(RankKind, std::unique_ptr<STRUCT_WORD> item) override {
        std::lock_guard lock(m_mutex);
        ++m_finished;
        if (item->checkFailed()) ++m_failed;
    }
    void runEnded(RankKind) override {
        std::lock_guard lock(m_mutex);
        m_ended = true;
        m_cv.notify_all();
    }
    void wait() {
        std::unique_lock lock(m_mutex);
        m_cv.wait(lock, [this] { return m_ended; });
    }
    int finished() {
        std::lock_guard lock(m_mutex);
        return m_finished;
    }
    int failed() {
        std::lock_guard lock(m_mutex);
        return m_failed;
    }

  private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    int m_finished = 0;    // guarded by m_mutex
    int m_failed = 0;      // guarded by m_mutex
    bool m_ended = false;  // guarded by m_mutex
};

}  // namespace velquist::bench
