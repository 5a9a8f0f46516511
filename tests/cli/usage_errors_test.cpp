#include <gtest/gtest.h>

#include <filesystem>

#include "cli_test_support.h"

namespace velquist {
namespace {

using testing::CliResult;
using testing::CliRunner;
using testing::Has;

std::string Shown(const std::vector<std::string>& args) {
    std::string shown;
    for (const auto& arg : args) shown += "[" + arg + "]";
    return shown;
}

constexpr const char* kCommands =
    "sites, keywords, tree, settings, query, import, export, login, feedback, history, serp, "
    "competitors, update, notify, proxies or schedule";

// A usage error says in one line what is wrong and points to the help of the command it
// concerns; it exits 2 and touches nothing.
TEST(CliUsageErrors, AreOneLineWithAPointerToTheCommandsHelp) {
    struct Case {
        std::vector<std::string> args;
        const char* command;
        std::string problem;
    };
    const Case cases[] = {
        {{"query", "natural", "--all", "鲜花速递"},
         "query natural",
         "--all cannot be combined with keywords"},
        {{"keywords", "add", "-5折"},
         "keywords add",
         "unknown option -5折 (an argument that starts with \"-\" goes after \"--\")"},
        {{"tree", "delete-unit", "鲜花"}, "tree delete-unit", "--plan PLAN is missing"},
        {{"sites"},
         "sites",
         "the action is missing (list, add, enable, disable, modify or remove)"},
        {{"query"}, "query", "the kind is missing (natural or paid)"},
        {{}, "", std::string("the command is missing (") + kCommands + ")"},
        {{"frobnicate"}, "", std::string("unknown command 'frobnicate' (") + kCommands + ")"},
        {{"sites", "frob"},
         "sites",
         "unknown action 'frob' (list, add, enable, disable, modify or remove)"},
        {{"sites", "add"}, "sites add", "URL is missing"},
        {{"sites", "add", "a.com", "b.com"}, "sites add", "unexpected argument 'b.com'"},
        {{"sites", "list", "--", "-x"}, "sites list", "unexpected argument '-x'"},
        {{"keywords", "add"}, "keywords add", "KEYWORD is missing"},
        {{"keywords", "list", "--bogus"}, "keywords list", "unknown option --bogus"},
        {{"keywords", "list", "--plan", "P"}, "keywords list", "--plan needs --paid"},
        {{"keywords", "add", "--paid", "--plan"}, "keywords add", "--plan is missing its value"},
        {{"keywords", "add", "--paid", "--plan", "--", "x"},
         "keywords add",
         "--plan is missing its value"},
        {{"tree", "delete-plan"}, "tree delete-plan", "PLAN is missing"},
        {{"settings"}, "settings", "the setting is missing (pages)"},
        {{"settings", "pages", "11"}, "settings pages", "N takes a number from 1 to 10"},
        {{"settings", "pages", "abc"}, "settings pages", "N takes a number from 1 to 10"},
        // Decimal only: not octal 8, not a signed or padded 5.
        {{"settings", "pages", "010"}, "settings pages", "N takes a number from 1 to 10"},
        {{"settings", "pages", "+5"}, "settings pages", "N takes a number from 1 to 10"},
        {{"settings", "pages", " 5"}, "settings pages", "N takes a number from 1 to 10"},
        {{"query", "natural", "--pages", "0", "x"},
         "query natural",
         "--pages takes a number from 1 to 10"},
        {{"query", "natural", "--workers", "0", "--all"},
         "query natural",
         "--workers takes a number from 1 to 500"},
        {{"query", "--workers", "501", "paid", "--all"},
         "query paid",
         "--workers takes a number from 1 to 500"},
        {{"query", "natural", "--plan", "p"}, "query natural", "unknown option --plan"},
        {{"query", "paid", "--all", "kw"}, "query paid", "--all cannot be combined with keywords"},
        {{"query", "paid", "--failed", "--plan", "p"},
         "query paid",
         "--failed cannot be combined with --plan"},
        {{"query", "natural", "--failed", "--all"},
         "query natural",
         "--all cannot be combined with --failed"},
        {{"query", "organic"}, "query", "unknown kind 'organic' (natural or paid)"},
        {{"query", "natural"},
         "query natural",
         "no keywords chosen (--all, --failed, --unfinished or KEYWORD...)"},
        {{"query", "paid", "--wait"},
         "query paid",
         "no keywords chosen (--all, --failed, --unfinished, --plan, --unit or KEYWORD...)"},
        // The global options, wherever they stand, are the program's.
        {{"--format", "xml", "sites", "list"},
         "",
         "--format: unknown format 'xml' (text, tsv or json)"},
        {{"sites", "list", "--format", "xml"},
         "",
         "--format: unknown format 'xml' (text, tsv or json)"},
        {{"--format", "json", "--format", "tsv", "sites", "list"},
         "",
         "--format is given more than once"},
        {{"sites", "list", "--data-dir"}, "", "--data-dir is missing its value"},
        {{"--data-dir=", "sites", "list"}, "", "--data-dir needs a folder"},
        {{"--http-timeout", "0", "sites", "list"},
         "",
         "--http-timeout takes a number of seconds from 1 to 3600"},
        {{"import"}, "import", "FILE is missing"},
        {{"export", "--all", "--finished", "x.xlsx"},
         "export",
         "--all cannot be combined with --finished"},
        {{"export", "x.xls"}, "export", "the export file must end in .xlsx"},
        {{"login", "--user", std::string(128, 'n')},
         "login",
         "a user name has at most 127 characters"},
        {{"feedback", "--contact-type", "ICQ"},
         "feedback",
         "--contact-type: unknown contact type 'ICQ' (QQ, 飞信, 旺旺, MSN, 邮箱, 电话/手机 or "
         "其他)"},
        {{"update", "--check"}, "update", "unknown option --check"},
        {{"notify", "set"}, "notify set", "at least one option is needed"},
        {{"notify", "set", "--desktop", "yes"},
         "notify set",
         "--desktop: unknown value 'yes' (on or off)"},
        {{"notify", "show", "--smtp", "smtp://x"}, "notify show", "unknown option --smtp"},
        {{"proxies", "remove"}, "proxies remove", "PROXY is missing"},
        {{"proxies", "test", "extra"}, "proxies test", "unexpected argument 'extra'"},
        {{"proxies", "list", "--keyword", "k"}, "proxies list", "unknown option --keyword"},
    };
    CliRunner cli;
    for (const Case& c : cases)
        EXPECT_EQ(testing::UsageProblem(cli.run(c.args), c.command), c.problem) << Shown(c.args);
    EXPECT_FALSE(std::filesystem::exists(cli.dataDir));
}

TEST(CliUsageErrors, NameWhatIsMissingInsteadOfTheWindowsPrompt) {
    CliRunner cli;
    ASSERT_EQ(cli.run({"keywords", "add", "鲜花"}).exitCode, 0);
    ASSERT_EQ(cli.run({"keywords", "add", "--paid", "--plan", "春季", "玫瑰"}).exitCode, 0);
    struct Case {
        std::vector<std::string> args;
        std::string err;
        std::string input = "";
    };
    const Case cases[] = {
        {{"keywords", "delete", "nosuchkeyword"},
         "velquist: no stored keyword nosuchkeyword (see: velquist keywords list)\n"},
        {{"keywords", "delete", "玫瑰", "菊花"},
         "velquist: no stored keyword 玫瑰, 菊花 (see: velquist keywords list)\n"},
        {{"keywords", "delete", "--paid", "--plan", "默认", "玫瑰"},
         "velquist: no stored paid keyword 玫瑰 in plan 默认 (see: velquist keywords list "
         "--paid)\n"},
        {{"keywords", "add", " ", ""}, "velquist: the keywords given are blank; nothing was added\n"},
        {{"keywords", "delete", "-"},
         "velquist: standard input holds no keyword; nothing was deleted\n",
         "\n  \n"},
    };
    for (const Case& c : cases) {
        const CliResult r = cli.run(c.args, c.input);
        EXPECT_EQ(r.exitCode, 1) << Shown(c.args);
        EXPECT_EQ(r.err, c.err) << Shown(c.args);
    }
    EXPECT_TRUE(Has(cli.run({"--format", "tsv", "keywords", "list"}).out, "\t鲜花\t"));
    EXPECT_TRUE(Has(cli.run({"--format", "tsv", "keywords", "list", "--paid"}).out, "\t玫瑰\t"));
}

// Each help is the whole text of its command, on stdout: its usage lines, its prose, its
// arguments and options with their descriptions.
TEST(CliHelp, EveryCommandsHelpIsWhole) {
    struct Case {
        std::vector<std::string> command;
        std::vector<std::string> says;
    };
    const Case cases[] = {
        {{},
         {"usage: velquist [global options] COMMAND [ARGS]\n",
          "\nCommands:\n  sites list|add|enable|disable|modify|remove  manage the promotion "
          "sites\n",
          "  import [--paid] FILE ", "\nGlobal options:\n  --data-dir DIR        data folder",
          "  --version             the program's version\n",
          "  --                    ends the options: a keyword after it may start with \"-\"\n",
          "\nExit codes: 0 done, 1 refused input"}},
        {{"sites"},
         {"usage: velquist sites list\n       velquist sites add URL\n",
          "       velquist sites modify SITE NEW_URL\n", "\nActions:\n  list  "}},
        {{"sites", "enable"},
         {"usage: velquist sites enable SITE\n",
          "  SITE  a site's address or its number in \"sites list\"\n"}},
        {{"keywords"},
         {"usage: velquist keywords list [--paid] [--plan P] [--unit U]\n",
          "       velquist keywords delete [--paid] [--plan P] [--unit U] KEYWORD...\n"}},
        {{"keywords", "add"},
         {"usage: velquist keywords add [--paid] [--plan P] [--unit U] KEYWORD...\n",
          "\"-\" alone reads them\n              from standard input, one a line\n",
          "  --plan P  paid: only the keywords of plan P"}},
        {{"tree"},
         {"usage: velquist tree\n       velquist tree delete-plan PLAN\n"
          "       velquist tree delete-unit --plan PLAN UNIT\n",
          "Lists the account tree (账户树)"}},
        {{"settings", "pages"},
         {"usage: velquist settings pages [N]\n", "With N: stores it in RankSettings.ini.\n"}},
        {{"query"},
         {"usage: velquist query natural [--wait] [--workers N] [--notify]\n"
          "                              [--all | --failed | --unfinished | KEYWORD...] [--pages N]\n",
          "\nKinds:\n  natural  ", "Ctrl-C stops the run like the stop button"}},
        {{"query", "natural"},
         {"usage: velquist query natural ",
          "  --pages N     result pages to read for this run (1-10; default: settings pages)\n",
          "  --failed      only the keywords whose last check failed",
          "  --unfinished  the keywords of the last run of this kind that have no result from it",
          "Exit codes: 0 finished"}},
        {{"query", "paid"},
         {"[--all | --failed | --unfinished | --plan P | KEYWORD...] [--unit U]\n"}},
        {{"import"}, {"usage: velquist import [--paid] FILE\n", "Workbooks: the first worksheet"}},
        {{"export"},
         {"usage: velquist export [--paid] [--all | --finished | --unqueried | --serp] [--history]\n"
          "                       [--since DATE] [--until DATE] [--keyword K] FILE\n",
          "  --history     adds the sheet 排名历史"}},
        {{"competitors"},
         {"usage: velquist competitors [--paid] [--since DATE] [--until DATE] [--top N]\n",
          "左4 and below: 3"}},
        {{"login"}, {"[--auto | --no-auto]\n", "  --no-auto         no longer log in"}},
        {{"feedback"}, {"  --contact-type TYPE  how to reach you: QQ, 飞信"}},
        {{"history"},
         {"usage: velquist history [--paid] [--site SITE] [--since DATE] [KEYWORD...]\n"
          "       velquist history changes [--paid] [--since DATE]\n"
          "       velquist history passed [--paid] [--since DATE]\n"
          "       velquist history prune --before DATE\n",
          "DATE is YYYY-MM-DD (midnight)"}},
        {{"history", "changes"}, {"best gains first", "DATE is YYYY-MM-DD"}},
        {{"update"}, {"usage: velquist update [--check-only]\n", "downloads its package"}},
        {{"notify", "set"},
         {"usage: velquist notify set [--smtp URL]", "  --min-move N         smallest move"}},
        {{"proxies"},
         {"       velquist proxies remove PROXY\n       velquist proxies clear\n",
          "socks5h://me:secret@10.0.0.2:1080"}},
        {{"proxies", "test"}, {"  --keyword K  the keyword to search for (default \"天气\")\n"}},
        {{"schedule", "set"},
         {"usage: velquist schedule set [--daily HH:MM | --weekly DAY HH:MM] [--plan P] "
          "[--notify] natural|paid\n",
          "  --weekly DAY HH:MM  every week"}},
    };
    CliRunner cli;
    for (const Case& c : cases) {
        std::vector<std::string> args = c.command;
        args.push_back("--help");
        const CliResult r = cli.run(args);
        EXPECT_EQ(r.exitCode, 0) << Shown(args);
        EXPECT_EQ(r.err, "") << Shown(args);
        std::string path;
        for (const auto& word : c.command) path += " " + word;
        EXPECT_TRUE(r.out.starts_with("usage: velquist" + path)) << Shown(args) << "\n" << r.out;
        for (const auto& text : c.says) EXPECT_TRUE(Has(r.out, text)) << text << "\n" << r.out;
    }
    // "-h", "help", and help asked for beside a mistake.
    const std::string help = cli.run({"--help"}).out;
    EXPECT_EQ(cli.run({"-h"}).out, help);
    EXPECT_EQ(cli.run({"help"}).out, help);
    const CliResult r = cli.run({"query", "natural", "--pages", "99", "--help"});
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_TRUE(r.out.starts_with("usage: velquist query natural ")) << r.out;
    EXPECT_FALSE(std::filesystem::exists(cli.dataDir));
}

// The service, the updater and the tools read their arguments the same way.
TEST(ProgramUsageErrors, TheOtherProgramsSayOneLineToo) {
    const std::string built = VELQUIST_BINARY_DIR;
    const std::string service = built + "/server/velquist-service";
    const std::string updater = built + "/app/Tallowin";
    const std::string standin = built + "/tools/velquist-search-standin";
    const std::string proxy = built + "/tools/velquist-connect-proxy";
    CliRunner cli;
    const std::string data = cli.folder() + "/service";
    struct Case {
        std::string program;
        std::vector<std::string> args;
        const char* command;
        const char* problem;
    };
    const Case cases[] = {
        {service, {"account", "list"}, "", "--data DIR is missing"},
        {service,
         {"--data", data, "account", "frob"},
         "account",
         "unknown action 'frob' (add, reset or list)"},
        {service,
         {"--data", data, "serve", "--port", "x"},
         "serve",
         "--port takes a number from 0 to 65535"},
        {service,
         {"--data", data, "serve", "--port", "0"},
         "serve",
         "--port 0 (or no --port) needs --port-file"},
        {service, {"--data", data, "publish", "1.0.2.3"}, "publish", "PACKAGE is missing"},
        {service,
         {"--data", data, "usage", "list", "--format", "json"},
         "usage list",
         "--format: unknown format 'json' (text or tsv)"},
        {updater, {"now"}, "", "unexpected argument 'now'"},
        {updater, {"--data-dir", ""}, "", "--data-dir needs a folder"},
        {updater, {"--data-dir"}, "", "--data-dir is missing its value"},
        {standin, {"--port", "99999"}, "", "--port takes a number from 0 to 65535"},
        {standin, {"--fail-status", "099"}, "", "--fail-status takes a number from 100 to 599"},
        {standin, {"--bogus", "1"}, "", "unknown option --bogus"},
        {proxy, {}, "", "--route HOST=PORT is missing"},
        {proxy, {"--route", "a=0"}, "", "--route takes HOST=PORT with a port from 1 to 65535"},
        {proxy,
         {"--route", "a=1", "--lifetime", "0"},
         "",
         "--lifetime takes a number of seconds from 1 to 86400"},
    };
    for (const Case& c : cases) {
        CliRunner program;
        program.program = c.program;
        program.dataDir.clear();
        const std::string name = c.program.substr(c.program.rfind('/') + 1);
        const CliResult r = program.run(c.args);
        EXPECT_EQ(testing::UsageProblem(r.exitCode, r.out, r.err, name, c.command), c.problem)
            << name << " " << Shown(c.args);
    }
    for (const std::string& program : {service, updater, standin, proxy}) {
        CliRunner run;
        run.program = program;
        run.dataDir.clear();
        const CliResult r = run.run({"--help"});
        const std::string name = program.substr(program.rfind('/') + 1);
        EXPECT_EQ(r.exitCode, 0) << name;
        EXPECT_TRUE(r.out.starts_with("usage: " + name)) << r.out;
        EXPECT_TRUE(Has(r.out, "\n  --help ")) << r.out;
    }
    EXPECT_FALSE(std::filesystem::exists(data));
}

}  // namespace
}  // namespace velquist
