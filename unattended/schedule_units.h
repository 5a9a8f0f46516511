#pragma once

#include <chrono>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/paths.h"  // RunningProgramPath
#include "records/rank_types.h"

// Scheduled queries as systemd user timers: a timer and a oneshot service per kind (and per
// paid plan) in the user's unit folder, so the machine's own scheduler starts the query, also
// after a reboot or a missed time (Persistent=true). No Qt here: the command line and the
// window's settings page share it.

namespace velquist {

enum class ScheduleRepeat { Daily, Weekly };

struct Schedule {
    RankKind kind = RankKind::Natural;
    std::string plan;  // paid only: the plan whose keywords are queried; empty: every paid keyword
    ScheduleRepeat repeat = ScheduleRepeat::Daily;
    int weekday = 1;  // weekly only: 0 Sunday, 1 Monday ... 6 Saturday (as tm_wday)
    int hour = 8;
    int minute = 0;
    bool notify = false;  // the query sends its alert when it ends
};

// How the scheduled query starts the program.
struct ScheduleCommand {
    std::string program;     // absolute path of the velquist program
    std::string dataFolder;  // made absolute when written, so the run never depends on a cwd
    // Global options written before the command, e.g. {"--search-host", "127.0.0.1:8443"}.
    std::vector<std::string> globalOptions;
};

// Where the units go and how the user manager is reached.
struct UserUnits {
    std::string configHome;                    // the units go to configHome + "/systemd/user"
    std::string systemctl = "systemctl";       // a bare name is looked up on PATH; "" never asks
    std::chrono::milliseconds timeout{30000};  // for each systemctl call

    std::string folder() const { return configHome + "/systemd/user"; }
};

// XDG_CONFIG_HOME when it is absolute, else $HOME/.config (where the user manager looks);
// nullopt with neither.
std::optional<std::string> UserConfigHome();

// --- choices as text; nullopt for text that is not one ---

std::optional<RankKind> ParseScheduleKind(std::string_view text);  // "natural", "paid"
struct TimeOfDay {
    int hour = 0;
    int minute = 0;
};
std::optional<TimeOfDay> ParseTimeOfDay(std::string_view text);  // "08:30" or "8:30"
// "mon".."sun" and "monday".."sunday" in any case, as 0 Sunday .. 6 Saturday.
std::optional<int> ParseWeekday(std::string_view text);
std::string KindName(RankKind kind);         // "natural", "paid"
std::string WeekdayName(int weekday);        // "mon".."sun"
std::string TimeText(int hour, int minute);  // "08:30"

// A data folder as a schedule stores it: absolute, normalised, without a "/" at the end.
std::string ScheduleDataFolder(const std::string& folder);

// What is wrong with the schedule, in English; nullopt when it can be written.
std::optional<std::string> ScheduleProblem(const Schedule& schedule);
// What in the command systemd could not read, in English: the units are UTF-8 text, so the
// program's path, the data folder (made absolute) and the global options must be UTF-8 too.
// nullopt when they are.
std::optional<std::string> ScheduleCommandProblem(const ScheduleCommand& command);

// --- names and unit texts ---

// `text` as one part of a unit name, as systemd-escape does it: bytes outside [A-Za-z0-9:_.]
// and a leading "." become "\xHH" ("/" too, so no two texts share a name).
std::string EscapeUnitNamePart(std::string_view text);
// "velquist-query-natural", "velquist-query-paid", "velquist-query-paid-<escaped plan>"; a plan
// too long for a unit name keeps a prefix and gets a hash of the whole name.
std::string ScheduleUnitName(RankKind kind, const std::string& plan);
// One ExecStart word in double quotes, with \\, \", %% and $$ so systemd passes it unchanged;
// control characters as \xHH. systemd expands no variables in the executable's path, so there a
// "$" stays single.
std::string QuoteExecArgument(std::string_view word, bool executable = false);
std::string OnCalendarText(const Schedule& schedule);  // "*-*-* 08:30:00", "Mon *-*-* 08:30:00"
std::string ServiceUnitText(const Schedule& schedule, const ScheduleCommand& command);
std::string TimerUnitText(const Schedule& schedule, const ScheduleCommand& command);

// A short sentence for people, e.g. "每周一 08:30 查询推广计划“春季”的关键词，结束后发送提醒".
std::string DescribeSchedule(const Schedule& schedule);

// The next time after `now` the timer fires, in the local time zone (TZ). A time a DST change
// skips on some day gives no run that day; a time that comes twice runs at the first one, as
// systemd does. nullopt only for a schedule ScheduleProblem refuses.
std::optional<std::time_t> NextRun(const Schedule& schedule, std::time_t now);

// --- the unit folder and the user manager ---

// What the user manager did with a change.
struct ManagerOutcome {
    bool reachable = false;  // a user manager answered ("systemctl --user show-environment")
    bool applied = false;    // it took the change
    std::string problem;     // when it answered but a call failed: which and why
    // When it did not take the change: the shell lines that do it by hand.
    std::vector<std::string> manualCommands;
};

struct WriteScheduleResult {
    bool written = false;
    std::string error;      // when not written; nothing was changed then
    std::string unitName;   // without ".timer"/".service"
    bool replaced = false;  // an earlier schedule of this name was overwritten
    ManagerOutcome manager;
};

// Writes the service and the timer (each whole, through a temporary file and a rename), then
// asks the user manager to reload and "enable --now" the timer. A schedule ScheduleProblem
// refuses, a command ScheduleCommandProblem refuses, a program path systemd cannot start, or a
// unit of that name not written by us, writes nothing.
WriteScheduleResult WriteSchedule(const UserUnits& units, const Schedule& schedule,
                                  const ScheduleCommand& command);

struct ListedSchedule {
    Schedule schedule;
    std::string unitName;
    std::string dataFolder;
};

struct ScheduleList {
    bool ok = false;
    std::string error;                      // when the folder exists but cannot be read
    std::vector<ListedSchedule> schedules;  // natural first, then paid, plans by name
};

// The schedules written by WriteSchedule, read back from the facts in their timers. Other
// units in the folder, and ours with damaged facts or a name that does not match them, are
// left out. A missing folder is an empty list.
ScheduleList ListSchedules(const UserUnits& units);

enum class ClearStatus { Cleared, NotFound, Failed };

struct ClearScheduleResult {
    ClearStatus status = ClearStatus::Failed;
    std::string error;  // NotFound and Failed
    std::string unitName;
    ManagerOutcome manager;
};

// Stops and disables the timer ("disable --now"), then removes both units and reloads. When the
// manager answers but refuses the disable, the units stay (Failed), since removing them would
// leave a running timer the user can no longer clear here.
ClearScheduleResult ClearSchedule(const UserUnits& units, RankKind kind, const std::string& plan);

}  // namespace velquist
