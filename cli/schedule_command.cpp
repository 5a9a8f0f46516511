/*
 * Registers the "schedule" command, whose set, list and clear actions keep query schedules as
 * systemd user timer units. The parser writes into objects shared by pointer with the run
 * callbacks: a Request, the two --weekly values and the kind name. The set and clear callbacks
 * copy these into Request.words and the weekly fields, then call RunSet or RunClear. RunSet turns
 * a Request into a Schedule through ReadSchedule, checks it and the service command, and writes
 * nothing until every check has passed. RunList and RunClear only need the user's units folder,
 * found by FindUserUnits.
 */
#include <ctime>
#include <memory>
#include <ostream>

#include "cli/commands.h"
#include "core/text.h"
#include "unattended/schedule_units.h"

namespace velquist::cli {

namespace {

// Filled by the options of set and clear; words is set by their callbacks just before the run, so
// RunSet and RunClear always find two entries in it.
struct Request {
    std::vector<std::string> words;  // action and kind
    std::optional<std::string> plan;
    // The HH:MM text of --daily, still unparsed.
    std::optional<std::string> daily;
    // Set only by the set callback, together with weeklyTime, from the two values of --weekly.
    std::optional<std::string> weeklyDay;
    std::optional<std::string> weeklyTime;
    bool notify = false;
};

// The schedule a "set" asks for; a problem is a usage error.
std::optional<std::string> ReadSchedule(const Request& request, Schedule& schedule) {
    // The first word is the action and the second the kind, so anything but two words cannot name
    // a kind.
    if (request.words.size() != 2) return "schedule set needs natural or paid";
    const auto kind = ParseScheduleKind(request.words[1]);
    if (!kind) return "unknown kind '" + request.words[1] + "' (natural or paid)";
    schedule.kind = *kind;
    // The plan is checked before the time, so "--plan" on a natural schedule is reported even when
    // the time is also missing.
    if (request.plan) {
        if (schedule.kind != RankKind::Paid) return "--plan is only for paid schedules";
        if (request.plan->empty()) return "--plan needs a plan name";
        schedule.plan = *request.plan;
    }
    // Exactly one of the two must be given: both present and both absent fail with the same
    // message.
    if (request.daily.has_value() == request.weeklyDay.has_value())
        return "give either --daily HH:MM or --weekly DAY HH:MM";
    // Past the check above, a missing daily means weeklyDay is set, and the set callback fills
    // weeklyTime together with it.
    const std::string timeText = request.daily ? *request.daily : *request.weeklyTime;
    const auto time = ParseTimeOfDay(timeText);
    if (!time) return "'" + timeText + "' is not a time from 00:00 to 23:59 (HH:MM)";
    schedule.hour = time->hour;
    schedule.minute = time->minute;
    // Only a weekly request sets repeat and weekday; a daily one leaves both as the Schedule was
    // built.
    if (request.weeklyDay) {
        const auto day = ParseWeekday(*request.weeklyDay);
        if (!day) return "'" + *request.weeklyDay + "' is not a day (mon..sun, monday..sunday)";
        schedule.repeat = ScheduleRepeat::Weekly;
        schedule.weekday = *day;
    }
    schedule.notify = request.notify;
    return std::nullopt;
}

// "YYYY-MM-DD HH:MM": a timer's time has no seconds.
std::string MinuteText(std::optional<std::time_t> time) {
    // FormatLocalTime's text is cut to its first 16 characters (the date, a space and HH:MM); a
    // schedule with no next run gives an empty string.
    return time ? FormatLocalTime(static_cast<std::int64_t>(*time)).substr(0, 16) : "";
}

// Returns UserUnits with only configHome filled. On failure the refusal is already printed, so
// callers just return kExitRefused.
std::optional<UserUnits> FindUserUnits(CliContext& context) {
    const auto configHome = UserConfigHome();
    if (!configHome) {
        context.refuse(
            "velquist: neither XDG_CONFIG_HOME nor HOME names a folder for the user's units");
        return std::nullopt;
    }
    UserUnits units;
    units.configHome = *configHome;
    return units;
}

void PrintCommands(std::ostream& out, const std::vector<std::string>& commands) {
    // Each command goes on its own line, indented two spaces so it stands apart from the sentence
    // before it.
    for (const auto& line : commands) out << "  " << ScreenText(line) << '\n';
}

// Every check runs before WriteSchedule: ReadSchedule's problems are usage errors and the later
// ones are refusals, which can say nothing was written because nothing has been yet.
int RunSet(CliContext& context, const Request& request) {
    Schedule schedule;
    if (const auto problem = ReadSchedule(request, schedule)) return context.usageError(*problem);
    if (const auto problem = ScheduleProblem(schedule))
        return context.refuse("velquist: " + *problem + "; nothing was written");
    const auto units = FindUserUnits(context);
    if (!units) return kExitRefused;
    const auto program = RunningProgramPath();
    if (!program) return context.refuse("velquist: the program's own path cannot be read");
    ScheduleCommand command;
    command.program = *program;
    command.dataFolder = context.paths.dataFolder;
    // The host flags given to this run are stored in the service command, so the timer's query
    // runs with the same host options.
    command.globalOptions = context.hostFlags;
    if (const auto problem = ScheduleCommandProblem(command))
        return context.refuse("velquist: " + *problem + "; nothing was written");

    const WriteScheduleResult result = WriteSchedule(*units, schedule, command);
    if (!result.written) return context.refuse("velquist: " + result.error);
    std::ostream& out = *context.out;
    // A set that replaced an existing unit prints "replaced <folder>/<unit>.timer: " followed by
    // DescribeSchedule's text; a new one starts with "wrote".
    out << ScreenText((result.replaced ? "replaced " : "wrote ") + units->folder() + '/' +
                      result.unitName + ".timer: " + DescribeSchedule(schedule))
        << '\n';
    // The next run is worked out from the current time and the schedule alone, so it is shown
    // whether or not the timer got enabled.
    const std::string next = MinuteText(NextRun(schedule, std::time(nullptr)));
    if (result.manager.applied) {
        out << "the timer is enabled; next run " << next << '\n';
        return kExitOk;
    }
    // No answering manager still counts as success: the units are written and the commands go to
    // standard output.
    if (!result.manager.reachable) {
        out << "No systemd user manager answered, so the timer is not enabled yet (next run "
            << next << " once it is). To enable it, run:\n";
        PrintCommands(out, result.manager.manualCommands);
        return kExitOk;
    }
    *context.err << "velquist: the schedule is written, but " << ScreenText(result.manager.problem)
                 << ". To enable it, run:\n";
    // A manager answered but did not apply the change. The units stay written, yet the run ends
    // with kExitRefused and the commands go to the error stream.
    PrintCommands(*context.err, result.manager.manualCommands);
    return kExitRefused;
}

int RunList(CliContext& context) {
    const auto units = FindUserUnits(context);
    if (!units) return kExitRefused;
    const ScheduleList list = ListSchedules(*units);
    if (!list.ok) return context.refuse("velquist: " + list.error);
    const std::time_t now = std::time(nullptr);
    // Text output has seven localized columns, with repeat and day merged into one cell. The other
    // formats get nine, with the day and the timer's file name in columns of their own.
    const bool text = context.format == OutputFormat::Text;
    Table table;
    table.headings = text ? std::vector<std::string>{"类型", "推广计划", "周期",    "时间",
                                                     "提醒", "下次运行", "数据目录"}
                          : std::vector<std::string>{"kind",   "plan",    "repeat",  "day", "time",
                                                     "notify", "nextRun", "dataDir", "unit"};
    for (const auto& listed : list.schedules) {
        const Schedule& s = listed.schedule;
        const bool weekly = s.repeat == ScheduleRepeat::Weekly;
        const std::string time = TimeText(s.hour, s.minute);
        const std::string next = MinuteText(NextRun(s, now));
        if (text) {
            // Indexed by weekday directly, so 0 reads as 日 and 6 as 六; weekday must be 0 to 6
            // here.
            static const char* const kDays[] = {"日", "一", "二", "三", "四", "五", "六"};
            table.rows.push_back({s.kind == RankKind::Natural ? "自然排名" : "推广排名", s.plan,
                                  weekly ? std::string("每周") + kDays[s.weekday] : "每天", time,
                                  s.notify ? "是" : "否", next, listed.dataFolder});
        } else {
            table.rows.push_back({KindName(s.kind), s.plan, weekly ? "weekly" : "daily",
                                  weekly ? WeekdayName(s.weekday) : "", time,
                                  s.notify ? "yes" : "no", next, listed.dataFolder,
                                  listed.unitName + ".timer"});
        }
    }
    PrintTable(*context.out, table, context.format);
    return kExitOk;
}

int RunClear(CliContext& context, const Request& request) {
    // The parser's OneOf check limits the kind argument to natural or paid before this runs.
    const auto kind = ParseScheduleKind(request.words[1]);
    // These are the same plan checks as in ReadSchedule, but here they come before the units
    // folder is looked up.
    if (request.plan && *kind != RankKind::Paid)
        return context.usageError("--plan is only for paid schedules");
    if (request.plan && request.plan->empty())
        return context.usageError("--plan needs a plan name");
    const auto units = FindUserUnits(context);
    if (!units) return kExitRefused;

    // An absent --plan is passed as an empty plan name.
    const ClearScheduleResult result =
        ClearSchedule(*units, *kind, request.plan.value_or(std::string()));
    // Only a not-found result adds the hint to list the schedules.
    if (result.status == ClearStatus::NotFound)
        return context.refuse("velquist: " + result.error + " (see: velquist schedule list)");
    if (result.status == ClearStatus::Failed) return context.refuse("velquist: " + result.error);
    *context.out << "removed the schedule " << ScreenText(result.unitName) << '\n';
    // Clear exits with kExitOk in all three manager outcomes, unlike set, which refuses when an
    // answering manager failed.
    if (result.manager.applied) {
        *context.out << "the timer is stopped and disabled\n";
    } else if (!result.manager.reachable) {
        *context.out << "No systemd user manager answered. If one runs in another session, "
                        "stop the timer there:\n";
        PrintCommands(*context.out, result.manager.manualCommands);
    } else {
        // The timer is stopped and disabled already; only the manager's reload is missing.
        *context.err << "velquist: the timer is stopped and disabled, but "
                     << ScreenText(result.manager.problem) << "; run:\n";
        PrintCommands(*context.err, result.manager.manualCommands);
    }
    return kExitOk;
}

}  // namespace

void AddScheduleCommand(CommandTable& table) {
    CommandLine& line = table.line;
    CLI::App* schedule = line.addCommand(
        line.root(), "schedule", "scheduled queries as systemd user timers",
        "Scheduled queries run through the machine's own scheduler: each schedule is a systemd "
        "user\ntimer with its service in $XDG_CONFIG_HOME/systemd/user (default "
        "~/.config/systemd/user), named\nvelquist-query-natural, velquist-query-paid or "
        "velquist-query-paid-<plan>. The service runs\n\"velquist query natural|paid --all\" (or "
        "\"--plan P\") on this data folder, with the host options\ngiven to this command. Timers "
        "run while the user's systemd manager runs; to run them also when\nnobody is logged in, "
        "enable lingering (\"loginctl enable-linger\").");
    // A bare "schedule" without an action is rejected by the parser.
    schedule->require_subcommand(1);
    line.nameChoices(*schedule, "action");
    // These are shared pointers because the option bindings and the callbacks stored by table.runs
    // use them after this function returns; set and clear share the same Request and kind name.
    auto request = std::make_shared<Request>();
    auto weekly = std::make_shared<std::vector<std::string>>();
    auto kindName = std::make_shared<std::string>();
    // Adds the required positional kind to a subcommand. It captures kindName by reference, which
    // holds because it is only called inside this function.
    const auto kind = [&kindName](CLI::App* command) {
        command->add_option("kind", *kindName, "the kind of query")
            ->check(OneOf({"natural", "paid"}, "kind"))
            ->required();
    };
    const std::string planText =
        "paid: only the keywords of plan P; each plan has a schedule of its own";

    CLI::App* set = line.addCommand(
        *schedule, "set", "writes a schedule and enables its timer",
        "Writes the schedule (replacing the one of the same kind and plan) and enables its timer "
        "when a\nuser manager answers; otherwise prints the systemctl commands that do it. A run "
        "missed while\nthe machine was off starts at the next boot.");
    kind(set);
    CLI::Option* daily = set->add_option("--daily", request->daily, "every day at this local time")
                             ->option_text("HH:MM");
    // --weekly takes exactly two values, DAY then HH:MM, and cannot be given together with
    // --daily.
    set->add_option("--weekly", *weekly,
                    "every week; DAY is mon..sun or monday..sunday, in any case")
        ->option_text("DAY HH:MM")
        ->expected(2)
        ->excludes(daily);
    set->add_option("--plan", request->plan, planText)->option_text("P");
    set->add_flag("--notify", request->notify, "the query sends its alert when it ends");
    CLI::App* list = line.addCommand(
        *schedule, "list",
        "every schedule with its next run in local time (\"--format tsv|json\" for scripts)");
    CLI::App* clear =
        line.addCommand(*schedule, "clear", "stops and disables the timer and removes both units");
    kind(clear);
    // Binds the same request->plan as set's --plan; only one subcommand runs.
    clear->add_option("--plan", request->plan, planText)->option_text("P");
    table.runs(set, [&context = table.context, request, weekly, kindName] {
        request->words = {"set", *kindName};
        // An empty vector means --weekly was not given; otherwise its two values go to weeklyDay
        // and weeklyTime in order.
        if (weekly->size() == 2) {
            request->weeklyDay = (*weekly)[0];
            request->weeklyTime = (*weekly)[1];
        }
        return RunSet(context, *request);
    });
    table.runs(list, [&context = table.context] { return RunList(context); });
    table.runs(clear, [&context = table.context, request, kindName] {
        request->words = {"clear", *kindName};
        return RunClear(context, *request);
    });
}

}  // namespace velquist::cli
