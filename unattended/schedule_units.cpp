/*
 * Builds the texts of the systemd user timer and service units for scheduled queries, and supplies
 * the parsing, checks and descriptions around them. ScheduleProblem and ScheduleCommandProblem vet
 * the input; ScheduleUnitName gives the base name that both units share. ServiceUnitText holds the
 * command line, and TimerUnitText holds the calendar and points at that service. Each unit also
 * carries X-Velquist facts for reading back. NextRun predicts the next run from local time, DST
 * changes included.
 */
#include "unattended/schedule_units.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "core/text.h"
#include "unattended/schedule_unit_facts.h"

namespace velquist {

namespace fs = std::filesystem;
using schedule_detail::IsControl;
using schedule_detail::kMarkerKey;
using schedule_detail::kUnitPrefix;

namespace {

// systemd refuses longer unit names; ".service" is the longer suffix of the two.
constexpr std::size_t kUnitNameMax = 255;
// 8, the length of ".service".
constexpr std::size_t kLongestSuffix = sizeof(".service") - 1;
// 16 hex digits hold a 64-bit hash.
constexpr std::size_t kHashChars = 16;

// All four day tables are indexed like tm_wday, with 0 as Sunday.
constexpr std::array<const char*, 7> kDayNames = {"sun", "mon", "tue", "wed", "thu", "fri", "sat"};
constexpr std::array<const char*, 7> kLongDayNames = {"sunday",   "monday", "tuesday", "wednesday",
                                                      "thursday", "friday", "saturday"};
constexpr std::array<const char*, 7> kCalendarDays = {"Sun", "Mon", "Tue", "Wed",
                                                      "Thu", "Fri", "Sat"};
constexpr std::array<const char*, 7> kChineseDays = {"日", "一", "二", "三", "四", "五", "六"};

// Writes the high nibble first: 0x0a gives "0a".
std::string Hex2(unsigned char byte) {
    static constexpr char kDigits[] = "0123456789abcdef";
    return {kDigits[byte >> 4], kDigits[byte & 15]};
}

// Folds only ASCII letters, so UTF-8 bytes pass through unchanged.
std::string Lower(std::string_view text) {
    std::string lower(text);
    for (char& c : lower)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return lower;
}

// 64-bit FNV-1a: each byte is xored into the hash, which is then multiplied by the prime.
std::uint64_t Fnv1a(std::string_view text) {
    std::uint64_t hash = 14695981039346656037ull;
    for (const unsigned char c : text) {
        hash ^= c;
        hash *= 1099511628211ull;
    }
    return hash;
}

// A fact's value on one line that a reader trims: backslashes, control characters and white
// space at either end as \xHH.
std::string EscapeFact(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        // Only the first and last characters count as edges: " a b " becomes "\x20a b\x20", which
        // keeps the inner space.
        const bool edge = (i == 0 || i + 1 == text.size()) && (c == ' ' || c == '\t');
        if (c == '\\' || IsControl(c) || edge)
            out += "\\x" + Hex2(c);
        else
            out += static_cast<char>(c);
    }
    return out;
}

// A value for a key systemd reads with specifiers (Description=): %% for %, and no line breaks.
std::string UnitLineText(std::string_view text) {
    // A control character such as a newline would end the line, so it becomes a space.
    std::string out;
    for (const char c : text) {
        if (c == '%')
            out += "%%";
        else if (IsControl(static_cast<unsigned char>(c)))
            out += ' ';
        else
            out += c;
    }
    return out;
}

std::vector<std::string> ExecWords(const Schedule& schedule, const ScheduleCommand& command) {
    // The order is program, data folder, host options, then the query subcommand and its flags.
    std::vector<std::string> words = {command.program, "--data-dir",
                                      ScheduleDataFolder(command.dataFolder)};
    words.insert(words.end(), command.globalOptions.begin(), command.globalOptions.end());
    // A scheduled run waits for a run of its kind already under way instead of being refused.
    words.insert(words.end(), {"query", KindName(schedule.kind), "--wait"});
    // An empty plan means every keyword of the kind, so --all is passed.
    if (schedule.plan.empty())
        words.push_back("--all");
    else
        words.insert(words.end(), {"--plan", schedule.plan});
    if (schedule.notify) words.push_back("--notify");
    return words;
}

// The facts `ListSchedules` reads back, in [Unit] where systemd ignores X- keys.
std::string FactLines(const Schedule& schedule, const ScheduleCommand& command, bool timing) {
    // The marker key comes first; the timing facts are written only when timing is true, which
    // only TimerUnitText passes.
    std::string text = std::string(kMarkerKey) + "=" + KindName(schedule.kind) + "\n";
    if (!schedule.plan.empty()) text += "X-Velquist-Plan=" + EscapeFact(schedule.plan) + "\n";
    if (timing) {
        const bool weekly = schedule.repeat == ScheduleRepeat::Weekly;
        text += std::string("X-Velquist-Repeat=") + (weekly ? "weekly" : "daily") + "\n";
        if (weekly) text += "X-Velquist-Day=" + WeekdayName(schedule.weekday) + "\n";
        text += "X-Velquist-Time=" + TimeText(schedule.hour, schedule.minute) + "\n";
    }
    text += std::string("X-Velquist-Notify=") + (schedule.notify ? "yes" : "no") + "\n";
    text += "X-Velquist-DataDir=" + EscapeFact(ScheduleDataFolder(command.dataFolder)) + "\n";
    return text;
}

}  // namespace

// Makes the folder absolute and normal, falling back to the given text if absolute() fails. From
// /home/u, "data/./x/" gives "/home/u/data/x", while "/" stays "/".
std::string ScheduleDataFolder(const std::string& folder) {
    std::error_code ec;
    fs::path path = fs::absolute(folder, ec);
    if (ec) path = folder;
    std::string text = path.lexically_normal().string();
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    return text;
}

// Only absolute values count: a relative XDG_CONFIG_HOME is skipped in favour of HOME.
std::optional<std::string> UserConfigHome() {
    const char* config = std::getenv("XDG_CONFIG_HOME");
    if (config && config[0] == '/') return std::string(config);
    const char* home = std::getenv("HOME");
    if (home && home[0] == '/') return std::string(home) + "/.config";
    return std::nullopt;
}

std::optional<RankKind> ParseScheduleKind(std::string_view text) {
    if (text == "natural") return RankKind::Natural;
    if (text == "paid") return RankKind::Paid;
    return std::nullopt;
}

std::optional<TimeOfDay> ParseTimeOfDay(std::string_view text) {
    const auto colon = text.find(':');
    // Needs one or two hour digits and exactly two minute digits: "7:05" passes, while "07:5" and
    // "123:00" fail.
    if (colon == std::string_view::npos || colon < 1 || colon > 2 || text.size() != colon + 3)
        return std::nullopt;
    int values[2] = {0, 0};
    const std::string_view parts[2] = {text.substr(0, colon), text.substr(colon + 1)};
    for (int p = 0; p < 2; ++p)
        for (const char c : parts[p]) {
            if (c < '0' || c > '9') return std::nullopt;
            values[p] = values[p] * 10 + (c - '0');
        }
    // The digit check above ensures that neither value is negative, so only the upper bounds are
    // tested.
    if (values[0] > 23 || values[1] > 59) return std::nullopt;
    return TimeOfDay{values[0], values[1]};
}

// Case is ignored: "Mon" and "MONDAY" both give 1.
std::optional<int> ParseWeekday(std::string_view text) {
    const std::string lower = Lower(text);
    for (int day = 0; day < 7; ++day)
        if (lower == kDayNames[day] || lower == kLongDayNames[day]) return day;
    return std::nullopt;
}

std::string KindName(RankKind kind) { return kind == RankKind::Natural ? "natural" : "paid"; }

std::string WeekdayName(int weekday) {
    return weekday >= 0 && weekday < 7 ? kDayNames[weekday] : "";
}

std::string TimeText(int hour, int minute) {
    char text[8];
    // Applying % 100 keeps each field to at most three characters ("-99"), so the text fits the
    // 8-byte buffer; 7 and 5 give "07:05".
    std::snprintf(text, sizeof text, "%02d:%02d", hour % 100, minute % 100);
    return text;
}

// Reports only the first failed check. NextRun relies on this to reject out-of-range values.
std::optional<std::string> ScheduleProblem(const Schedule& schedule) {
    if (schedule.hour < 0 || schedule.hour > 23 || schedule.minute < 0 || schedule.minute > 59)
        return "the time must lie between 00:00 and 23:59";
    if (schedule.repeat == ScheduleRepeat::Weekly && (schedule.weekday < 0 || schedule.weekday > 6))
        return "the day of the week must be one of mon..sun";
    if (!schedule.plan.empty() && schedule.kind != RankKind::Paid)
        return "only a paid schedule can name a plan";
    if (!IsValidUtf8(schedule.plan)) return "the plan name is not valid UTF-8 text";
    if (schedule.plan.find('\0') != std::string::npos) return "the plan name holds a NUL byte";
    return std::nullopt;
}

std::optional<std::string> ScheduleCommandProblem(const ScheduleCommand& command) {
    // A text that is not UTF-8 would be written as it is, and systemd refuses to load the unit.
    if (!IsValidUtf8(command.program)) return "the program's path is not valid UTF-8 text";
    if (!IsValidUtf8(ScheduleDataFolder(command.dataFolder)))
        return "the data folder's path is not valid UTF-8 text";
    for (const auto& option : command.globalOptions)
        if (!IsValidUtf8(option)) return "a host option is not valid UTF-8 text";
    return std::nullopt;
}

// Keeps letters, digits, ':', '_' and any '.' but a leading one; everything else becomes \xHH.
// This includes '-', so "a-b" gives "a\x2db".
std::string EscapeUnitNamePart(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                           (c >= '0' && c <= '9') || c == ':' || c == '_' || (c == '.' && i > 0);
        if (plain)
            out += static_cast<char>(c);
        else
            out += "\\x" + Hex2(c);
    }
    return out;
}

// With no plan, the name is just the prefix plus the kind, as in "velquist-query-natural".
std::string ScheduleUnitName(RankKind kind, const std::string& plan) {
    std::string name = std::string(kUnitPrefix) + KindName(kind);
    if (plan.empty()) return name;
    name += "-";
    const std::string escaped = EscapeUnitNamePart(plan);
    if (name.size() + escaped.size() + kLongestSuffix <= kUnitNameMax) return name + escaped;
    // An escaped text never holds "-", so the hash after one cannot be mistaken for a plan.
    const std::size_t room = kUnitNameMax - kLongestSuffix - name.size() - 1 - kHashChars;
    std::size_t cut = 0;
    while (cut < escaped.size()) {
        // A backslash starts a four-character \xHH group, so the cut never splits an escape.
        const std::size_t step = escaped[cut] == '\\' ? 4 : 1;
        if (cut + step > room) break;
        cut += step;
    }
    char hash[kHashChars + 1];
    // The hash is taken from the raw plan, so two long plans with the same kept prefix still get
    // different suffixes unless their hashes collide.
    std::snprintf(hash, sizeof hash, "%016llx", static_cast<unsigned long long>(Fnv1a(plan)));
    return name + escaped.substr(0, cut) + "-" + hash;
}

// Wraps a word in double quotes, escaping backslashes and quotes and doubling % for specifiers.
// '$' is doubled only when executable is false, so `a"b$` gives `"a\"b$$"`.
std::string QuoteExecArgument(std::string_view word, bool executable) {
    std::string out = "\"";
    for (const char ch : word) {
        const auto c = static_cast<unsigned char>(ch);
        if (ch == '\\' || ch == '"')
            out += std::string("\\") + ch;
        else if (ch == '%')
            out += "%%";
        else if (ch == '$' && !executable)
            out += "$$";
        else if (IsControl(c))
            out += "\\x" + Hex2(c);
        else
            out += ch;
    }
    return out + "\"";
}

std::string OnCalendarText(const Schedule& schedule) {
    std::string text;
    if (schedule.repeat == ScheduleRepeat::Weekly && schedule.weekday >= 0 && schedule.weekday < 7)
        text = std::string(kCalendarDays[schedule.weekday]) + " ";
    // Weekly on Monday at 7:05 gives "Mon *-*-* 07:05:00"; daily omits the day.
    return text + "*-*-* " + TimeText(schedule.hour, schedule.minute) + ":00";
}

std::string ServiceUnitText(const Schedule& schedule, const ScheduleCommand& command) {
    std::string exec;
    for (const auto& word : ExecWords(schedule, command))
        exec += exec.empty() ? QuoteExecArgument(word, true) : " " + QuoteExecArgument(word);
    // The service facts have no timing, which lives only in the timer.
    return "# Written by \"velquist schedule set\"; \"velquist schedule clear\" removes it.\n"
           "[Unit]\n"
           "Description=Velquist: " +
           UnitLineText(DescribeSchedule(schedule)) + "\n" + FactLines(schedule, command, false) +
           "\n"
           "[Service]\n"
           "Type=oneshot\n"
           "ExecStart=" +
           exec + "\n";
}

std::string TimerUnitText(const Schedule& schedule, const ScheduleCommand& command) {
    // The timer's Unit= names the service that has the same base name.
    const std::string name = ScheduleUnitName(schedule.kind, schedule.plan);
    return "# Written by \"velquist schedule set\"; \"velquist schedule clear\" removes it.\n"
           "[Unit]\n"
           "Description=Velquist: " +
           UnitLineText(DescribeSchedule(schedule)) + "\n" + FactLines(schedule, command, true) +
           "\n"
           "[Timer]\n"
           "OnCalendar=" +
           OnCalendarText(schedule) +
           "\n"
           "Persistent=true\n"
           "Unit=" +
           name +
           ".service\n"
           "\n"
           "[Install]\n"
           "WantedBy=timers.target\n";
}

// The plan goes in unescaped here; UnitLineText handles % and control characters when this text is
// written into a unit.
std::string DescribeSchedule(const Schedule& schedule) {
    std::string text = "每天";
    if (schedule.repeat == ScheduleRepeat::Weekly)
        text =
            std::string("每周") +
            (schedule.weekday >= 0 && schedule.weekday < 7 ? kChineseDays[schedule.weekday] : "");
    text += " " + TimeText(schedule.hour, schedule.minute) + " ";
    if (schedule.kind == RankKind::Natural)
        text += "查询全部自然排名关键词";
    else if (schedule.plan.empty())
        text += "查询全部推广排名关键词";
    else
        text += "查询推广计划“" + schedule.plan + "”的关键词";
    if (schedule.notify) text += "，结束后发送提醒";
    return text;
}

std::optional<std::time_t> NextRun(const Schedule& schedule, std::time_t now) {
    // Invalid hour, minute or weekday gives no run, rather than a wrong one.
    if (ScheduleProblem(schedule)) return std::nullopt;
    std::tm today{};
    if (!localtime_r(&now, &today)) return std::nullopt;
    // Two weeks cover a weekly run whose day loses its time to a DST change.
    for (int offset = 0; offset <= 15; ++offset) {
        // Noon stays clear of DST changes; mktime also rolls over the day, so January 31 plus 1
        // becomes February 1.
        std::tm noon{};
        noon.tm_year = today.tm_year;
        noon.tm_mon = today.tm_mon;
        noon.tm_mday = today.tm_mday + offset;
        noon.tm_hour = 12;
        noon.tm_isdst = -1;
        if (std::mktime(&noon) == -1) continue;  // normalises the date and sets tm_wday
        if (schedule.repeat == ScheduleRepeat::Weekly && noon.tm_wday != schedule.weekday) continue;
        // The wall-clock time as standard and as daylight time: the instants that really show
        // it on this day's clock. None in a DST gap, two when the clock turns back.
        std::optional<std::time_t> first;
        // Trying both DST flags finds each instant that shows the wanted time on this date.
        for (const int isdst : {0, 1}) {
            std::tm wanted{};
            wanted.tm_year = noon.tm_year;
            wanted.tm_mon = noon.tm_mon;
            wanted.tm_mday = noon.tm_mday;
            wanted.tm_hour = schedule.hour;
            wanted.tm_min = schedule.minute;
            wanted.tm_isdst = isdst;
            const std::time_t instant = std::mktime(&wanted);
            std::tm shown{};
            if (instant == -1 || !localtime_r(&instant, &shown)) continue;
            // mktime moves a time that falls in a gap, so any instant whose local reading differs
            // from the wanted date and time is dropped.
            if (shown.tm_year != noon.tm_year || shown.tm_mon != noon.tm_mon ||
                shown.tm_mday != noon.tm_mday || shown.tm_hour != schedule.hour ||
                shown.tm_min != schedule.minute || shown.tm_sec != 0)
                continue;
            // When the clock turns back, the earlier of the two instants is kept.
            if (!first || instant < *first) first = instant;
        }
        // A time already past today is skipped, and the loop moves on to the next matching day.
        if (first && *first > now) return first;
    }
    return std::nullopt;
}

}  // namespace velquist
