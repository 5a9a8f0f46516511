/*
 * Turns a finished run into alerts. DeliverRunAlert loads notify.ini, returns early when no
 * channel is set, sums up the run from the rank history, formats one text for mail and one for the
 * desktop, and hands each to its channel helper. Each helper returns NotConfigured when its
 * channel is off, and otherwise logs its own trouble and returns a ChannelResult. SendTestAlert
 * skips the history and sends a fixed text through the same two helpers.
 */
#include "unattended/run_alert.h"

#include <ostream>

#include "unattended/alert_message.h"
#include "unattended/desktop_notification.h"
#include "unattended/smtp_mail.h"

namespace velquist {

namespace {

// Copies only the mail fields; minMove and desktop play no part in sending a mail.
MailRoute RouteOf(const AlertSettings& settings) {
    MailRoute route;
    route.smtpUrl = settings.smtpUrl;
    route.from = settings.from;
    route.to = settings.to;
    route.user = settings.user;
    route.password = settings.password;
    return route;
}

// Each line goes out in one write, so lines of other threads on the same stream do not mingle.
void LogLine(std::ostream& log, const std::string& line) { log << (line + "\n") << std::flush; }

// No SMTP address gives the default result, NotConfigured; otherwise Sent, or Failed with the
// sender's error logged and returned.
ChannelResult Mail(const AlertSettings& settings, const MailMessage& message, std::ostream& log) {
    if (!settings.mailWanted()) return {};
    const MailOutcome outcome = SendMail(RouteOf(settings), message);
    if (outcome.sent) return {ChannelOutcome::Sent, {}};
    LogLine(log, "velquist: the alert mail could not be sent: " + outcome.error);
    return {ChannelOutcome::Failed, outcome.error};
}

// NotAvailable is kept apart from Failed, so a missing session bus is logged but does not make
// AlertDelivery::failed() true.
ChannelResult Desktop(const AlertSettings& settings, const std::string& busAddress,
                      const std::string& summary, const std::string& body, std::ostream& log) {
    if (!settings.desktop) return {};
    const DesktopResult result = ShowDesktopNotification(busAddress, summary, body);
    switch (result.outcome) {
        case DesktopOutcome::Shown:
            return {ChannelOutcome::Sent, {}};
        case DesktopOutcome::NotAvailable:
            LogLine(log, "velquist: no desktop notification: " + result.detail);
            return {ChannelOutcome::NotAvailable, result.detail};
        case DesktopOutcome::Failed:
            // Failed, and any value outside the three cases, falls through to the shared failure
            // lines below.
            break;
    }
    LogLine(log, "velquist: the desktop notification failed: " + result.detail);
    return {ChannelOutcome::Failed, result.detail};
}

}  // namespace

AlertDelivery DeliverRunAlert(const RunAlertRequest& request, std::ostream& log) {
    AlertDelivery delivery;
    // Damaged settings are logged, yet loading still yields defaults; the defaults have no SMTP
    // address and desktop off, so the anyChannel test below returns with channelSet false.
    const LoadedAlertSettings loaded = LoadAlertSettings(AlertSettingsPath(request.dataFolder));
    if (!loaded.problem.empty()) LogLine(log, "velquist: " + loaded.problem);
    const AlertSettings& settings = loaded.settings;
    delivery.channelSet = settings.anyChannel();
    if (!delivery.channelSet) return delivery;

    auto summary =
        SummarizeRun(request.databasePath, request.kind, request.runStartedAt, settings.minMove);
    // An unreadable history sets historyRead false, which makes failed() true although no channel
    // was tried.
    if (!summary) {
        delivery.historyRead = false;
        LogLine(log, "velquist: no alert: the rank history could not be read from " +
                         request.databasePath);
        return delivery;
    }
    summary->layoutChanged = request.layoutChangeSuspected;
    // Nothing to say leaves hadNews false and both channels NotConfigured.
    if (summary->empty()) return delivery;
    delivery.hadNews = true;

    const AlertText mail = FormatMailAlert(*summary);
    delivery.subject = mail.subject;
    delivery.mail = Mail(settings, {mail.subject, mail.body}, log);
    const AlertText desktop = FormatDesktopAlert(*summary);
    // A bus address given in the request wins, even an empty one, which means no bus; only nullopt
    // falls back to DBUS_SESSION_BUS_ADDRESS.
    delivery.desktop =
        Desktop(settings, request.sessionBusAddress.value_or(SessionBusAddressFromEnvironment()),
                desktop.subject, desktop.body, log);
    return delivery;
}

AlertDelivery DeliverRunAlert(const std::string& dataFolder, const std::string& databasePath,
                              RankKind kind, std::int64_t runStartedAt, std::ostream& log) {
    // The short overload asks for the environment's session bus and no suspected layout change.
    return DeliverRunAlert(RunAlertRequest{dataFolder, databasePath, kind, runStartedAt, {}, false},
                           log);
}

AlertDelivery SendTestAlert(const AlertSettings& settings, const std::string& sessionBusAddress,
                            std::ostream& log) {
    AlertDelivery delivery;
    delivery.channelSet = settings.anyChannel();
    // hadNews is set so callers treat the test as a real message; channels the settings leave off
    // come back NotConfigured.
    delivery.hadNews = true;
    delivery.subject = "Velquist 测试提醒";
    const std::string body = "这是 Velquist 的测试提醒。排名变化或查询失败时，提醒会这样送达。\n";
    delivery.mail = Mail(settings, {delivery.subject, body}, log);
    delivery.desktop = Desktop(settings, sessionBusAddress, delivery.subject, body, log);
    return delivery;
}

const char* ChannelOutcomeText(ChannelOutcome outcome) {
    switch (outcome) {
        case ChannelOutcome::NotConfigured:
            return "未设置";
        case ChannelOutcome::Sent:
            return "已发送";
        case ChannelOutcome::NotAvailable:
            return "不可用";
        case ChannelOutcome::Failed:
            // Failed and any other value both give "失败".
            break;
    }
    return "失败";
}

}  // namespace velquist
