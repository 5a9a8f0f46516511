/*
 * Tests how ranking schedules become systemd user units: the file text WriteSchedule produces, the
 * unit names it picks, how ListSchedules reads units back, how ClearSchedule removes them, how the
 * service manager is called, and when NextRun says the next run falls. ExecWords parses an
 * ExecStart line as systemd would, so each argument can be compared exactly. RecordingSystemctl
 * stands in for systemctl by logging every call to a file that ScheduleManagerTest::calls reads
 * back. Where systemd-escape or systemd-analyze is on PATH, RunTool runs them to check escaping,
 * calendars and unit files against the real tools; otherwise those tests skip.
 */
#include "unattended/schedule_units.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "core/text.h"
#include "temp_folder.h"

extern char** environ;

namespace velquist {
namespace {

namespace fs = std::filesystem;
using testing::TempFolder;

// A missing file reads as empty text.
std::string Read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

void WriteText(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

// Names come back sorted; a missing folder gives an empty list because the error code is not
// checked.
std::vector<std::string> FilesIn(const std::string& folder) {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(folder, ec))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// Returns what follows `start` on the first line that begins with it. A missing line and an empty
// value both give empty text.
std::string LineStarting(const std::string& text, const std::string& start) {
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        if (line.rfind(start, 0) == 0) return line.substr(start.size());
    return {};
}

// Lower case only, so ExecWords refuses an escape like "\\xAF".
int Hex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// How systemd reads an ExecStart line we write: double-quoted words, "%%" for "%", C escapes
// (\\, \", \xHH), "$$" for "$" except in the program's path, where no variable is expanded. A
// lone "%" or "$" would be expanded by systemd, so it fails here.
std::optional<std::vector<std::string>> ExecWords(const std::string& line) {
    std::vector<std::string> words;
    std::size_t i = 0;
    // Words must be double-quoted and separated by spaces; any other character outside quotes
    // rejects the line. An empty line, as LineStarting gives for a missing key, parses as zero
    // words, not nullopt.
    while (i < line.size()) {
        if (line[i] == ' ') {
            ++i;
            continue;
        }
        if (line[i] != '"') return std::nullopt;
        std::string word;
        for (++i;; ++i) {
            // A quote left open to the end of the line fails.
            if (i >= line.size()) return std::nullopt;
            const char c = line[i];
            if (c == '"') break;
            const char next = i + 1 < line.size() ? line[i + 1] : '\0';
            // In the first word, the program's path, "$" is kept as it stands; in later words a
            // lone "$" fails.
            if (c == '$' && words.empty()) {
                word += c;
            } else if (c == '%' || c == '$') {
                // "50%% off" gives "50% off", while "%n" or "$x" fails because systemd would
                // expand it.
                if (next != c) return std::nullopt;
                word += c;
                ++i;
            } else if (c == '\\' && (next == '\\' || next == '"')) {
                word += next;
                ++i;
            } else if (c == '\\' && next == 'x' && i + 3 < line.size() && Hex(line[i + 2]) >= 0 &&
                       Hex(line[i + 3]) >= 0) {
                word += static_cast<char>(Hex(line[i + 2]) * 16 + Hex(line[i + 3]));
                i += 3;
            } else if (c == '\\' || static_cast<unsigned char>(c) < 0x20) {
                return std::nullopt;
            } else {
                word += c;
            }
        }
        // Steps past the closing quote, so the next word must start after a space.
        ++i;
        words.push_back(word);
    }
    return words;
}

// A systemctl stand-in that writes each call's arguments to a log, one call a line.
// `failOn`: the first argument after "--user" that makes it fail; `sleepOn`: one that hangs.
std::string RecordingSystemctl(const std::string& folder, const std::string& failOn = "",
                               const std::string& sleepOn = "") {
    // The folder is pasted inside single quotes in the script, so it must not contain one.
    const std::string path = folder + "/systemctl";
    // "$*" joins the arguments with spaces, so the call "--user enable --now x.timer" logs exactly
    // that line.
    std::string script = "#!/bin/sh\nprintf '%s\\n' \"$*\" >> '" + folder + "/systemctl.log'\n";
    // "$2" is the word after "--user"; for "--user show-environment" it is "show-environment".
    // exec makes the script itself become the 30 s sleep.
    if (!sleepOn.empty()) script += "[ \"$2\" = '" + sleepOn + "' ] && exec sleep 30\n";
    if (!failOn.empty())
        script += "[ \"$2\" = '" + failOn + "' ] && { echo \"no luck with $2\" >&2; exit 1; }\n";
    script += "exit 0\n";
    WriteText(path, script);
    ::chmod(path.c_str(), 0755);
    return path;
}

// `ran` stays false when spawning failed; `exitCode` stays -1 when the program did not exit
// normally.
struct ToolRun {
    bool ran = false;
    int exitCode = -1;
    std::string output;
};

// Empty PATH entries are skipped instead of meaning the current folder.
std::optional<std::string> FindOnPath(const std::string& program) {
    const char* path = std::getenv("PATH");
    std::istringstream folders(path ? path : "");
    for (std::string folder; std::getline(folders, folder, ':');)
        if (!folder.empty() && ::access((folder + "/" + program).c_str(), X_OK) == 0)
            return folder + "/" + program;
    return std::nullopt;
}

// Runs a program with extra environment, its stdout and stderr into one text.
ToolRun RunTool(const std::string& program, std::vector<std::string> args,
                const std::vector<std::string>& extraEnvironment, const std::string& outPath) {
    args.insert(args.begin(), program);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // Extra entries come first and replace any inherited entry with the same "NAME="; every other
    // inherited entry is kept.
    std::vector<std::string> env(extraEnvironment);
    for (char** e = environ; *e; ++e) {
        const std::string entry = *e;
        const std::string name = entry.substr(0, entry.find('=') + 1);
        if (std::none_of(extraEnvironment.begin(), extraEnvironment.end(),
                         [&](const std::string& extra) { return extra.rfind(name, 0) == 0; }))
            env.push_back(entry);
    }
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // stdout goes to outPath, created or truncated; the next action copies it onto stderr so both
    // land in one file.
    posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    pid_t pid = 0;
    ToolRun run;
    const int spawned =
        posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) return run;
    int status = 0;
    ::waitpid(pid, &status, 0);
    run.ran = true;
    // A child ended by a signal reports -1.
    run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    // Read only after waitpid, so the output is complete.
    run.output = Read(outPath);
    return run;
}

class ScheduleUnitsTest : public ::testing::Test {
  protected:
    ScheduleUnitsTest() {
        units.configHome = folder.file("config");
        units.systemctl = "";  // no manager unless a test brings its stand-in
        // An absolute path; a relative one is refused by WriteSchedule, as a test below checks.
        command.program = "/opt/velquist/bin/velquist";
        command.dataFolder = folder.file("data");
    }

    std::string unitPath(const std::string& name, const std::string& suffix) const {
        return units.folder() + "/" + name + suffix;
    }

    TempFolder folder;
    UserUnits units;
    ScheduleCommand command;
};

// Other fields keep Schedule's defaults, which the tests use as a natural daily run.
Schedule Daily(int hour, int minute) {
    Schedule s;
    s.hour = hour;
    s.minute = minute;
    return s;
}

// Weekday 0 is Sunday, as the "Sun" calendar below shows.
Schedule Weekly(int weekday, int hour, int minute) {
    Schedule s = Daily(hour, minute);
    s.repeat = ScheduleRepeat::Weekly;
    s.weekday = weekday;
    return s;
}

Schedule Paid(Schedule s, const std::string& plan = "", bool notify = false) {
    s.kind = RankKind::Paid;
    s.plan = plan;
    s.notify = notify;
    return s;
}

TEST_F(ScheduleUnitsTest, UnitsSayWhenAndWhatToRun) {
    struct Case {
        Schedule schedule;
        std::string name;
        std::string calendar;
        std::vector<std::string> queryWords;
        std::string description;
    };
    // The plan goes into the unit name escaped, and the command gains "--plan" and "--notify" only
    // when the schedule has them; a paid schedule without a plan uses "--all".
    const std::vector<Case> cases = {
        {Daily(8, 30),
         "velquist-query-natural",
         "*-*-* 08:30:00",
         {"query", "natural", "--wait", "--all"},
         "每天 08:30 查询全部自然排名关键词"},
        {Paid(Weekly(0, 23, 5)),
         "velquist-query-paid",
         "Sun *-*-* 23:05:00",
         {"query", "paid", "--wait", "--all"},
         "每周日 23:05 查询全部推广排名关键词"},
        {Paid(Weekly(1, 8, 30), "春季", true),
         "velquist-query-paid-\\xe6\\x98\\xa5\\xe5\\xad\\xa3",
         "Mon *-*-* 08:30:00",
         {"query", "paid", "--wait", "--plan", "春季", "--notify"},
         "每周一 08:30 查询推广计划“春季”的关键词，结束后发送提醒"},
    };
    // Global options go between the data folder and the query words.
    command.globalOptions = {"--search-host", "127.0.0.1:8443", "--http-timeout", "20"};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto result = WriteSchedule(units, c.schedule, command);
        ASSERT_TRUE(result.written) << result.error;
        EXPECT_EQ(result.unitName, c.name);
        // units.systemctl is empty, so no manager is called.
        EXPECT_FALSE(result.manager.reachable);

        const std::string timer = Read(unitPath(c.name, ".timer"));
        EXPECT_EQ(LineStarting(timer, "OnCalendar="), c.calendar);
        EXPECT_EQ(LineStarting(timer, "Persistent="), "true");
        EXPECT_EQ(LineStarting(timer, "Unit="), c.name + ".service");
        EXPECT_EQ(LineStarting(timer, "WantedBy="), "timers.target");
        EXPECT_EQ(LineStarting(timer, "Description="), "Velquist: " + c.description);
        EXPECT_EQ(DescribeSchedule(c.schedule), c.description);

        const std::string service = Read(unitPath(c.name, ".service"));
        EXPECT_EQ(LineStarting(service, "Type="), "oneshot");
        std::vector<std::string> expected = {
            command.program,  "--data-dir", command.dataFolder, "--search-host", "127.0.0.1:8443",
            "--http-timeout", "20"};
        expected.insert(expected.end(), c.queryWords.begin(), c.queryWords.end());
        // ExecWords gives nullopt for a line systemd would read differently, which never equals
        // the expected words.
        EXPECT_EQ(ExecWords(LineStarting(service, "ExecStart=")), expected);
    }
}

TEST_F(ScheduleUnitsTest, ChoicesAsText) {
    struct TimeCase {
        std::string text;
        std::optional<std::pair<int, int>> time;
    };
    // Hours 0 to 23 and minutes 0 to 59, with one or two hour digits, exactly two minute digits,
    // and no sign or white space.
    for (const auto& c : std::vector<TimeCase>{{"08:30", {{8, 30}}},
                                               {"8:30", {{8, 30}}},
                                               {"00:00", {{0, 0}}},
                                               {"23:59", {{23, 59}}},
                                               {"24:00", {}},
                                               {"25:61", {}},
                                               {"12:60", {}},
                                               {"8:3x", {}},
                                               {"8:3", {}},
                                               {"830", {}},
                                               {"008:30", {}},
                                               {" 8:30", {}},
                                               {"-1:30", {}},
                                               {"", {}}}) {
        const auto parsed = ParseTimeOfDay(c.text);
        EXPECT_EQ(parsed.has_value(), c.time.has_value()) << c.text;
        if (parsed && c.time) {
            EXPECT_EQ(std::pair(parsed->hour, parsed->minute), *c.time) << c.text;
        }
    }
    struct DayCase {
        std::string text;
        std::optional<int> day;
    };
    // Three-letter or full English names in any case, Sunday 0; "thur" and other forms are
    // refused.
    for (const auto& c : std::vector<DayCase>{{"mon", 1},
                                              {"MONDAY", 1},
                                              {"Sun", 0},
                                              {"sunday", 0},
                                              {"sAt", 6},
                                              {"wednesday", 3},
                                              {"thur", {}},
                                              {"mo", {}},
                                              {"", {}},
                                              {"周一", {}}})
        EXPECT_EQ(ParseWeekday(c.text), c.day) << c.text;
    EXPECT_EQ(ParseScheduleKind("natural"), RankKind::Natural);
    EXPECT_EQ(ParseScheduleKind("paid"), RankKind::Paid);
    // Kinds are matched case-sensitively.
    EXPECT_EQ(ParseScheduleKind("Paid"), std::nullopt);
}

TEST_F(ScheduleUnitsTest, RefusedSchedulesWriteNothing) {
    struct Case {
        const char* what;
        Schedule schedule;
        ScheduleCommand command;
    };
    const ScheduleCommand sound = command;
    ScheduleCommand relativeProgram = command;
    relativeProgram.program = "velquist";
    ScheduleCommand quotedProgram = command;
    quotedProgram.program = "/opt/say \"hi\"/velquist";
    ScheduleCommand noData = command;
    noData.dataFolder = "";
    // systemd refuses to load a unit that is not UTF-8 text.
    ScheduleCommand dataNotUtf8 = command;
    // A byte that is not valid UTF-8 at the end of the folder name.
    dataNotUtf8.dataFolder = folder.file("data\xff");
    ScheduleCommand programNotUtf8 = command;
    programNotUtf8.program = "/opt/\xe6\x98/velquist";
    ScheduleCommand optionNotUtf8 = command;
    optionNotUtf8.globalOptions = {"--search-host", "h\xc3"};
    Schedule naturalWithPlan = Daily(8, 0);
    naturalWithPlan.plan = "春季";
    const std::vector<Case> cases = {
        {"hour 24", Daily(24, 0), sound},
        {"minute 60", Daily(8, 60), sound},
        {"negative minute", Daily(8, -1), sound},
        {"day 7", Weekly(7, 8, 0), sound},
        {"plan on natural", naturalWithPlan, sound},
        {"plan not UTF-8", Paid(Daily(8, 0), "\xe6\x98"), sound},
        {"plan with NUL", Paid(Daily(8, 0), std::string("a\0b", 3)), sound},
        {"relative program", Daily(8, 0), relativeProgram},
        {"quote in the program's path", Daily(8, 0), quotedProgram},
        {"no data folder", Daily(8, 0), noData},
        {"data folder not UTF-8", Daily(8, 0), dataNotUtf8},
        {"program's path not UTF-8", Daily(8, 0), programNotUtf8},
        {"host option not UTF-8", Daily(8, 0), optionNotUtf8},
    };
    // configHome must not even exist afterwards: every check runs before any folder is made.
    for (const auto& c : cases) {
        const auto result = WriteSchedule(units, c.schedule, c.command);
        EXPECT_FALSE(result.written) << c.what;
        EXPECT_FALSE(result.error.empty()) << c.what;
        EXPECT_FALSE(fs::exists(units.configHome)) << c.what;
    }
}

TEST_F(ScheduleUnitsTest, AwkwardPlansAndFoldersRoundTrip) {
    // Each plan holds something systemd or a shell treats specially. "a/b" escapes to the same
    // text as the literal "a\\x2fb", so these two must still get different unit names.
    const std::vector<std::string> plans = {"春季 促销",    "50% off",          "$HOME and ${PATH}",
                                            "say \"hi\"",   "back\\slash",      "a/b",
                                            "a-b",          "a\\x2fb",          ".hidden",
                                            " edges ",      "line\nbreak\ttab", "%n%%",
                                            "it's; rm -rf", "ends with \\"};
    // The data folder mixes a quote, "%", "$" and a backslash, which ExecStart has to carry
    // through unchanged.
    command.dataFolder = folder.file("数据 \"%$\\ folder");
    std::set<std::string> names;
    for (const auto& plan : plans) {
        const auto result = WriteSchedule(units, Paid(Daily(6, 15), plan, true), command);
        ASSERT_TRUE(result.written) << plan << ": " << result.error;
        names.insert(result.unitName);
        const std::string service = Read(unitPath(result.unitName, ".service"));
        const auto words = ExecWords(LineStarting(service, "ExecStart="));
        ASSERT_TRUE(words) << service;
        EXPECT_EQ(*words, (std::vector<std::string>{command.program, "--data-dir",
                                                    command.dataFolder, "query", "paid", "--wait",
                                                    "--plan", plan, "--notify"}));
    }
    // Fewer names than plans would mean two plans wrote the same unit files.
    EXPECT_EQ(names.size(), plans.size()) << "two plans share a unit";

    const ScheduleList list = ListSchedules(units);
    ASSERT_TRUE(list.ok) << list.error;
    std::set<std::string> listed;
    // The plan, data folder and notify flag are all read back from the files.
    for (const auto& item : list.schedules) {
        listed.insert(item.schedule.plan);
        EXPECT_EQ(item.dataFolder, command.dataFolder);
        EXPECT_TRUE(item.schedule.notify);
        EXPECT_EQ(item.unitName, ScheduleUnitName(RankKind::Paid, item.schedule.plan));
    }
    EXPECT_EQ(listed, std::set<std::string>(plans.begin(), plans.end()));
}

TEST_F(ScheduleUnitsTest, UnitNamesEscapeLikeSystemdAndStayShortEnough) {
    EXPECT_EQ(EscapeUnitNamePart("Spring_2:v1.0"), "Spring_2:v1.0");
    // Space and "-" are written as \xHH escapes, while "_", ":" and inner dots are kept.
    EXPECT_EQ(EscapeUnitNamePart("a b-c"), "a\\x20b\\x2dc");
    // Only a leading dot is escaped.
    EXPECT_EQ(EscapeUnitNamePart(".x.y"), "\\x2ex.y");
    EXPECT_EQ(EscapeUnitNamePart("春"), "\\xe6\\x98\\xa5");
    EXPECT_EQ(EscapeUnitNamePart("a/b"), "a\\x2fb");

    // Long Chinese plans that differ only at their ends.
    std::string longPlan;
    // 160 CJK characters are 480 UTF-8 bytes, and at four characters per escaped byte that is 1920
    // characters, far over 255, so the name must be cut yet stay distinct.
    for (int i = 0; i < 40; ++i) longPlan += "春季促销";
    const std::string a = ScheduleUnitName(RankKind::Paid, longPlan + "甲");
    const std::string b = ScheduleUnitName(RankKind::Paid, longPlan + "乙");
    EXPECT_NE(a, b);
    for (const auto& name : {a, b}) {
        // sizeof counts the terminating NUL, hence - 1: the suffix adds 8 characters.
        EXPECT_LE(name.size() + sizeof(".service") - 1, 255u) << name;
        EXPECT_EQ(name.rfind("velquist-query-paid-\\xe6\\x98\\xa5", 0), 0u) << name;
    }
    const auto written = WriteSchedule(units, Paid(Daily(7, 0), longPlan + "甲"), command);
    ASSERT_TRUE(written.written) << written.error;
    const auto list = ListSchedules(units);
    ASSERT_EQ(list.schedules.size(), 1u);
    // The full plan is read back from the unit, not from the shortened name.
    EXPECT_EQ(list.schedules[0].schedule.plan, longPlan + "甲");

    // Where systemd-escape is at hand, a plan without "/" gets its very name.
    const auto tool = FindOnPath("systemd-escape");
    if (!tool) GTEST_SKIP() << "systemd-escape is not installed; compared with fixed names only";
    for (const std::string plan : {"春季 \"50%\" $x\\y", ".a-b_c:d", "tab\there"}) {
        const ToolRun run = RunTool(*tool, {plan}, {}, folder.file("escape.txt"));
        ASSERT_TRUE(run.ran);
        // systemd-escape ends its output with a newline.
        EXPECT_EQ(run.output, EscapeUnitNamePart(plan) + "\n") << plan;
    }
}

TEST_F(ScheduleUnitsTest, ListLeavesOutWhatIsNotOurs) {
    ASSERT_TRUE(WriteSchedule(units, Daily(9, 0), command).written);
    const std::string timer = Read(unitPath("velquist-query-natural", ".timer"));
    // Someone else's timer, a copy of ours under another name, ours with a damaged fact, and a
    // left-over temporary file.
    WriteText(units.folder() + "/backup.timer", "[Timer]\nOnCalendar=daily\n");
    WriteText(units.folder() + "/velquist-query-copy.timer", timer);
    // "9h" cannot be read as a time, so this unit is left out even though its name and kind agree.
    const std::string damaged = ReplaceAll(timer, "X-Velquist-Time=09:00", "X-Velquist-Time=9h");
    WriteText(units.folder() + "/velquist-query-paid.timer",
              ReplaceAll(damaged, "X-Velquist-Kind=natural", "X-Velquist-Kind=paid"));
    // A hidden temporary name, as left behind by an interrupted write.
    WriteText(units.folder() + "/.velquist-query-natural.timer.tmp-1-1", timer);

    const auto list = ListSchedules(units);
    ASSERT_TRUE(list.ok);
    // Only the intact unit that was written is listed.
    ASSERT_EQ(list.schedules.size(), 1u);
    EXPECT_EQ(list.schedules[0].unitName, "velquist-query-natural");
    EXPECT_EQ(list.schedules[0].schedule.hour, 9);

    // A units folder that does not exist is no error: the list is ok and empty.
    UserUnits empty = units;
    empty.configHome = folder.file("nothing-here");
    const auto none = ListSchedules(empty);
    EXPECT_TRUE(none.ok);
    EXPECT_TRUE(none.schedules.empty());
}

TEST_F(ScheduleUnitsTest, SettingAgainReplacesTheSchedule) {
    ASSERT_TRUE(WriteSchedule(units, Paid(Daily(8, 0)), command).written);
    const auto again = WriteSchedule(units, Paid(Weekly(5, 17, 45), "", true), command);
    ASSERT_TRUE(again.written) << again.error;
    // The second write reports that it replaced the first.
    EXPECT_TRUE(again.replaced);
    const auto list = ListSchedules(units);
    ASSERT_EQ(list.schedules.size(), 1u);
    const Schedule& s = list.schedules[0].schedule;
    EXPECT_EQ(s.repeat, ScheduleRepeat::Weekly);
    EXPECT_EQ(s.weekday, 5);
    EXPECT_EQ(std::pair(s.hour, s.minute), std::pair(17, 45));
    EXPECT_TRUE(s.notify);
    // Only the two units: no temporary file is left beside them.
    EXPECT_EQ(FilesIn(units.folder()), (std::vector<std::string>{"velquist-query-paid.service",
                                                                 "velquist-query-paid.timer"}));
}

TEST_F(ScheduleUnitsTest, UnitsThatAreNotOursAreLeftAlone) {
    fs::create_directories(units.folder());
    const std::string foreign = "[Service]\nExecStart=/usr/bin/true\n";
    WriteText(unitPath("velquist-query-natural", ".service"), foreign);
    const auto write = WriteSchedule(units, Daily(8, 0), command);
    EXPECT_FALSE(write.written);
    // A unit without the writer's own marks is refused and left byte for byte as it was.
    EXPECT_NE(write.error.find("not written by velquist"), std::string::npos) << write.error;
    EXPECT_EQ(Read(unitPath("velquist-query-natural", ".service")), foreign);
    EXPECT_FALSE(fs::exists(unitPath("velquist-query-natural", ".timer")));

    const auto clear = ClearSchedule(units, RankKind::Natural, "");
    // Clearing refuses the foreign unit too, and keeps it.
    EXPECT_EQ(clear.status, ClearStatus::Failed);
    EXPECT_EQ(Read(unitPath("velquist-query-natural", ".service")), foreign);

    // A folder where a unit would go is not overwritten either.
    fs::create_directories(unitPath("velquist-query-paid", ".timer"));
    // Nothing of the paid schedule is written when the timer path is taken by a folder.
    EXPECT_FALSE(WriteSchedule(units, Paid(Daily(8, 0)), command).written);
    EXPECT_FALSE(fs::exists(unitPath("velquist-query-paid", ".service")));
}

TEST_F(ScheduleUnitsTest, AFolderThatCannotBeMadeWritesNothing) {
    fs::create_directories(units.configHome);
    WriteText(units.configHome + "/systemd", "a file where the folder should be");
    const auto result = WriteSchedule(units, Daily(8, 0), command);
    EXPECT_FALSE(result.written);
    EXPECT_FALSE(result.error.empty());
    // Only the blocking file is there; nothing else was created.
    EXPECT_EQ(FilesIn(units.configHome), std::vector<std::string>{"systemd"});
}

TEST_F(ScheduleUnitsTest, ClearRemovesBothUnitsAndTheEnableLink) {
    ASSERT_TRUE(WriteSchedule(units, Paid(Daily(8, 0), "春季"), command).written);
    ASSERT_TRUE(WriteSchedule(units, Paid(Daily(8, 0)), command).written);
    const std::string name = ScheduleUnitName(RankKind::Paid, "春季");
    const std::string wants = units.folder() + "/timers.target.wants";
    fs::create_directories(wants);
    // The same link an enable would leave, which ClearSchedule has to remove.
    fs::create_symlink(unitPath(name, ".timer"), wants + "/" + name + ".timer");

    const auto cleared = ClearSchedule(units, RankKind::Paid, "春季");
    EXPECT_EQ(cleared.status, ClearStatus::Cleared) << cleared.error;
    EXPECT_EQ(cleared.unitName, name);
    EXPECT_FALSE(cleared.manager.reachable);
    // With no manager, the clear returns the commands still to run by hand.
    EXPECT_FALSE(cleared.manager.manualCommands.empty());
    EXPECT_TRUE(FilesIn(wants).empty());
    // The schedule of every paid keyword is another one and stays.
    EXPECT_EQ(FilesIn(units.folder()),
              (std::vector<std::string>{"timers.target.wants", "velquist-query-paid.service",
                                        "velquist-query-paid.timer"}));

    const auto again = ClearSchedule(units, RankKind::Paid, "春季");
    EXPECT_EQ(again.status, ClearStatus::NotFound);
    // The NotFound error names the plan that was asked for.
    EXPECT_NE(again.error.find("春季"), std::string::npos) << again.error;
    EXPECT_EQ(ClearSchedule(units, RankKind::Natural, "").status, ClearStatus::NotFound);
}

class ScheduleManagerTest : public ScheduleUnitsTest {
  protected:
    // One entry per logged call; a missing log gives an empty list.
    std::vector<std::string> calls() const {
        std::vector<std::string> lines;
        std::istringstream in(Read(folder.file("systemctl.log")));
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }
};

TEST_F(ScheduleManagerTest, AReachableManagerReloadsAndEnables) {
    units.systemctl = RecordingSystemctl(folder.path());
    const auto written = WriteSchedule(units, Paid(Daily(8, 0), "春季"), command);
    ASSERT_TRUE(written.written) << written.error;
    EXPECT_TRUE(written.manager.reachable);
    EXPECT_TRUE(written.manager.applied) << written.manager.problem;
    EXPECT_TRUE(written.manager.manualCommands.empty());
    const std::string timer = written.unitName + ".timer";
    // The show-environment probe comes first; writing then reloads before enabling, while clearing
    // disables before reloading.
    EXPECT_EQ(calls(), (std::vector<std::string>{"--user show-environment", "--user daemon-reload",
                                                 "--user enable --now " + timer}));

    // Removed so that calls() shows only the clear.
    fs::remove(folder.file("systemctl.log"));
    const auto cleared = ClearSchedule(units, RankKind::Paid, "春季");
    EXPECT_EQ(cleared.status, ClearStatus::Cleared) << cleared.error;
    EXPECT_TRUE(cleared.manager.applied);
    EXPECT_EQ(calls(),
              (std::vector<std::string>{"--user show-environment", "--user disable --now " + timer,
                                        "--user daemon-reload"}));
    EXPECT_FALSE(fs::exists(unitPath(written.unitName, ".timer")));
}

TEST_F(ScheduleManagerTest, NoManagerGivesTheCommandsToRun) {
    struct Case {
        const char* what;
        std::string systemctl;
    };
    const std::vector<Case> cases = {
        {"systemctl fails", RecordingSystemctl(folder.path(), "show-environment")},
        {"no systemctl", folder.file("missing/systemctl")},
    };
    for (const auto& c : cases) {
        units.systemctl = c.systemctl;
        const auto result = WriteSchedule(units, Daily(8, 0), command);
        ASSERT_TRUE(result.written) << c.what << ": " << result.error;
        EXPECT_FALSE(result.manager.reachable) << c.what;
        EXPECT_FALSE(result.manager.applied) << c.what;
        EXPECT_EQ(result.manager.manualCommands,
                  (std::vector<std::string>{"systemctl --user daemon-reload",
                                            "systemctl --user enable --now "
                                            "velquist-query-natural.timer"}))
            << c.what;
    }
    EXPECT_EQ(calls(), (std::vector<std::string>{"--user show-environment"}));
    // A name the shell would split is quoted for copying.
    units.systemctl = "";
    const auto quoted = WriteSchedule(units, Paid(Daily(8, 0), "a b"), command);
    // The single quotes keep the escape's backslash as written when the line is pasted into a
    // shell.
    EXPECT_EQ(quoted.manager.manualCommands.back(),
              "systemctl --user enable --now 'velquist-query-paid-a\\x20b.timer'");
}

TEST_F(ScheduleManagerTest, AFailedCallIsReportedWithWhatIsLeftToDo) {
    units.systemctl = RecordingSystemctl(folder.path(), "enable");
    const auto written = WriteSchedule(units, Daily(8, 0), command);
    ASSERT_TRUE(written.written);
    EXPECT_TRUE(written.manager.reachable);
    // The reload went through, so only the enable is left in manualCommands.
    EXPECT_FALSE(written.manager.applied);
    EXPECT_NE(written.manager.problem.find("no luck with enable"), std::string::npos)
        << written.manager.problem;
    EXPECT_EQ(
        written.manager.manualCommands,
        std::vector<std::string>{"systemctl --user enable --now velquist-query-natural.timer"});

    // A refused disable keeps the units, so the schedule can still be cleared later.
    units.systemctl = RecordingSystemctl(folder.path(), "disable");
    const auto cleared = ClearSchedule(units, RankKind::Natural, "");
    EXPECT_EQ(cleared.status, ClearStatus::Failed);
    EXPECT_NE(cleared.error.find("no luck with disable"), std::string::npos) << cleared.error;
    EXPECT_TRUE(fs::exists(unitPath("velquist-query-natural", ".timer")));
    EXPECT_TRUE(fs::exists(unitPath("velquist-query-natural", ".service")));
}

TEST_F(ScheduleManagerTest, AHungSystemctlIsStoppedAtTheLimit) {
    // The probe sleeps 30 s, far past the 300 ms limit.
    units.systemctl = RecordingSystemctl(folder.path(), "", "show-environment");
    units.timeout = std::chrono::milliseconds(300);
    const auto start = std::chrono::steady_clock::now();
    const auto result = WriteSchedule(units, Daily(8, 0), command);
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(result.written);
    EXPECT_FALSE(result.manager.reachable);
    // A probe that timed out counts as no manager, so both commands are handed back.
    EXPECT_EQ(result.manager.manualCommands.size(), 2u);
    EXPECT_LT(took, std::chrono::seconds(10));
}

// Local time for NextRun: Central European rules, written out so no zone database is needed.
class ScheduleNextRunTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The old TZ is kept so TearDown can restore it. The POSIX rule set below means one hour
        // east of UTC, with summer time from the last Sunday of March (M3.5.0, at the default
        // 02:00) to the last Sunday of October at 03:00.
        if (const char* tz = std::getenv("TZ")) m_oldTz = tz;
        ::setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
        ::tzset();
    }
    // tzset is needed again so the local time functions see the restored zone.
    void TearDown() override {
        if (m_oldTz)
            ::setenv("TZ", m_oldTz->c_str(), 1);
        else
            ::unsetenv("TZ");
        ::tzset();
    }

  private:
    std::optional<std::string> m_oldTz;
};

// timegm reads the fields as UTC whatever TZ says.
std::time_t Utc(int year, int month, int day, int hour, int minute, int second = 0) {
    std::tm t{};
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = day;
    t.tm_hour = hour;
    t.tm_min = minute;
    t.tm_sec = second;
    return ::timegm(&t);
}

struct NextRunCase {
    const char* what;
    Schedule schedule;
    std::time_t now;
    std::time_t next;
};

// Times in UTC: winter is local minus 1 hour, summer local minus 2. 2026-01-15 is a Thursday;
// DST begins 2026-03-29 02:00 and ends 2026-10-25 03:00.
std::vector<NextRunCase> NextRunCases() {
    // Winter 08:30 local is 07:30 UTC, and a run exactly at now counts as passed. On 2026-03-29
    // the clock skips 02:30, so the daily run falls on the 30th at 00:30 UTC and the Sunday run a
    // week later. On 2026-10-25, 02:30 comes twice; the first, at 00:30 UTC, is the run, and after
    // it the next is the 26th at 02:30 winter time, 01:30 UTC. January 17 is a Saturday, so Monday
    // is the 19th.
    return {
        {"later today", Daily(8, 30), Utc(2026, 1, 15, 6, 0), Utc(2026, 1, 15, 7, 30)},
        {"passed today", Daily(8, 30), Utc(2026, 1, 15, 8, 0), Utc(2026, 1, 16, 7, 30)},
        {"exactly now", Daily(8, 30), Utc(2026, 1, 15, 7, 30), Utc(2026, 1, 16, 7, 30)},
        {"into the new year", Daily(0, 0), Utc(2026, 12, 31, 22, 59, 30), Utc(2026, 12, 31, 23, 0)},
        {"weekly later today", Weekly(4, 8, 30), Utc(2026, 1, 15, 6, 0), Utc(2026, 1, 15, 7, 30)},
        {"weekly passed today", Weekly(4, 8, 30), Utc(2026, 1, 15, 8, 0), Utc(2026, 1, 22, 7, 30)},
        {"weekly over the weekend", Weekly(1, 8, 30), Utc(2026, 1, 17, 11, 0),
         Utc(2026, 1, 19, 7, 30)},
        {"weekly a second late", Weekly(0, 23, 59), Utc(2026, 1, 18, 22, 59, 1),
         Utc(2026, 1, 25, 22, 59)},
        {"into summer time", Daily(8, 30), Utc(2026, 3, 28, 19, 0), Utc(2026, 3, 29, 6, 30)},
        {"a time the clock skips", Daily(2, 30), Utc(2026, 3, 28, 11, 0), Utc(2026, 3, 30, 0, 30)},
        {"weekly on the skipped time", Weekly(0, 2, 30), Utc(2026, 3, 28, 11, 0),
         Utc(2026, 4, 5, 0, 30)},
        {"a time that comes twice", Daily(2, 30), Utc(2026, 10, 24, 10, 0),
         Utc(2026, 10, 25, 0, 30)},
        {"between the two", Daily(2, 30), Utc(2026, 10, 25, 0, 40), Utc(2026, 10, 26, 1, 30)},
        {"after the change back", Daily(8, 30), Utc(2026, 10, 25, 5, 0), Utc(2026, 10, 25, 7, 30)},
    };
}

TEST_F(ScheduleNextRunTest, Cases) {
    for (const auto& c : NextRunCases())
        EXPECT_EQ(NextRun(c.schedule, c.now), std::optional<std::time_t>(c.next)) << c.what;
    // An hour of 24 has no next run.
    EXPECT_EQ(NextRun(Daily(24, 0), Utc(2026, 1, 15, 6, 0)), std::nullopt);
}

// The same cases asked of systemd's own calendar, where systemd-analyze is installed.
TEST_F(ScheduleNextRunTest, AgreesWithSystemdCalendar) {
    const auto tool = FindOnPath("systemd-analyze");
    if (!tool) GTEST_SKIP() << "systemd-analyze is not installed";
    TempFolder scratch;
    for (const auto& c : NextRunCases()) {
        // OnCalendarText is the text the timer gets; "--base-time=@" gives now in seconds since
        // the epoch.
        const ToolRun run = RunTool(
            *tool,
            {"calendar", "--base-time=@" + std::to_string(c.now), OnCalendarText(c.schedule)}, {},
            scratch.file("calendar.txt"));
        ASSERT_TRUE(run.ran);
        ASSERT_EQ(run.exitCode, 0) << run.output;
        // The value after the UTC line of systemd-analyze's output, which starts with seven
        // spaces.
        const std::string utc = LineStarting(run.output, "       (in UTC): ");
        int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
        char weekday[8] = {};
        // %3s reads the weekday abbreviation into the 8-byte buffer; all seven fields must be
        // read.
        ASSERT_EQ(
            std::sscanf(utc.c_str(), "%3s %d-%d-%d %d:%d:%d", weekday, &y, &mo, &d, &h, &mi, &s), 7)
            << run.output;
        EXPECT_EQ(Utc(y, mo, d, h, mi, s), c.next) << c.what << "\n" << run.output;
    }
}

TEST_F(ScheduleUnitsTest, SystemdAcceptsTheUnits) {
    const auto tool = FindOnPath("systemd-analyze");
    if (!tool) GTEST_SKIP() << "systemd-analyze is not installed";
    // A program that exists (verify looks for it), in a folder whose name needs quoting.
    const std::string programFolder = folder.file("bin 50% $x");
    fs::create_directories(programFolder);
    command.program = programFolder + "/velquist";
    WriteText(command.program, "#!/bin/sh\nexit 0\n");
    ::chmod(command.program.c_str(), 0755);
    command.dataFolder = folder.file("data 50% $HOME");
    command.globalOptions = {"--search-host", "127.0.0.1:8443"};
    const auto daily = WriteSchedule(units, Daily(8, 30), command);
    const auto weekly =
        WriteSchedule(units, Paid(Weekly(3, 22, 0), "春季 \"a\" 100%", true), command);
    ASSERT_TRUE(daily.written && weekly.written);

    // The runtime folder is made private to its owner with 0700, as XDG_RUNTIME_DIR expects.
    const std::string runtime = folder.file("runtime");
    fs::create_directories(runtime);
    fs::permissions(runtime, fs::perms::owner_all, fs::perm_options::replace);
    std::vector<std::string> args = {"--user", "verify"};
    for (const auto& name : {daily.unitName, weekly.unitName})
        for (const char* suffix : {".service", ".timer"}) args.push_back(unitPath(name, suffix));
    // XDG_CONFIG_HOME points verify at the test's units folder instead of the real one.
    const ToolRun run =
        RunTool(*tool, args, {"XDG_CONFIG_HOME=" + units.configHome, "XDG_RUNTIME_DIR=" + runtime},
                folder.file("verify.txt"));
    ASSERT_TRUE(run.ran);
    EXPECT_EQ(run.exitCode, 0) << run.output;
    // Empty output means systemd printed no warning about any of the four units.
    EXPECT_EQ(run.output, "");
}

}  // namespace
}  // namespace velquist
