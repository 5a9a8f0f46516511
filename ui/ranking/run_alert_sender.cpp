#include "ui/ranking/run_alert_sender.h"

#include <iostream>
#include <optional>
#include <sstream>

#include "ui/common/async_task.h"
#include "unattended/run_alert.h"

namespace velquist::ui {

void SendRunAlertWhenOn(const AppPaths& paths, RankKind kind, std::int64_t runStartedAt,
                        bool layoutChangeSuspected) {
    // The settings are read on the pool; with alerts off the task ends at once.
    RunInBackground([request = RunAlertRequest{paths.dataFolder, paths.databasePath, kind,
                                               runStartedAt, std::nullopt, layoutChangeSuspected}] {
        std::ostringstream log;
        DeliverRunAlert(request, log);
        if (!log.str().empty()) std::cerr << log.str() << std::flush;
    });
}

}  // namespace velquist::ui
