#pragma once

#include <cstdint>

#include "core/paths.h"
#include "records/rank_types.h"

namespace velquist::ui {

// After a run in the window, when the user has alerts on (a mail or desktop notifications set
// with "velquist notify set"): the run's moves and failures go out from the background pool. A
// mail that cannot be sent is logged to stderr; the run went as it went.
// `layoutChangeSuspected`: see RunAlertRequest.
void SendRunAlertWhenOn(const AppPaths& paths, RankKind kind, std::int64_t runStartedAt,
                        bool layoutChangeSuspected);

}  // namespace velquist::ui
