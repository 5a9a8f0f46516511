// velquist-service: the vendor's web services (accounts, feedback, usage reports, user-agent
// exchange, update check and downloads) and the operator's commands over their data.

#include <signal.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "core/command_line.h"
#include "core/crash_report.h"
#include "core/database.h"
#include "core/paths.h"
#include "core/text.h"
#include "server/service_store.h"
#include "server/store.h"
#include "server/table_output.h"
#include "server/update_releases.h"
#include "server/vendor_service.h"

namespace velquist::service {
namespace {

// Usage errors exit with 2, a code the command line parser returns itself.
constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;

// Written beside and renamed into place, so a script polling for the file never reads half.
bool WriteWholeFile(const std::string& path, const std::string& text) {
    // The temporary file sits beside the target, so the rename stays on one file system and
    // replaces the target in one step.
    const std::string temporary = path + ".tmp";
    {
        std::ofstream file(temporary, std::ios::binary | std::ios::trunc);
        file << text;
        // A failed write returns before the rename, so an existing file at `path` is left as it
        // was.
        if (!file.flush()) return false;
    }
    return std::rename(temporary.c_str(), path.c_str()) == 0;
}

// What the command line gave, as the parser read it.
struct Arguments {
    // Always set, since the parser requires --data.
    std::string data;
    // Empty unless --database is given; OpenStore then uses the data folder.
    std::string database;
    std::string portFile;
    std::optional<std::string> listen;
    // Checked by the parser against their ranges.
    std::optional<std::string> port;
    // Kept as text; Serve turns these into numbers only when they were given, so unset options
    // keep ServiceOptions' defaults.
    std::optional<std::string> lifetime;
    std::optional<std::string> connectionsPerAddress;
    std::optional<std::string> maxConnections;
    std::optional<std::string> feedbackPerDay;
    std::optional<std::string> registrationsPerHour;
    std::vector<std::string> trustedProxies;
    std::vector<std::string> metricsFrom;
    // Shared by every list command; only "text" and "tsv" pass the parser.
    std::string format = "text";
    std::string name;
    std::string password;
    std::string trueName;
    std::string company;
    std::string version;
    std::string package;
    // When absent, Publish falls back to kDefaultReleaseAppName.
    std::optional<std::string> appName;
};

// Copies the given options over the defaults, starts the service, reports its port, then waits
// until a stop signal arrives or the service stops running on its own.
int Serve(const CommandLine& line, const Arguments& args) {
    ServiceOptions options;
    options.dataFolder = args.data;
    options.database = args.database;
    if (args.listen) options.listenAddress = *args.listen;
    // Whole numbers in range, as the parser has checked.
    const auto number = [](const std::optional<std::string>& text, int& into) {
        // DecimalToInt sees only text that WholeNumber has already accepted within the option's
        // range, so no error case is handled here.
        if (text) into = DecimalToInt(*text);
    };
    number(args.port, options.port);
    number(args.lifetime, options.lifetimeSeconds);
    number(args.connectionsPerAddress, options.maxConnectionsPerAddress);
    number(args.maxConnections, options.maxConnections);
    number(args.feedbackPerDay, options.maxFeedbackPerDay);
    number(args.registrationsPerHour, options.maxRegistrationsPerHour);
    options.trustedProxies = args.trustedProxies;
    options.metricsFrom = args.metricsFrom;
    const std::string& portFile = args.portFile;
    // When the port stays 0, the service picks a free port, and without a port file nobody outside
    // could learn which one.
    if (options.port == 0 && portFile.empty())
        return line.usageError(line.chosen(), "--port 0 (or no --port) needs --port-file",
                               std::cerr);
    // Every line the service logs goes to stderr, flushed at once.
    options.log = [](const std::string& line) {
        std::fprintf(stderr, "%s\n", line.c_str());
        std::fflush(stderr);
    };

    // Blocked before any thread exists, so only the wait below ever sees these signals.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    // Threads started later inherit this mask, so neither signal ends the process; each stays
    // pending until sigtimedwait below takes it.
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    VendorService service;
    if (!service.start(options)) {
        std::cerr << "velquist-service: cannot start: " << service.lastError() << "\n";
        return kExitFailed;
    }
    // Written only after start succeeds, so the file names the port actually bound, including one
    // picked for port 0.
    if (!portFile.empty() && !WriteWholeFile(portFile, std::to_string(service.port()) + "\n")) {
        std::cerr << "velquist-service: cannot write " << portFile << ": " << std::strerror(errno)
                  << "\n";
        return kExitFailed;
    }
    std::cout << "listening on " << service.host() << std::endl;
    // sigtimedwait gives up every 200 ms, so a service that stops by itself (after --lifetime)
    // ends the loop within that time.
    const timespec tick{0, 200 * 1000 * 1000};
    while (service.running()) {
        const int signal = sigtimedwait(&stopSignals, nullptr, &tick);
        if (signal == SIGINT || signal == SIGTERM) break;
    }
    // Reached both after a signal and after the service stopped itself.
    service.stop();
    return kExitOk;
}

// Turns a check's result into a message; `name` picks the wording for a name or a password. None
// gives nullptr, which Account reads as no problem.
const char* TextProblem(AccountTextProblem problem, bool name) {
    switch (problem) {
        case AccountTextProblem::Empty:
            return name ? "the name is empty" : "the password is empty";
        case AccountTextProblem::TooLong:
            return name ? "a name has at most 64 characters"
                        : "a password has at most 64 characters";
        case AccountTextProblem::TooShort:
            return "a password has at least 6 characters";
        case AccountTextProblem::EdgeBlanks:
            return "a name may not start or end with blanks";
        case AccountTextProblem::NotText:
            return name ? "the name is not UTF-8 text without control characters"
                        : "the password is not UTF-8 text without control characters";
        case AccountTextProblem::None:
            break;
    }
    return nullptr;
}

// Done gives "", and Account never prints that case.
const char* WriteProblem(Store::Write result) {
    switch (result) {
        case Store::Write::Exists:
            return "an account of that name exists already";
        case Store::Write::Missing:
            return "there is no account of that name";
        case Store::Write::Refused:
            return "names are 1 to 64 characters without control characters or blanks at the "
                   "ends; passwords are 6 to 64 characters";
        case Store::Write::Failed:
            return "the database could not be written";
        case Store::Write::Done:
            break;
    }
    return "";
}

// "list" prints every account; "add" and "reset" check their text before touching the store, so a
// bad name or password is refused without a write.
int Account(Store& store, const std::string& action, const Arguments& args,
            TableFormat format) {
    if (action == "list") {
        Table table{{"name", "truename", "comname", "score", "jointime", "levelname"}, {}};
        for (const auto& account : store.listAccounts())
            table.rows.push_back({account.name, account.profile.trueName,
                                  account.profile.companyName, account.profile.score,
                                  account.profile.joinTime, account.profile.levelName});
        PrintTable(std::cout, table, format);
        return kExitOk;
    }
    // words[1] is the action, words[2] the name and words[3] the password.
    const std::vector<std::string> words = {"account", action, args.name, args.password};
    // Only "add" checks the name; for "reset" an unknown name is left to the store, which answers
    // Missing.
    const char* problem =
        words[1] == "add" ? TextProblem(CheckAccountName(words[2]), true) : nullptr;
    // Both actions check the password, so a reset cannot set one that "add" would refuse.
    if (!problem) problem = TextProblem(CheckPassword(words[3]), false);
    if (problem) {
        std::cerr << "velquist-service: " << problem << "\n";
        return kExitFailed;
    }
    Store::Write result;
    if (words[1] == "add") {
        AccountProfile profile;
        profile.trueName = args.trueName;
        profile.companyName = args.company;
        result = store.addAccount(words[2], words[3], profile);
    } else {
        result = store.setPassword(words[2], words[3]);
    }
    if (result != Store::Write::Done) {
        std::cerr << "velquist-service: " << WriteProblem(result) << "\n";
        return kExitFailed;
    }
    // Either action that reaches here has written its change, and the line says which one it was.
    std::cout << (words[1] == "add" ? "added account " : "new password for ") << words[2] << "\n";
    return kExitOk;
}

// Publishes through the PostgreSQL store's shared releases when --database is given, so every
// service over that database offers the release; otherwise ReleaseStore keeps it in the data
// folder alone.
int Publish(const std::string& data, const Arguments& args) {
    std::string problem;
    // Over a PostgreSQL database the release and its package go there, for every service.
    std::unique_ptr<Store> store;
    if (!args.database.empty()) {
        store = OpenStore(data, args.database, problem);
        if (!store) {
            std::cerr << "velquist-service: " << problem << "\n";
            return kExitFailed;
        }
    }
    auto releases = ReleaseStore::Open(data, problem, store ? store->sharedReleases() : nullptr);
    // The key is loaded only once the releases are open, so whichever step failed first leaves its
    // reason in `problem` for the one error path below.
    const auto signingKey = releases ? LoadOrCreateSigningKey(data, problem) : std::nullopt;
    Release release;
    const std::string appName = args.appName.value_or(kDefaultReleaseAppName);
    if (!signingKey ||
        !releases->publish(args.version, args.package, appName, *signingKey, release, problem)) {
        std::cerr << "velquist-service: " << problem << "\n";
        return kExitFailed;
    }
    std::cout << "published " << release.appName << " " << release.version << " (" << release.size
              << " bytes) at /download/" << release.file << ", signed with " << data << "/"
              << kSigningKeyName << "\n";
    return kExitOk;
}

// The help text shown after the program's one-line summary.
constexpr const char* kDescription =
    R"(serve answers the login, registration, feedback, usage-report, user-agent, update-check and
download requests of Velquist on ADDRESS (default 127.0.0.1) and PORT (0 picks a free one,
written to FILE), until SIGINT or SIGTERM, or for SECONDS when given. DIR holds service.db and
service.key, both readable by their owner only (0600, as are service.db's -wal, -shm and
-journal files; looser modes are narrowed whenever DIR is opened); keep the key: without it no stored
password can be checked.
Limits (0 lifts any of them): the service holds N connections at once (--max-connections,
default 512). Once over three quarters of them are in use, an address holding 4 or more gets
no further one, so the rest stays free for addresses holding few; at the cap a newcomer takes
the oldest waiting connection of the busiest address. One address may hold N connections at
once (--connections-per-address, default 32), send N pieces of feedback a day
(--feedback-per-day, default 20) and register N accounts an hour (--registrations-per-hour,
default 10); feedback and registrations over the limit are answered 429.
Behind a proxy, --trusted-proxy ADDRESS (repeatable) makes the limits count the client named
by the last X-Forwarded-For entry of requests from that address; from any other address the
header is ignored. The proxy's own connections count against --connections-per-address.
GET /healthz answers 200 while the database answers, 503 when it does not. GET /metrics gives
the service's counters in Prometheus's text format to loopback and to the addresses given by
--metrics-from ADDRESS (repeatable), and only to requests no proxy forwarded.
Refusals are logged on stderr coalesced: the first from an address for a reason at once, then
one line every 10 s with how many more came.
publish copies PACKAGE.zip into DIR/packages, signs it with DIR/update-signing.key (an Ed25519
key made on first use, mode 0600; its public half is written to DIR/update-signing.pub for the
programs' update_key) and offers it, from then on, to every program older than VERSION (such as
1.0.2.3); a running service serves it at once and never needs the key.
Passwords are 6 to 64 characters; names 1 to 64.
--database postgresql://USER@HOST:PORT/NAME keeps the accounts, used time hashes, feedback and
usage reports in that PostgreSQL database instead of DIR/service.db, for every command; any
number of services over one database serve the same users, each with a copy of the same
DIR/service.key. The tables are made on first use.)";

// A postgresql:// (or postgres://) address.
CLI::Validator PostgresAddress() {
    // The check function returns "" to accept the text and a message to refuse it; the last
    // argument is the text shown for the option.
    return CLI::Validator(
        [](std::string& text) -> std::string {
            return IsPostgresUrl(text) ? "" : "takes a postgresql:// address";
        },
        "", "postgresql://");
}

// Declares the commands on `line`; what they are given lands in `args`.
void DeclareCommands(CommandLine& line, Arguments& args) {
    // Every option writes into `args`, so `args` has to outlive the parse.
    CLI::App& root = line.root();
    // Exactly one top-level command must be chosen.
    root.require_subcommand(1);
    root.footer("Exit codes: 0 done, 1 failed (the reason is on stderr), 2 usage error.");
    root.add_option("--data", args.data, "the service's folder")
        ->option_text("DIR")
        ->required()
        ->check(NotEmpty("a folder"));
    root.add_option("--database", args.database,
                    "a PostgreSQL database for the accounts, feedback and reports instead of "
                    "DIR/service.db")
        ->option_text("URL")
        ->check(PostgresAddress());
    // Each numeric option stays text in an optional: WholeNumber refuses anything outside
    // low..high at parse time, and an option never given stays empty.
    const auto number = [](CLI::App* command, const char* name, std::optional<std::string>& into,
                           const char* text, long long low, long long high, const char* unit,
                           const char* description) {
        command->add_option(name, into, description)
            ->option_text(text)
            ->check(WholeNumber(low, high, unit));
    };
    CLI::App* serve = line.addCommand(root, "serve", "answers the programs' requests");
    serve->add_option("--listen", args.listen, "the address to listen on (default 127.0.0.1)")
        ->option_text("ADDRESS");
    number(serve, "--port", args.port, "N", 0, 65535, "", "the port; 0 picks a free one");
    serve->add_option("--port-file", args.portFile, "where the port is written")
        ->option_text("FILE");
    // 365 * 24 * 3600 = 31536000 seconds, one year.
    number(serve, "--lifetime", args.lifetime, "SECONDS", 1, 365 * 24 * 3600, "seconds",
           "stop after this long");
    number(serve, "--max-connections", args.maxConnections, "N", 0, 1000000, "",
           "connections held at once (default 512)");
    number(serve, "--connections-per-address", args.connectionsPerAddress, "N", 0, 100000, "",
           "connections one address holds at once (default 32)");
    number(serve, "--feedback-per-day", args.feedbackPerDay, "N", 0, 1000000, "",
           "pieces of feedback one address sends a day (default 20)");
    number(serve, "--registrations-per-hour", args.registrationsPerHour, "N", 0, 1000000, "",
           "accounts one address registers an hour (default 10)");
    serve
        ->add_option("--trusted-proxy", args.trustedProxies,
                     "a proxy whose X-Forwarded-For names the client (repeatable)")
        ->option_text("ADDRESS")
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
    serve
        ->add_option("--metrics-from", args.metricsFrom,
                     "an address besides loopback that may read /metrics (repeatable)")
        ->option_text("ADDRESS")
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);

    // Adds a "list" action under `parent` with the shared --format option.
    const auto listing = [&line, &args](CLI::App& parent, const char* what) {
        CLI::App* list = line.addCommand(parent, "list", what);
        list->add_option("--format", args.format, "text (default) or tsv")
            ->option_text("text|tsv")
            ->check(OneOf({"text", "tsv"}, "format"));
    };
    CLI::App* account = line.addCommand(root, "account", "the accounts");
    account->require_subcommand(1);
    line.nameChoices(*account, "action");
    CLI::App* add = line.addCommand(*account, "add", "adds an account");
    add->add_option("name", args.name, "the account's name")->required();
    add->add_option("password", args.password, "its password")->required();
    add->add_option("--truename", args.trueName, "the holder's name")->option_text("TEXT");
    add->add_option("--company", args.company, "the holder's company")->option_text("TEXT");
    CLI::App* reset = line.addCommand(*account, "reset", "sets an account's password");
    reset->add_option("name", args.name, "the account's name")->required();
    reset->add_option("password", args.password, "its new password")->required();
    listing(*account, "lists the accounts");
    // feedback and usage each take one action, "list".
    for (const auto& [name, what] : {std::pair{"feedback", "the feedback received"},
                                     std::pair{"usage", "the usage reports received"}}) {
        CLI::App* command = line.addCommand(root, name, what);
        command->require_subcommand(1);
        line.nameChoices(*command, "action");
        listing(*command, (std::string("lists ") + what).c_str());
    }
    CLI::App* publish = line.addCommand(root, "publish", "offers an update package");
    publish->add_option("version", args.version, "the version it brings, such as 1.0.2.3")
        ->required();
    publish->add_option("package", args.package, "the package, a .zip file")->required();
    publish->add_option("--appname", args.appName, "the program's name in the offer")
        ->option_text("NAME");
}

// Parses the command line, then hands the chosen command to its function; each path returns the
// process's exit code.
int Main(int argc, char** argv) {
    CommandLine line("velquist-service",
                     std::string("The vendor's web services and the operator's commands over "
                                 "their data.\n\n") +
                         kDescription);
    Arguments args;
    DeclareCommands(line, args);
    // An exit code comes back when the parser has finished by itself (help or a usage error);
    // nothing comes back when a command should run.
    if (const auto exitCode = line.parse(argc, argv, std::cout, std::cerr)) return *exitCode;
    const CLI::App& chosen = line.chosen();
    // Actions sit one level deeper than commands: for "account add" the chosen app is "add", whose
    // parent "account" has the root above it, so the command is "account"; for "serve" the parent
    // is the root, which has no parent, so the command is "serve".
    const std::string command =
        chosen.get_parent()->get_parent() ? chosen.get_parent()->get_name() : chosen.get_name();
    const std::string& data = args.data;
    std::string problem;
    // serve reaches its database through VendorService and opens no store here.
    if (command == "serve") return Serve(line, args);
    if (command == "publish") {
        // Publishing may be the first command on a new folder; the database it makes is private
        // from the start all the same.
        if (!EnsureFolder(data) || !KeepDatabaseFilesPrivate(data + "/service.db", &problem)) {
            std::cerr << "velquist-service: "
                      << (problem.empty() ? "cannot create the data folder " + data : problem)
                      << "\n";
            return kExitFailed;
        }
        return Publish(data, args);
    }
    // Read only by the list commands; other commands ignore --format.
    const TableFormat format = args.format == "tsv" ? TableFormat::Tsv : TableFormat::Text;
    auto store = OpenStore(data, args.database, problem);
    if (!store) {
        std::cerr << "velquist-service: " << problem << "\n";
        return kExitFailed;
    }
    // The chosen app's name is the action: "add", "reset" or "list".
    if (command == "account") return Account(*store, chosen.get_name(), args, format);
    if (command == "feedback") {
        Table table{{"id", "received", "address", "machine", "appversion", "contact", "content",
                     "cpu", "memory", "os"},
                    {}};
        for (const auto& r : store->listFeedback())
            table.rows.push_back({std::to_string(r.id), r.received, r.address, r.machine,
                                  r.appVersion, r.contact, r.content, r.cpu, r.memory, r.os});
        PrintTable(std::cout, table, format);
        return kExitOk;
    }
    // Every other command has returned by now, so only usage is left.
    Table table{
        {"id", "kind", "received", "address", "machine", "os", "ranklogid", "accinfo", "login_id"},
        {}};
    for (const auto& r : store->listUsage())
        table.rows.push_back({std::to_string(r.id), r.kind, r.received, r.address, r.machine, r.os,
                              r.ranklogid, r.accinfo,
                              r.loginId ? std::to_string(r.loginId) : std::string()});
    PrintTable(std::cout, table, format);
    return kExitOk;
}

}  // namespace
}  // namespace velquist::service

// The crash report is installed before anything else runs, so a crash during parsing is caught
// too.
int main(int argc, char** argv) {
    velquist::InstallCrashReport("velquist-service");
    return velquist::service::Main(argc, argv);
}
