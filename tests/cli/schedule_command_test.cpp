#include <gtest/gtest.h>
#include <json/json.h>
#include <sys/stat.h>

#include <filesystem>
#include <regex>
#include <sstream>

#include "cli_test_support.h"

namespace velquist {
namespace {

namespace fs = std::filesystem;
using testing::CliResult;
using testing::CliRunner;
using testing::Has;
using testing::ReadWhole;

std::string LineStarting(const std::string& text, const std::string& start) {
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        if (line.rfind(start, 0) == 0) return line.substr(start.size());
    return {};
}

// The program runs with a unit folder of its own and a PATH holding only the folder `bin`, where
// a test may put a systemctl stand-in; no real user manager is ever asked.
class CliScheduleTest : public ::testing::Test {
  protected:
    CliScheduleTest() : configHome(cli.folder() + "/config"), bin(cli.folder() + "/bin") {
        fs::create_directories(bin);
        cli.environment = {{"XDG_CONFIG_HOME", configHome}, {"PATH", bin}};
    }

    std::string unitFolder() const { return configHome + "/systemd/user"; }
    std::string unit(const std::string& file) const { return unitFolder() + "/" + file; }

    // A systemctl that logs its arguments, one call a line, and fails the call whose first
    // argument after "--user" is `failOn`.
    void putSystemctl(const std::string& failOn = "") const {
        const std::string path = bin + "/systemctl";
        std::string script = "#!/bin/sh\nprintf '%s\\n' \"$*\" >> '" + log() + "'\n";
        if (!failOn.empty())
            script +=
                "[ \"$2\" = '" + failOn + "' ] && { echo 'Unit file is masked.' >&2; exit 1; }\n";
        std::ofstream(path) << script << "exit 0\n";
        ::chmod(path.c_str(), 0755);
    }
    std::string log() const { return cli.folder() + "/systemctl.log"; }
    std::vector<std::string> calls() const {
        std::vector<std::string> lines;
        std::istringstream in(ReadWhole(log()));
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }

    CliRunner cli;
    std::string configHome;
    std::string bin;
};

TEST_F(CliScheduleTest, SetListAndClear) {
    CliResult r = cli.run({"schedule", "set", "natural", "--daily", "08:30"});
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_TRUE(Has(r.out, "每天 08:30 查询全部自然排名关键词")) << r.out;
    r = cli.run({"schedule", "set", "paid", "--weekly", "Monday", "8:05", "--plan", "春季 活动",
                 "--notify"});
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_TRUE(Has(r.out, "每周一 08:05 查询推广计划“春季 活动”的关键词，结束后发送提醒"))
        << r.out;

    r = cli.run({"schedule", "list"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_TRUE(Has(r.out, "自然排名")) << r.out;
    EXPECT_TRUE(Has(r.out, "每周一")) << r.out;
    EXPECT_TRUE(Has(r.out, "春季 活动")) << r.out;

    r = cli.run({"--format", "json", "schedule", "list"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    Json::Value rows;
    ASSERT_TRUE(Json::Reader().parse(r.out, rows)) << r.out;
    ASSERT_EQ(rows.size(), 2u) << r.out;
    const std::regex minute(R"(\d{4}-\d\d-\d\d \d\d:\d\d)");
    struct Expected {
        const char* kind;
        const char* plan;
        const char* repeat;
        const char* day;
        const char* time;
        const char* notify;
        const char* unit;
    };
    const Expected expected[] = {
        {"natural", "", "daily", "", "08:30", "no", "velquist-query-natural.timer"},
        {"paid", "春季 活动", "weekly", "mon", "08:05", "yes",
         "velquist-query-paid-\\xe6\\x98\\xa5\\xe5\\xad\\xa3\\x20\\xe6\\xb4\\xbb\\xe5\\x8a\\xa8."
         "timer"},
    };
    for (Json::ArrayIndex i = 0; i < rows.size(); ++i) {
        const Json::Value& row = rows[i];
        EXPECT_EQ(row["kind"].asString(), expected[i].kind);
        EXPECT_EQ(row["plan"].asString(), expected[i].plan);
        EXPECT_EQ(row["repeat"].asString(), expected[i].repeat);
        EXPECT_EQ(row["day"].asString(), expected[i].day);
        EXPECT_EQ(row["time"].asString(), expected[i].time);
        EXPECT_EQ(row["notify"].asString(), expected[i].notify);
        EXPECT_EQ(row["unit"].asString(), expected[i].unit);
        EXPECT_EQ(row["dataDir"].asString(), cli.dataDir);
        EXPECT_TRUE(std::regex_match(row["nextRun"].asString(), minute)) << row["nextRun"];
        EXPECT_TRUE(fs::exists(unit(row["unit"].asString()))) << row["unit"];
    }
    r = cli.run({"--format", "tsv", "schedule", "list"});
    EXPECT_EQ(r.out.substr(0, r.out.find('\n')),
              "kind\tplan\trepeat\tday\ttime\tnotify\tnextRun\tdataDir\tunit");

    r = cli.run({"schedule", "clear", "paid", "--plan", "春季 活动"});
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    r = cli.run({"schedule", "clear", "paid", "--plan", "春季 活动"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_TRUE(Has(r.err, "there is no paid schedule of plan \"春季 活动\"")) << r.err;
    r = cli.run({"schedule", "clear", "paid"});
    EXPECT_EQ(r.exitCode, 1) << "the natural schedule is not a paid one";
    r = cli.run({"schedule", "clear", "natural"});
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_TRUE(fs::is_empty(unitFolder()));
    r = cli.run({"--format", "json", "schedule", "list"});
    EXPECT_EQ(r.out, "[]\n");
}

TEST_F(CliScheduleTest, WithoutAManagerTheCommandsArePrinted) {
    struct Case {
        const char* what;
        bool failingSystemctl;
    };
    for (const Case& c : {Case{"no systemctl on PATH", false}, Case{"systemctl fails", true}}) {
        if (c.failingSystemctl) putSystemctl("show-environment");
        const CliResult r = cli.run({"schedule", "set", "natural", "--daily", "06:00"});
        EXPECT_EQ(r.exitCode, 0) << c.what << r.out << r.err;
        EXPECT_TRUE(Has(r.out,
                        "  systemctl --user daemon-reload\n"
                        "  systemctl --user enable --now velquist-query-natural.timer\n"))
            << c.what << r.out;
        EXPECT_TRUE(fs::exists(unit("velquist-query-natural.timer"))) << c.what;
    }
    // The failing one was asked whether a manager runs, and nothing more.
    EXPECT_EQ(calls(), std::vector<std::string>{"--user show-environment"});
}

TEST_F(CliScheduleTest, AReachableManagerEnablesAndDisablesTheTimer) {
    putSystemctl();
    const std::string timer = "velquist-query-paid-\\xe6\\x98\\xa5\\xe5\\xad\\xa3.timer";
    CliResult r = cli.run({"schedule", "set", "paid", "--plan", "春季", "--daily", "07:00"});
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_TRUE(Has(r.out, "the timer is enabled")) << r.out;
    EXPECT_EQ(calls(), (std::vector<std::string>{"--user show-environment", "--user daemon-reload",
                                                 "--user enable --now " + timer}));

    fs::remove(log());
    r = cli.run({"schedule", "clear", "paid", "--plan", "春季"});
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_EQ(calls(),
              (std::vector<std::string>{"--user show-environment", "--user disable --now " + timer,
                                        "--user daemon-reload"}));
    EXPECT_FALSE(fs::exists(unit(timer)));

    // A manager that refuses the timer is a failure, with the command to run once it is fixed.
    putSystemctl("enable");
    r = cli.run({"schedule", "set", "natural", "--daily", "07:00"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_TRUE(Has(r.err, "Unit file is masked.")) << r.err;
    EXPECT_TRUE(Has(r.err, "  systemctl --user enable --now velquist-query-natural.timer"))
        << r.err;
}

TEST_F(CliScheduleTest, TheServiceRunsThisProgramOnTheSameDataAndHosts) {
    const std::string program =
        fs::canonical(std::string(VELQUIST_BINARY_DIR) + "/cli/velquist").string();
    const std::string service = "velquist-query-natural.service";
    const std::string tail = "\"query\" \"natural\" \"--wait\" \"--all\"";

    // A relative data folder is made absolute; host flags are carried wherever they stood, the
    // output format is not.
    cli.dataDir = "";
    cli.globalArgs = {"--data-dir",     "rel data", "--search-host",
                      "127.0.0.1:8443", "--format", "tsv"};
    CliResult r =
        cli.run({"schedule", "set", "natural", "--daily", "08:30", "--http-timeout", "20"});
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    const std::string relative = (fs::current_path() / "rel data").string();
    EXPECT_EQ(LineStarting(ReadWhole(unit(service)), "ExecStart="),
              "\"" + program + "\" \"--data-dir\" \"" + relative +
                  "\" \"--search-host\" \"127.0.0.1:8443\" \"--http-timeout\" \"20\" " + tail);

    // Without --data-dir the default folder is written out, so the timer needs no environment.
    const std::string home = cli.folder() + "/home";
    cli.globalArgs = {};
    cli.environment.push_back({"HOME", home});
    r = cli.run({"schedule", "set", "natural", "--daily", "08:30"});
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_EQ(LineStarting(ReadWhole(unit(service)), "ExecStart="),
              "\"" + program + "\" \"--data-dir\" \"" + home + "/Documents/Velquist\" " + tail);
}

// Texts systemd could not load are refused the same way, before anything is written.
TEST_F(CliScheduleTest, TextsThatAreNotUtf8AreRefused) {
    struct Case {
        const char* what;
        std::string dataDir;
        std::vector<std::string> args;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"plan", cli.dataDir, {"--plan", "\xe6\x98"}, "the plan name is not valid UTF-8 text"},
        {"data folder",
         cli.folder() + "/data\xff",
         {},
         "the data folder's path is not valid UTF-8"},
    };
    for (const Case& c : cases) {
        cli.dataDir = c.dataDir;
        std::vector<std::string> args = {"schedule", "set", "paid", "--daily", "08:30"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const CliResult r = cli.run(args);
        EXPECT_EQ(r.exitCode, 1) << c.what << r.out << r.err;
        EXPECT_TRUE(Has(r.err, "velquist: " + c.message)) << c.what << r.err;
        EXPECT_TRUE(Has(r.err, "; nothing was written")) << c.what << r.err;
        EXPECT_EQ(r.out, "") << c.what;
        EXPECT_FALSE(fs::exists(configHome)) << c.what;
    }
}

// A plan name is shown escaped where it is quoted: the schedule's sentence and the list.
TEST_F(CliScheduleTest, PlanNamesReachTheTerminalEscaped) {
    const std::string plan = "p\x1b]0;owned\x07\x1b[2J";
    const std::string shown = "p\\x1b]0;owned\\x07\\x1b[2J";
    CliResult r = cli.run({"schedule", "set", "paid", "--daily", "08:30", "--plan", plan});
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_TRUE(Has(r.out, "查询推广计划“" + shown + "”的关键词")) << r.out;
    r = cli.run({"schedule", "list"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_TRUE(Has(r.out, shown)) << r.out;
    for (const CliResult& any : {r, cli.run({"--format", "tsv", "schedule", "list"}),
                                 cli.run({"schedule", "clear", "paid", "--plan", plan})})
        EXPECT_EQ((any.out + any.err).find('\x1b'), std::string::npos) << any.out << any.err;
}

TEST_F(CliScheduleTest, UsageErrorsSayWhatIsWrongAndWriteNothing) {
    struct Case {
        std::vector<std::string> args;
        const char* command;
        const char* problem;
    };
    const Case cases[] = {
        {{}, "schedule", "the action is missing (set, list or clear)"},
        {{"start"}, "schedule", "unknown action 'start' (set, list or clear)"},
        {{"set"}, "schedule set", "KIND is missing (natural|paid)"},
        {{"set", "organic", "--daily", "08:30"},
         "schedule set",
         "unknown kind 'organic' (natural or paid)"},
        {{"set", "natural"}, "schedule set", "give either --daily HH:MM or --weekly DAY HH:MM"},
        {{"set", "natural", "--daily", "25:61"},
         "schedule set",
         "'25:61' is not a time from 00:00 to 23:59 (HH:MM)"},
        {{"set", "natural", "--daily", "8:3x"},
         "schedule set",
         "'8:3x' is not a time from 00:00 to 23:59 (HH:MM)"},
        {{"set", "natural", "--daily"}, "schedule set", "--daily is missing its value"},
        {{"set", "natural", "--weekly", "funday", "08:30"},
         "schedule set",
         "'funday' is not a day (mon..sun, monday..sunday)"},
        {{"set", "natural", "--weekly", "mon"}, "schedule set", "--weekly needs DAY HH:MM"},
        {{"set", "natural", "--daily", "08:30", "--weekly", "mon", "08:30"},
         "schedule set",
         "--daily cannot be combined with --weekly"},
        {{"set", "natural", "--daily", "08:30", "--daily", "09:30"},
         "schedule set",
         "--daily is given more than once"},
        {{"set", "natural", "--daily", "08:30", "--plan", "春季"},
         "schedule set",
         "--plan is only for paid schedules"},
        {{"set", "paid", "--daily", "08:30", "--plan"},
         "schedule set",
         "--plan is missing its value"},
        {{"set", "paid", "--daily", "08:30", "--plan", ""},
         "schedule set",
         "--plan needs a plan name"},
        {{"set", "paid", "--daily", "08:30", "--hourly"},
         "schedule set",
         "unknown option --hourly"},
        {{"set", "paid", "extra", "--daily", "08:30"},
         "schedule set",
         "unexpected argument 'extra'"},
        {{"list", "natural"}, "schedule list", "unexpected argument 'natural'"},
        {{"clear"}, "schedule clear", "KIND is missing (natural|paid)"},
        {{"clear", "natural", "--plan", "春季"},
         "schedule clear",
         "--plan is only for paid schedules"},
        {{"clear", "paid", "--daily", "08:30"}, "schedule clear", "unknown option --daily"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> full = {"schedule"};
        full.insert(full.end(), c.args.begin(), c.args.end());
        const CliResult r = cli.run(full);
        std::string shown;
        for (const auto& a : c.args) shown += "[" + a + "]";
        EXPECT_EQ(testing::UsageProblem(r, c.command), c.problem) << shown;
        EXPECT_FALSE(fs::exists(configHome)) << shown;
    }
}

}  // namespace
}  // namespace velquist
