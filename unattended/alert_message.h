#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "records/rank_history.h"
#include "records/rank_types.h"
#include "records/serp_analysis.h"

namespace velquist {

// A site whose check in the run could not be finished: its rank is unknown, not lost.
struct FailedCheck {
    HistoryKey key;
    std::string url;
    std::int64_t time = 0;
};

// What a run changed, as the rank history holds it.
struct RunSummary {
    RankKind kind = RankKind::Natural;
    std::int64_t runStartedAt = 0;
    std::vector<RankChange> gains;      // newly found, then moves up; best first
    std::vector<RankChange> losses;     // moves down, then newly lost
    std::vector<FailedCheck> failures;  // in the order the keywords were first checked
    std::vector<PassedEvent> passed;    // domains the run's checks found above a site, by time
    int up = 0;
    int down = 0;
    int found = 0;
    int lost = 0;
    // The engine's page layout may have changed (most checks could not read their page): the
    // alert says so, and lists no drops, which would only be the unread pages' doing.
    bool layoutChanged = false;

    bool empty() const {
        return gains.empty() && losses.empty() && failures.empty() && passed.empty();
    }
};

// The checks of `kind` made since `runStartedAt` (seconds since 1970, taken before the run's
// first check), each site against its standing before the run: sites newly found or lost, sites
// whose rank number (paid: standing) moved by at least `minMove`, sites whose check failed, and
// the domains that passed a site at a check of the run (records/serp_analysis.h).
// A failed check is only ever a failure, never a loss. One read of the history, so moves and
// failures agree; nullopt when it cannot be read.
std::optional<RunSummary> SummarizeRun(const std::string& dbPath, RankKind kind,
                                       std::int64_t runStartedAt, int minMove);

struct AlertText {
    std::string subject;
    std::string body;  // UTF-8, lines end in '\n'
};

// The mail: a subject with the counts, e.g.
//   Velquist 自然排名：上升 3，下降 1，新上榜 1，掉出 0，查询失败 2
// and a body listing gains, losses, passes ("被超越") and failed checks in sections of their own.
// When the layout may have changed, the subject and the body's first line say so, and no losses are
// listed.
AlertText FormatMailAlert(const RunSummary& summary);
// The same subject and the first few lines of the body, for a desktop notification.
AlertText FormatDesktopAlert(const RunSummary& summary);

}  // namespace velquist
