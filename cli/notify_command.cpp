/*
 * Implements "notify" with the subcommands set, show and test, all working on the alert settings
 * file in the data folder. set checks every given option first, then loads the current settings
 * and reads any password from stdin. It then overwrites only the given fields, makes the folder
 * and saves, and finally prints the result. show loads the settings and prints them with the
 * password masked. test loads them, sends one test alert through each channel and prints a row per
 * channel. All three load through LoadReporting.
 */
#include <iostream>
#include <memory>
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

// Joins with ", ": {"a@x", "b@y"} becomes "a@x, b@y"; an empty list gives "".
std::string JoinAddresses(const std::vector<std::string>& addresses) {
    std::string joined;
    for (const auto& address : addresses) joined += (joined.empty() ? "" : ", ") + address;
    return joined;
}

// A load problem is printed but not fatal; the caller still gets whatever settings the loader
// returned.
AlertSettings LoadReporting(CliContext& context) {
    LoadedAlertSettings loaded = LoadAlertSettings(AlertSettingsPath(context.paths.dataFolder));
    if (!loaded.problem.empty()) *context.err << "velquist: " << ScreenText(loaded.problem) << '\n';
    return std::move(loaded.settings);
}

void PrintSettings(CliContext& context, const AlertSettings& settings) {
    Table table;
    // The password column only tells whether a password is set. min-move is keyed as a number, so
    // JSON writes it as a number.
    table.headings = {"smtp", "from", "to", "user", "password", "min-move", "desktop"};
    table.jsonKeys = {{"smtp"},     {"from"},          {"to"},     {"user"},
                      {"password"}, {"minMove", true}, {"desktop"}};
    table.rows.push_back({settings.smtpUrl, settings.from, JoinAddresses(settings.to),
                          settings.user, settings.password.empty() ? "未设置" : "已设置",
                          std::to_string(settings.minMove), settings.desktop ? "on" : "off"});
    PrintTable(*context.out, table, context.format);
}

// What "notify set" was given; the parser has checked --min-move and --desktop.
struct SetArguments {
    // Optionals tell "not given" apart from a given empty string: --smtp "" stops mail and --user
    // "" removes the login.
    std::optional<std::string> smtp;
    std::optional<std::string> from;
    std::optional<std::string> to;
    std::optional<std::string> user;
    bool passwordFromStdin = false;
    std::optional<std::string> minMoveText;
    std::optional<std::string> desktopText;
};

int Set(CliContext& context, const SetArguments& args) {
    // The structured binding follows the member order of SetArguments, so the two must change
    // together.
    const auto& [smtp, from, to, user, passwordFromStdin, minMoveText, desktopText] = args;
    if (!smtp && !from && !to && !user && !passwordFromStdin && !minMoveText && !desktopText)
        return context.usageError("at least one option is needed");
    const std::optional<int> minMove =
        minMoveText ? ParseMinMove(*minMoveText) : std::optional<int>();
    // A new non-empty login always comes with a new password. An empty --user removes the login,
    // so a password with it is refused.
    if (user && !user->empty() && !passwordFromStdin)
        return context.usageError("--user needs --password-stdin (the password on stdin)");
    if (user && user->empty() && passwordFromStdin)
        return context.usageError("--user \"\" removes the login; it takes no password");

    // An empty URL is not checked, since it only stops mail.
    if (smtp && !smtp->empty())
        if (auto bad = SmtpUrlProblem(*smtp)) return context.refuse("velquist: " + *bad);
    if (from)
        if (auto bad = MailAddressProblem(*from))
            return context.refuse("velquist: --from: " + *bad);
    // The recipients are parsed here but assigned only after every check passes.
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

    // Every option was checked before this load, so a bad option leaves the file untouched.
    AlertSettings settings = LoadReporting(context);
    // A password given alone only changes the password of a stored login. With no stored user and
    // no --user, there is nothing to attach it to.
    if (passwordFromStdin && !user && settings.user.empty())
        return context.usageError("--password-stdin needs --user: no login is set yet");
    std::string password;
    if (passwordFromStdin) {
        std::getline(std::cin, password);
        if (!password.empty() && password.back() == '\r') password.pop_back();
        // The check runs after the CR strip, so a line holding only "\r" also counts as empty.
        if (password.empty())
            return context.refuse("velquist: the password (the first line of stdin) is empty");
        if (auto bad = LoginTextProblem(password))
            return context.refuse("velquist: the password is unusable: " + *bad);
    }

    if (smtp) settings.smtpUrl = *smtp;
    if (from) settings.from = *from;
    // The recipient list is replaced as a whole, not added to.
    if (to) settings.to = recipients;
    if (user) {
        settings.user = *user;
        // Removing the login also clears its stored password.
        if (user->empty()) settings.password.clear();
    }
    if (passwordFromStdin) settings.password = password;
    if (minMove) settings.minMove = *minMove;
    // The parser allows only "on" and "off", so any value other than "on" means off.
    if (desktopText) settings.desktop = *desktopText == "on";

    // The folder is made before saving so the save has somewhere to write. On failure, the saver's
    // error text explains why the file is unchanged.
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
    // Refused when neither mail nor the desktop is set, before anything is sent.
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
    // A channel counts as failed only if it is wanted. Every channel still gets a row: the sent
    // detail when it was sent, else the result's own detail.
    const auto add = [&](const char* channel, const ChannelResult& result, bool wanted,
                         const std::string& sentDetail) {
        if (wanted && result.outcome != ChannelOutcome::Sent) allDelivered = false;
        table.rows.push_back({channel, ChannelOutcomeText(result.outcome),
                              result.outcome == ChannelOutcome::Sent ? sentDetail : result.detail});
    };
    add("mail", delivery.mail, settings.mailWanted(), "to " + JoinAddresses(settings.to));
    add("desktop", delivery.desktop, settings.desktop, "");
    PrintTable(*context.out, table, context.format);
    // Exit is kExitOk only when every wanted channel was sent; for example, mail sent but desktop
    // wanted and failed gives kExitRefused.
    return allDelivered ? kExitOk : kExitRefused;
}

}  // namespace

void AddNotifyCommand(CommandTable& table) {
    CommandLine& line = table.line;
    CLI::App* notify = line.addCommand(
        line.root(), "notify", "mail and desktop alerts when a rank moves after a run",
        "Alerts after a run: one message when a site moved by at least N places, was newly found "
        "or\nnewly lost, or when a check failed (\"查询失败\" is listed on its own, never as a "
        "loss). Paid\nslots move by their standing: left slots first, then the right column.");
    // The parser requires exactly one of set, show or test.
    notify->require_subcommand(1);
    line.nameChoices(*notify, "action");
    CLI::App* set = line.addCommand(
        *notify, "set", "changes the options given and keeps the others",
        "Changes the options given and keeps the others, in DATA/notify.ini (owner-only).");
    // A shared object so the option bindings and the callback outlive this function and see the
    // same values.
    auto args = std::make_shared<SetArguments>();
    set->add_option("--smtp", args->smtp,
                    "smtp://HOST[:PORT] (STARTTLS when the server offers it; a login to\n"
                    "another machine insists on it) or smtps://HOST[:PORT]; \"\" stops mail")
        ->option_text("URL");
    set->add_option("--from", args->from, "the sender, local@domain")->option_text("ADDR");
    set->add_option("--to", args->to, "the recipients, separated by commas")
        ->option_text("ADDR[,ADDR...]");
    set->add_option("--user", args->user, "the mail login; the password is the first line of stdin")
        ->option_text("NAME");
    set->add_flag("--password-stdin", args->passwordFromStdin,
                  "(with --user, or alone to change the password); --user \"\" removes\nthe "
                  "login");
    set->add_option("--min-move", args->minMoveText,
                    "smallest move that counts, 1 to 100 (default 1)")
        ->option_text("N")
        ->check(WholeNumber(1, 100));
    set->add_option("--desktop", args->desktopText,
                    "a desktop notification on the session bus (default off)")
        ->option_text("on|off")
        ->check(OneOf({"on", "off"}, "value"));
    table.runs(set, [&context = table.context, args] { return Set(context, *args); });
    CLI::App* show = line.addCommand(*notify, "show",
                                     "the settings; the password shows only as 已设置 / 未设置");
    table.runs(show, [&context = table.context] {
        PrintSettings(context, LoadReporting(context));
        return kExitOk;
    });
    CLI::App* test = line.addCommand(
        *notify, "test",
        "sends a short test message through every channel that is set and shows each\noutcome; "
        "exit 1 when one of them failed or none is set");
    table.runs(test, [&context = table.context] { return Test(context); });
}

}  // namespace velquist::cli
