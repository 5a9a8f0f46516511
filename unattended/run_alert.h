#pragma once

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>

#include "records/rank_types.h"
#include "unattended/alert_settings.h"

namespace velquist {

enum class ChannelOutcome {
    NotConfigured,  // the user has not asked for this channel (or there was nothing to say)
    Sent,           // mail accepted by the server / notification taken by the desktop
    NotAvailable,   // desktop only: no session bus or no notification service
    Failed,         // tried and failed; `detail` says why
};

struct ChannelResult {
    ChannelOutcome outcome = ChannelOutcome::NotConfigured;
    std::string detail;
};

// What became of a run's alert, per channel.
struct AlertDelivery {
    bool channelSet = false;  // the settings turn on a mail or desktop notifications
    bool historyRead = true;  // false: the rank history could not be read, nothing was sent
    bool hadNews = false;     // something moved, was found or lost, or a check failed
    std::string subject;      // of the message, when there was one
    ChannelResult mail;
    ChannelResult desktop;

    bool failed() const {
        return !historyRead || mail.outcome == ChannelOutcome::Failed ||
               desktop.outcome == ChannelOutcome::Failed;
    }
};

struct RunAlertRequest {
    std::string dataFolder;    // holds notify.ini
    std::string databasePath;  // holds the rank history
    RankKind kind = RankKind::Natural;
    std::int64_t runStartedAt = 0;  // seconds since 1970, taken before the run's first check
    // The session bus for desktop notifications; nullopt: DBUS_SESSION_BUS_ADDRESS.
    std::optional<std::string> sessionBusAddress;
    // Most of the run's checks met a page whose layout could not be read (RunTally): the alert
    // says the engine's pages may have changed instead of listing drops.
    bool layoutChangeSuspected = false;
};

// After a run: loads the alert settings, sums up the run from the rank history and, when there
// is something to say, mails it (when SMTP is set) and shows it on the desktop (when desktop
// alerts are on and a session bus exists). Problems (damaged settings, unreadable history, a
// mail not sent, a notification not shown) are written to `log` and come back as values;
// nothing is thrown. Safe on a worker thread as long as no other thread writes to `log`.
AlertDelivery DeliverRunAlert(const RunAlertRequest& request, std::ostream& log);
AlertDelivery DeliverRunAlert(const std::string& dataFolder, const std::string& databasePath,
                              RankKind kind, std::int64_t runStartedAt, std::ostream& log);

// A short test message through every channel `settings` turns on, for "velquist notify test".
AlertDelivery SendTestAlert(const AlertSettings& settings, const std::string& sessionBusAddress,
                            std::ostream& log);

// "已发送", "未设置", "不可用", "失败".
const char* ChannelOutcomeText(ChannelOutcome outcome);

}  // namespace velquist
