#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "cli/commands.h"
#include "core/paths.h"
#include "unattended/alert_settings.h"
#include "unattended/desktop_notification.h"
#include "unattended/run_alert.h"

namespace velquist::cli {

namespace {

constexpr const char* kNotifyUsage =
    R"(usage: velquist notify set [--smtp URL] [--from ADDR] [--to ADDR[,ADDR...]]
                           [--user NAME --password-stdin] [--min-move N] [--desktop on|off]
       velquist notify show
       velquist notify test

Alerts after a run: one message when a site moved by at least N places, was newly found or
newly lost, or when a check failed ("查询失败" is listed on its own, never as a loss). Paid
slots move by their standing: left slots first, then the right column.

  set   changes the options given and keeps the others, in DATA/notify.ini (owner-only)
          --smtp URL        smtp://HOST[:PORT] (STARTTLS when the server offers it; a login to
                            another machine insists on it) or smtps://HOST[:PORT]; "" stops mail
          --from ADDR       the sender, local@domain
          --to ADDR,...     the recipients, separated by commas
          --user NAME       the mail login; the password is the first line of stdin
          --password-stdin  (with --user, or alone to change the password); --user "" removes
                            the login
          --min-move N      smallest move that counts, 1 to 100 (default 1)
          --desktop on|off  a desktop notification on the session bus (default off)
  show  the settings; the password shows only as 已设置 / 未设置
  test  sends a short test message through every channel that is set and shows each outcome;
        exit 1 when one of them failed or none is set
)";

int Usage(CliContext& context, const std::string& problem = {}) {
    if (!problem.empty()) *context.err << "velquist: " << ScreenText(problem) << '\n';
    *context.err << kNotifyUsage;
    return kExitUsage;
}

std::string JoinAddresses(const std::vector<std::string>& addresses) {
    std::string joined;
    for (const auto& address : addresses) joined += (joined.empty() ? "" : ", ") + address;
    return joined;
}

AlertSettings LoadReporting(CliContext& context) {
    LoadedAlertSettings loaded = LoadAlertSettings(AlertSettingsPath(context.paths.dataFolder));
    if (!loaded.problem.empty()) *context.err << "velquist: " << ScreenText(loaded.problem) << '\n';
    return std::move(loaded.settings);
}

void PrintSettings(CliContext& context, const AlertSettings& settings) {
    Table table;
    table.headings = {"smtp", "from", "to", "user", "password", "min-move", "desktop"};
    table.jsonKeys = {{"smtp"},     {"from"},          {"to"},     {"user"},
                      {"password"}, {"minMove", true}, {"desktop"}};
    table.rows.push_back({settings.smtpUrl, settings.from, JoinAddresses(settings.to),
                          settings.user, settings.password.empty() ? "未设置" : "已设置",
                          std::to_string(settings.minMove), settings.desktop ? "on" : "off"});
    PrintTable(*context.out, table, context.format);
}

int Set(CliContext& context, Arguments& args) {
    bool missing = false;
    const auto smtp = args.takeOption("--smtp", missing);
    const auto from = args.takeOption("--from", missing);
    const auto to = args.takeOption("--to", missing);
    const auto user = args.takeOption("--user", missing);
    const bool passwordFromStdin = args.takeFlag("--password-stdin");
    const auto minMoveText = args.takeOption("--min-move", missing);
    const auto desktopText = args.takeOption("--desktop", missing);
    if (missing) return Usage(context, "an option is missing its value");
    if (const auto unknown = args.unknownOption())
        return Usage(context, "unknown option " + *unknown);
    if (args.rest().size() != 1) return Usage(context, "notify set takes options only");
    if (!smtp && !from && !to && !user && !passwordFromStdin && !minMoveText && !desktopText)
        return Usage(context, "notify set needs at least one option");

    std::optional<int> minMove;
    if (minMoveText && !(minMove = ParseMinMove(*minMoveText)))
        return Usage(context, "--min-move takes a whole number from 1 to 100");
    if (desktopText && *desktopText != "on" && *desktopText != "off")
        return Usage(context, "--desktop takes on or off");
    if (user && !user->empty() && !passwordFromStdin)
        return Usage(context, "--user needs --password-stdin (the password on stdin)");
    if (user && user->empty() && passwordFromStdin)
        return Usage(context, "--user \"\" removes the login; it takes no password");

    if (smtp && !smtp->empty())
        if (auto bad = SmtpUrlProblem(*smtp)) return context.refuse("velquist: " + *bad);
    if (from)
        if (auto bad = MailAddressProblem(*from))
            return context.refuse("velquist: --from: " + *bad);
    std::vector<std::string> recipients;
    if (to) {
        std::string problem;
        auto list = ParseAddressList(*to, problem);
        if (!list) return context.refuse("velquist: --to: " + problem);
        recipients = std::move(*list);
    }
    if (user)
        if (auto bad = LoginTextProblem(*user))
            return context.refuse("velquist: the user name is unusable: " + *bad);

    AlertSettings settings = LoadReporting(context);
    if (passwordFromStdin && !user && settings.user.empty())
        return Usage(context, "--password-stdin needs --user: no login is set yet");
    std::string password;
    if (passwordFromStdin) {
        std::getline(std::cin, password);
        if (!password.empty() && password.back() == '\r') password.pop_back();
        if (password.empty())
            return context.refuse("velquist: the password (the first line of stdin) is empty");
        if (auto bad = LoginTextProblem(password))
            return context.refuse("velquist: the password is unusable: " + *bad);
    }

    if (smtp) settings.smtpUrl = *smtp;
    if (from) settings.from = *from;
    if (to) settings.to = recipients;
    if (user) {
        settings.user = *user;
        if (user->empty()) settings.password.clear();
    }
    if (passwordFromStdin) settings.password = password;
    if (minMove) settings.minMove = *minMove;
    if (desktopText) settings.desktop = *desktopText == "on";

    if (!EnsurePrivateFolder(context.paths.dataFolder))
        return context.refuse("velquist: cannot create the data folder " +
                              context.paths.dataFolder);
    std::string error;
    if (!SaveAlertSettings(AlertSettingsPath(context.paths.dataFolder), settings, error))
        return context.refuse("velquist: the alert settings are unchanged: " + error);
    PrintSettings(context, settings);
    return kExitOk;
}

int Test(CliContext& context) {
    const AlertSettings settings = LoadReporting(context);
    if (!settings.mailWanted() && !settings.desktop)
        return context.refuse(
            "velquist: no alert channel is set (see: velquist notify set --help)");
    // The outcomes and their reasons go into the table; the log would only repeat them.
    std::ostringstream log;
    const AlertDelivery delivery = SendTestAlert(settings, SessionBusAddressFromEnvironment(), log);

    Table table;
    table.headings = {"channel", "result", "detail"};
    table.jsonKeys = {{"channel"}, {"result"}, {"detail"}};
    bool allDelivered = true;
    const auto add = [&](const char* channel, const ChannelResult& result, bool wanted,
                         const std::string& sentDetail) {
        if (wanted && result.outcome != ChannelOutcome::Sent) allDelivered = false;
        table.rows.push_back({channel, ChannelOutcomeText(result.outcome),
                              result.outcome == ChannelOutcome::Sent ? sentDetail : result.detail});
    };
    add("mail", delivery.mail, settings.mailWanted(), "to " + JoinAddresses(settings.to));
    add("desktop", delivery.desktop, settings.desktop, "");
    PrintTable(*context.out, table, context.format);
    return allDelivered ? kExitOk : kExitRefused;
}

}  // namespace

int RunNotify(CliContext& context, Arguments args) {
    if (args.wantsHelp()) {
        *context.out << kNotifyUsage;
        return kExitOk;
    }
    const std::string action = args.rest().empty() ? "" : args.rest()[0];
    if (action == "set") return Set(context, args);
    if (action != "show" && action != "test") return Usage(context);
    if (args.rest().size() != 1 || args.unknownOption()) return Usage(context);
    if (action == "show") {
        PrintSettings(context, LoadReporting(context));
        return kExitOk;
    }
    return Test(context);
}

}  // namespace velquist::cli
