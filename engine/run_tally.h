#pragma once

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "records/rank_types.h"

namespace velquist {

// What the end of a run says of its keywords: how many checks failed and why, how many results
// could not be stored and why, and whether the engine's page layout seems to have changed. The
// command line prints these lines after its table; the window shows the same in its end message.
// Not guarded: its owner adds the keywords on one thread at a time.
class RunTally {
  public:
    // A keyword the run finished with (stored or not, failed or not).
    void add(const STRUCT_WORD& item);

    int checked() const { return m_checked; }
    int failed() const { return m_failed; }
    int unstored() const { return m_unstored; }
    int layoutFailures() const { return m_layoutFailures; }
    // More than half of the run's checks failed on a page whose layout could not be read.
    bool layoutChangeSuspected() const {
        return LayoutChangeSuspected(m_layoutFailures, m_checked);
    }

    // "所有代理都在休息或无法连接 [3] 词；搜索引擎要求验证 [1] 词"; empty when nothing failed.
    std::string failureReasons() const;
    // "磁盘空间不足（database or disk is full） [3] 词"; empty when everything was stored.
    std::string unstoredReasons() const;
    // The lines that follow a run's end, in this order: the counts ("查询失败 [2] 词，未保存 [0]
    // 词"), why checks failed, why results were not stored, and the note that the engine's page
    // layout may have changed. None when every check finished and was stored.
    std::vector<std::string> summaryLines() const;

  private:
    int m_checked = 0;
    int m_failed = 0;
    int m_unstored = 0;
    int m_layoutFailures = 0;
    // Counts per reason and libcurl's words for it, in the order of the reasons.
    std::map<std::pair<CheckFailure, std::string>, int> m_failureReasons;
    std::map<std::string, int> m_unstoredReasons;
};

}  // namespace velquist
