/*
 * Implements the "login" command. AddLoginCommand binds the options to a shared LoginArguments
 * that the parser fills before its callback calls RunLogin. RunLogin checks the user name, picks a
 * remembered account and builds a LoginForm from it. It then lets the name, the stdin password and
 * the remember and auto flags override that form, and runs the service login with a listener that
 * collects status texts. On failure it writes the last status and any network problem to the error
 * stream and returns kExitRefused. On success it prints the account's fields as a one-row table.
 */
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "cli/commands.h"
#include "core/text.h"
#include "services/account_store.h"
#include "services/login.h"

namespace velquist::cli {

namespace {

// Keeps the status texts; only the last one matters once the login has ended.
class CliLoginListener final : public LoginListener {
  public:
    explicit CliLoginListener(UserNotifier& notifier) : m_notifier(notifier) {}
    // Each call overwrites the previous text, so after the login only the final status is left to
    // print on failure.
    void status(const std::string& text) override { lastStatus = text; }
    void message(const std::string& text) override { m_notifier.showMessage(text); }

    std::string lastStatus;

  private:
    UserNotifier& m_notifier;
};

// Valid UTF-8 without NUL bytes, as everything stored and sent must be.
bool IsUsableText(const std::string& text) {
    return IsValidUtf8(text) && text.find('\0') == std::string::npos;
}

// Counts code points by skipping UTF-8 continuation bytes (10xxxxxx): "张三" is 6 bytes with 2 lead
// bytes, so 2. This is only meaningful after IsUsableText has passed.
std::size_t CharacterCount(const std::string& text) {
    std::size_t count = 0;
    for (const char c : text)
        if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++count;
    return count;
}

}  // namespace

// What "login" was given; never both autoOn and autoOff.
struct LoginArguments {
    std::optional<std::string> user;
    bool passwordFromStdin = false;
    bool remember = false;
    bool autoOn = false;
    bool autoOff = false;
};

int RunLogin(CliContext& context, const LoginArguments& args) {
    const auto& user = args.user;
    const bool passwordFromStdin = args.passwordFromStdin;
    const bool remember = args.remember;
    const bool autoOn = args.autoOn;
    const bool autoOff = args.autoOff;
    // The name is checked before the database is prepared, so bad input is refused without
    // touching it.
    if (user) {
        if (!IsUsableText(*user))
            return context.refuse("velquist: the user name is not UTF-8 text");
        if (CharacterCount(*user) > kUserNameMaxChars)
            return context.usageError("a user name has at most " +
                                      std::to_string(kUserNameMaxChars) + " characters");
    }
    if (!context.prepareDatabase()) return kExitRefused;

    std::optional<RememberedAccount> remembered;
    // With --user, only that name's remembered account is used, which may be none. Without it, the
    // first account the list returns is used.
    if (user) {
        remembered = FindRememberedAccount(context.paths.databasePath, *user);
    } else if (auto accounts = LoadRememberedAccounts(context.paths.databasePath);
               !accounts.empty()) {
        remembered = std::move(accounts.front());
    }
    LoginForm form = FormForAccount(remembered);
    // The given name replaces the form's name even when no remembered account matched.
    if (user) form.userName = *user;
    if (passwordFromStdin) {
        std::string line;
        std::getline(std::cin, line);
        // Drops the CR of a CRLF line end so it is not sent as part of the password.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (!IsUsableText(line)) return context.refuse("velquist: the password is not UTF-8 text");
        // A typed password is itself, even when it looks like the placeholder.
        form.password = line;
        // Clearing the stored hash keeps the remembered password from being sent in place of the
        // typed one. Resetting rememberPassword means only --remember or --auto, applied below,
        // keeps the new password.
        form.storedHash.clear();
        form.rememberPassword = false;
    }
    if (remember) form.rememberPassword = true;
    // --auto runs after the stdin reset, so "--password-stdin --auto" still remembers the
    // password. --no-auto runs last, and the parser never lets it come with --auto.
    if (autoOn) form.autoLogin = form.rememberPassword = true;
    if (autoOff) form.autoLogin = false;

    LoginSettings settings;
    settings.hosts = context.hosts;
    settings.dataFolder = context.paths.dataFolder;
    settings.databasePath = context.paths.databasePath;
    CliLoginListener listener(*context.notifier);
    // Overload resolution picks the service login taking settings, form and listener, not this
    // function.
    const LoginResult result = RunLogin(settings, form, listener);
    if (result.outcome != LoginOutcome::LoggedIn) {
        // The notifier is flushed before anything is written to the error stream, so its output
        // comes before the status lines.
        context.notifier->flush(true);
        if (!listener.lastStatus.empty()) *context.err << ScreenText(listener.lastStatus) << '\n';
        if (!result.networkProblem.empty())
            *context.err << "velquist: " << ScreenText(result.networkProblem) << '\n';
        return kExitRefused;
    }
    // Failing to save the account is only a warning; the login still ends with kExitOk.
    if (!result.accountSaved)
        *context.err << "velquist: the account could not be remembered in "
                     << ScreenText(context.paths.databasePath) << '\n';
    const AccountFields& fields = result.account.fields;
    PrintTable(*context.out,
               Table{{"accname", "truename", "comname", "score", "jointime", "levelname"},
                     {{result.account.userName, fields.trueName, fields.companyName, fields.score,
                       fields.joinTime, fields.levelName}}},
               context.format);
    return kExitOk;
}

void AddLoginCommand(CommandTable& table) {
    CommandLine& line = table.line;
    CLI::App* login = line.addCommand(
        line.root(), "login", "log in to the vendor's account service (queries need no login)",
        "Logs in to the vendor's account service and remembers the account in the data folder.\n"
        "Without --user: the remembered auto-login account, else the one used last.");
    login->footer(
        "Prints the account's fields on success, and the status text with exit 1 on failure. A "
        "second\ncopy of the program logged in with the same account refuses it (\"重复登录\").\n"
        "Queries on the command line need no login.");
    // The arguments live in a shared object so they outlive this function. The parser writes into
    // it, and the callback reads the same object.
    auto args = std::make_shared<LoginArguments>();
    login->add_option("--user", args->user, "the account's name")->option_text("NAME");
    login->add_flag("--password-stdin", args->passwordFromStdin,
                    "read the password from the first line of stdin; without it the\n"
                    "remembered password of the account is sent");
    login->add_flag("--remember", args->remember,
                    "remember the password (as its hash) for later logins");
    CLI::Option* autoOn = login->add_flag(
        "--auto", args->autoOn, "log in with this account automatically (implies --remember)");
    // excludes makes the parser refuse --auto together with --no-auto, which keeps LoginArguments'
    // rule.
    login->add_flag("--no-auto", args->autoOff, "no longer log in with it automatically")
        ->excludes(autoOn);
    table.runs(login, [&context = table.context, args] { return RunLogin(context, *args); });
}

}  // namespace velquist::cli
