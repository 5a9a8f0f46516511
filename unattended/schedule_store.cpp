/*
 * Keeps the user's systemd schedules in the unit folder. WriteSchedule checks the request, refuses
 * unit files it did not write or that belong to another schedule, writes the service and timer to
 * temporary files and renames them into place, then has the user manager reload and enable the
 * timer. ListSchedules rebuilds each schedule from the X-Velquist- keys in a timer's [Unit]
 * section, and ClearSchedule disables the timer, removes the enable link and both files, then
 * reloads. A file counts as ours only when it holds the marker key. When the manager cannot be
 * reached or a systemctl call fails, the remaining commands come back as shell lines for the user.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "core/file_replace.h"
#include "core/text.h"
#include "unattended/schedule_systemctl.h"
#include "unattended/schedule_unit_facts.h"
#include "unattended/schedule_units.h"

// The unit folder and the user manager: schedules written, read back and cleared.

namespace velquist {

namespace fs = std::filesystem;
using schedule_detail::IsControl;
using schedule_detail::kMarkerKey;
using schedule_detail::kUnitPrefix;

namespace {

// Our units are a few hundred bytes; a bigger file in the folder is not one of them.
constexpr std::uintmax_t kUnitFileLimit = 64 * 1024;
// The probe waits at most ten seconds, or less when units.timeout is shorter (std::min).
constexpr auto kProbeTimeout = std::chrono::milliseconds(10000);

// -1 marks a character that is not a hex digit.
int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Only \xHH escapes are understood: "a\x2fb" gives "a/b", while a backslash followed by anything
// else, or an escape cut short at the end such as "ab\x2", gives nullopt.
std::optional<std::string> UnescapeFact(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\\') {
            out += text[i];
            continue;
        }
        if (i + 3 >= text.size() || text[i + 1] != 'x') return std::nullopt;
        const int high = HexValue(text[i + 2]);
        const int low = HexValue(text[i + 3]);
        if (high < 0 || low < 0) return std::nullopt;
        out += static_cast<char>(high * 16 + low);
        i += 3;
    }
    return out;
}

// For a line the user copies into a shell.
std::string ShellWord(const std::string& word) {
    // A word made only of these characters means nothing special to a shell; an empty word is not
    // plain and comes out as ''.
    const bool plain = !word.empty() && std::all_of(word.begin(), word.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               std::strchr("_.:@%+=,/-", c) != nullptr;
    });
    if (plain) return word;
    // Each ' becomes '\'' (close, escaped quote, reopen), so it's turns into 'it'\''s'.
    return "'" + ReplaceAll(word, "'", "'\\''") + "'";
}

// systemd starts no program whose path holds quotes, backslashes or control characters.
std::optional<std::string> ExecutableProblem(const std::string& program) {
    // The cast keeps UTF-8 bytes above 0x7F from being read as negative.
    const bool unsafe = std::any_of(program.begin(), program.end(), [](char c) {
        return IsControl(static_cast<unsigned char>(c)) || c == '"' || c == '\'' || c == '\\';
    });
    if (!unsafe) return std::nullopt;
    return "systemd cannot start a program whose path holds quotes, backslashes or control "
           "characters: " +
           program;
}

std::optional<std::string> ReadSmallFile(const std::string& path) {
    std::error_code ec;
    // symlink_status does not follow links, so a symlink is never read; the size is checked before
    // reading so a large file is refused unread.
    if (!fs::is_regular_file(fs::symlink_status(path, ec))) return std::nullopt;
    const auto size = fs::file_size(path, ec);
    if (ec || size > kUnitFileLimit) return std::nullopt;
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The X-Velquist- keys of the [Unit] section.
std::map<std::string, std::string> ReadFacts(const std::string& text) {
    std::map<std::string, std::string> facts;
    std::istringstream in(text);
    std::string section;
    // Blank, # and ; lines are skipped and the current section is remembered; keys outside [Unit]
    // are ignored, values are trimmed, and a repeated key keeps its last value.
    for (std::string line; std::getline(in, line);) {
        line = TrimWhitespace(line);
        if (line.empty() || line[0] == '#' || line[0] == ';') continue;
        if (line.front() == '[') {
            section = line;
            continue;
        }
        const auto equals = line.find('=');
        if (section != "[Unit]" || equals == std::string::npos) continue;
        const std::string key = TrimWhitespace(line.substr(0, equals));
        if (key.rfind("X-Velquist-", 0) == 0) facts[key] = TrimWhitespace(line.substr(equals + 1));
    }
    return facts;
}

struct ReadBack {
    Schedule schedule;
    std::string dataFolder;
};

// Rebuilds a schedule from the facts: the marker gives the kind, Plan and DataDir are optional but
// must unescape, Repeat must be daily or weekly (weekly also needs Day), Time and Notify are
// required, and the result must pass ScheduleProblem; any miss gives nullopt.
std::optional<ReadBack> ScheduleFromFacts(const std::map<std::string, std::string>& facts) {
    auto fact = [&](const char* key) -> std::optional<std::string> {
        const auto it = facts.find(key);
        if (it == facts.end()) return std::nullopt;
        return it->second;
    };
    ReadBack back;
    const auto kind = fact(kMarkerKey);
    const auto parsedKind = kind ? ParseScheduleKind(*kind) : std::nullopt;
    if (!parsedKind) return std::nullopt;
    back.schedule.kind = *parsedKind;
    if (const auto plan = fact("X-Velquist-Plan")) {
        const auto text = UnescapeFact(*plan);
        if (!text) return std::nullopt;
        back.schedule.plan = *text;
    }
    const auto repeat = fact("X-Velquist-Repeat");
    // A missing Repeat compares unequal to both words and is rejected by the final else.
    if (repeat == "daily") {
        back.schedule.repeat = ScheduleRepeat::Daily;
    } else if (repeat == "weekly") {
        back.schedule.repeat = ScheduleRepeat::Weekly;
        const auto day = fact("X-Velquist-Day");
        const auto weekday = day ? ParseWeekday(*day) : std::nullopt;
        if (!weekday) return std::nullopt;
        back.schedule.weekday = *weekday;
    } else {
        return std::nullopt;
    }
    const auto time = fact("X-Velquist-Time");
    const auto parsedTime = time ? ParseTimeOfDay(*time) : std::nullopt;
    if (!parsedTime) return std::nullopt;
    back.schedule.hour = parsedTime->hour;
    back.schedule.minute = parsedTime->minute;
    const auto notify = fact("X-Velquist-Notify");
    // Only the exact words "yes" and "no" are accepted; a missing Notify is unequal to both and is
    // refused.
    if (notify != "yes" && notify != "no") return std::nullopt;
    back.schedule.notify = notify == "yes";
    if (const auto dataDir = fact("X-Velquist-DataDir")) {
        const auto text = UnescapeFact(*dataDir);
        if (!text) return std::nullopt;
        back.dataFolder = *text;
    }
    if (ScheduleProblem(back.schedule)) return std::nullopt;
    return back;
}

enum class Presence { Absent, Ours, Foreign };

// A unit path holds nothing, one of our units, or something we must leave alone.
Presence UnitPresence(const std::string& path) {
    std::error_code ec;
    const auto status = fs::symlink_status(path, ec);
    // An error from the status call is also taken as Absent; a dangling symlink exists, cannot be
    // read, and so counts as Foreign.
    if (ec || status.type() == fs::file_type::not_found) return Presence::Absent;
    const auto text = ReadSmallFile(path);
    if (!text) return Presence::Foreign;
    return ReadFacts(*text).count(kMarkerKey) ? Presence::Ours : Presence::Foreign;
}

// A whole file under a hidden temporary name beside `target`, with a suffix systemd does not
// load; its path, or "" (and nothing left behind) when it cannot be written.
std::string WriteTemporary(const std::string& target, const std::string& content,
                           std::string& error) {
    // The process id and a shared atomic counter keep names apart across processes and threads;
    // O_EXCL turns a clash with a leftover file into a retry with the next number, up to 100
    // times.
    static std::atomic<unsigned> counter{0};
    const fs::path path(target);
    for (int attempt = 0; attempt < 100; ++attempt) {
        // Not made from the unit's name, which may already be as long as a name can be.
        const std::string temp =
            (path.parent_path() / (".velquist-unit-" + std::to_string(::getpid()) + "-" +
                                   std::to_string(counter++) + ".tmp"))
                .string();
        const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (fd < 0 && errno == EEXIST) continue;
        if (fd < 0) {
            error = "cannot write " + target + ": " + std::strerror(errno);
            return {};
        }
        // errno is saved before close() can change it, so the message names the write or fsync
        // error; on any failure the temporary is unlinked.
        bool ok = WriteWhole(fd, content) && ::fsync(fd) == 0;
        const int writeErrno = errno;
        ok = ::close(fd) == 0 && ok;
        if (ok) return temp;
        error = "cannot write " + target + ": " + std::strerror(writeErrno);
        ::unlink(temp.c_str());
        return {};
    }
    error = "cannot write " + target + ": no free temporary name";
    return {};
}

// Flushes the folder so the renames reach the disk; a folder that cannot be opened is skipped
// silently.
void SyncFolder(const std::string& folder) {
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    (void)::fsync(fd);
    ::close(fd);
}

// Each argument is shell-quoted so the line can be pasted into a shell as it is.
std::string SystemctlLine(const std::vector<std::string>& args) {
    std::string line = "systemctl";
    for (const auto& arg : args) line += " " + ShellWord(arg);
    return line;
}

// Asks the manager whether it is there at all; a missing systemctl or user bus is no manager.
bool ManagerReachable(const UserUnits& units) {
    if (units.systemctl.empty()) return false;
    return RunSystemctl(units.systemctl, {"--user", "show-environment"},
                        std::min(units.timeout, kProbeTimeout))
        .succeeded();
}

// Runs the calls in turn until one fails; on a failure, the manual lines are that call's and
// the ones after it.
void RunCalls(const UserUnits& units, const std::vector<std::vector<std::string>>& calls,
              ManagerOutcome& outcome) {
    // With calls [daemon-reload, enable]: a failed reload lists both lines, a failed enable lists
    // only the enable line; applied is set only when every call succeeded.
    for (std::size_t i = 0; i < calls.size(); ++i) {
        const SystemctlCall call = RunSystemctl(units.systemctl, calls[i], units.timeout);
        if (call.succeeded()) continue;
        outcome.problem = SystemctlLine(calls[i]) + " failed: " + call.problem();
        for (std::size_t j = i; j < calls.size(); ++j)
            outcome.manualCommands.push_back(SystemctlLine(calls[j]));
        return;
    }
    outcome.applied = true;
}

std::string KindWords(RankKind kind, const std::string& plan) {
    if (kind == RankKind::Natural) return "natural schedule";
    if (plan.empty()) return "paid schedule";
    return "paid schedule of plan \"" + plan + "\"";
}

}  // namespace

WriteScheduleResult WriteSchedule(const UserUnits& units, const Schedule& schedule,
                                  const ScheduleCommand& command) {
    WriteScheduleResult result;
    if (const auto problem = ScheduleProblem(schedule)) {
        result.error = *problem;
        return result;
    }
    // The unit runs the program by this path, so only an absolute path is accepted.
    if (command.program.empty() || command.program[0] != '/') {
        result.error = "the program path must be absolute";
        return result;
    }
    if (const auto problem = ExecutableProblem(command.program)) {
        result.error = *problem;
        return result;
    }
    if (command.dataFolder.empty()) {
        result.error = "the schedule needs a data folder";
        return result;
    }
    if (const auto problem = ScheduleCommandProblem(command)) {
        result.error = *problem;
        return result;
    }
    result.unitName = ScheduleUnitName(schedule.kind, schedule.plan);
    const std::string folder = units.folder();
    const std::string servicePath = folder + "/" + result.unitName + ".service";
    const std::string timerPath = folder + "/" + result.unitName + ".timer";

    // Both paths are checked before anything is written, so a foreign file stops the write with
    // neither unit touched.
    for (const auto& path : {servicePath, timerPath})
        if (UnitPresence(path) == Presence::Foreign) {
            result.error = path + " was not written by velquist; it is left alone";
            return result;
        }
    // Names of long plans end in a hash: two plans sharing one must not overwrite each other.
    if (const auto text = ReadSmallFile(timerPath)) {
        const auto earlier = ScheduleFromFacts(ReadFacts(*text));
        if (earlier &&
            (earlier->schedule.kind != schedule.kind || earlier->schedule.plan != schedule.plan)) {
            result.error = timerPath + " belongs to the " +
                           KindWords(earlier->schedule.kind, earlier->schedule.plan);
            return result;
        }
        // Set whenever the timer could be read; since a foreign file was refused above, it is one
        // of ours even when its facts do not parse.
        result.replaced = true;
    }

    std::error_code ec;
    // Errors from create_directories are ignored; the directory test below decides.
    fs::create_directories(folder, ec);
    if (!fs::is_directory(folder, ec)) {
        result.error = "cannot make the unit folder " + folder;
        return result;
    }
    // Both files are written whole before either is put in place.
    const std::string serviceTemp =
        WriteTemporary(servicePath, ServiceUnitText(schedule, command), result.error);
    if (serviceTemp.empty()) return result;
    const std::string timerTemp =
        WriteTemporary(timerPath, TimerUnitText(schedule, command), result.error);
    if (timerTemp.empty()) {
        ::unlink(serviceTemp.c_str());
        return result;
    }
    // The service is put in place first, so the timer never lands beside a missing service of its
    // name.
    if (::rename(serviceTemp.c_str(), servicePath.c_str()) != 0) {
        result.error = "cannot write " + servicePath + ": " + std::strerror(errno);
        ::unlink(serviceTemp.c_str());
        ::unlink(timerTemp.c_str());
        return result;
    }
    if (::rename(timerTemp.c_str(), timerPath.c_str()) != 0) {
        result.error = "cannot write " + timerPath + ": " + std::strerror(errno);
        ::unlink(timerTemp.c_str());
        // A service without its timer never runs; a new one is not kept.
        if (!result.replaced) ::unlink(servicePath.c_str());
        return result;
    }
    // The sync comes only after both renames have succeeded.
    SyncFolder(folder);
    result.written = true;

    // daemon-reload comes first so the manager sees the new files before the timer is enabled.
    const std::vector<std::vector<std::string>> calls = {
        {"--user", "daemon-reload"}, {"--user", "enable", "--now", result.unitName + ".timer"}};
    // The files stay written even when no manager answers; both commands are then handed back for
    // the user to run.
    result.manager.reachable = ManagerReachable(units);
    if (!result.manager.reachable) {
        for (const auto& call : calls) result.manager.manualCommands.push_back(SystemctlLine(call));
        return result;
    }
    RunCalls(units, calls, result.manager);
    return result;
}

// A missing unit folder means no schedules and ok; only an error while checking for it makes the
// list fail.
ScheduleList ListSchedules(const UserUnits& units) {
    ScheduleList list;
    const std::string folder = units.folder();
    std::error_code ec;
    if (!fs::exists(folder, ec)) {
        list.ok = !ec;
        if (ec) list.error = "cannot read the unit folder " + folder + ": " + ec.message();
        return list;
    }
    fs::directory_iterator it(folder, ec);
    if (ec) {
        list.error = "cannot read the unit folder " + folder + ": " + ec.message();
        return list;
    }
    for (const auto& entry : it) {
        const std::string file = entry.path().filename().string();
        const std::string suffix = ".timer";
        // Only files that start with the unit prefix and end in ".timer" with a non-empty name
        // before the suffix are considered.
        if (file.rfind(kUnitPrefix, 0) != 0 || file.size() <= suffix.size() ||
            file.compare(file.size() - suffix.size(), suffix.size(), suffix) != 0)
            continue;
        const auto text = ReadSmallFile(entry.path().string());
        // Unreadable files and timers whose facts do not parse are skipped without an error.
        if (!text) continue;
        auto back = ScheduleFromFacts(ReadFacts(*text));
        if (!back) continue;
        const std::string name = file.substr(0, file.size() - suffix.size());
        // A copy under another name is not the schedule "clear" would remove.
        if (name != ScheduleUnitName(back->schedule.kind, back->schedule.plan)) continue;
        list.schedules.push_back({std::move(back->schedule), name, std::move(back->dataFolder)});
    }
    // Sorted by kind (the enum's order), then by plan name.
    std::sort(list.schedules.begin(), list.schedules.end(),
              [](const ListedSchedule& a, const ListedSchedule& b) {
                  if (a.schedule.kind != b.schedule.kind) return a.schedule.kind < b.schedule.kind;
                  return a.schedule.plan < b.schedule.plan;
              });
    list.ok = true;
    return list;
}

ClearScheduleResult ClearSchedule(const UserUnits& units, RankKind kind, const std::string& plan) {
    ClearScheduleResult result;
    Schedule identity;
    identity.kind = kind;
    identity.plan = plan;
    // Checks a Schedule with only kind and plan set, so a plan this program would never have
    // stored is refused before any path is made from it.
    if (const auto problem = ScheduleProblem(identity)) {
        result.error = *problem;
        return result;
    }
    result.unitName = ScheduleUnitName(kind, plan);
    const std::string folder = units.folder();
    const std::string servicePath = folder + "/" + result.unitName + ".service";
    const std::string timerPath = folder + "/" + result.unitName + ".timer";
    const Presence service = UnitPresence(servicePath);
    const Presence timer = UnitPresence(timerPath);
    // Neither unit present gives NotFound with a message naming the schedule.
    if (service == Presence::Absent && timer == Presence::Absent) {
        result.status = ClearStatus::NotFound;
        result.error = "there is no " + KindWords(kind, plan);
        return result;
    }
    // Either file being foreign stops the clear before anything is disabled or removed.
    for (const auto& [path, presence] : {std::pair{servicePath, service}, {timerPath, timer}})
        if (presence == Presence::Foreign) {
            result.error = path + " was not written by velquist; it is left alone";
            return result;
        }
    // The same guard as in WriteSchedule: a hashed unit name shared by another plan is not that
    // plan's to clear.
    if (timer == Presence::Ours) {
        if (const auto text = ReadSmallFile(timerPath)) {
            const auto earlier = ScheduleFromFacts(ReadFacts(*text));
            if (earlier && (earlier->schedule.kind != kind || earlier->schedule.plan != plan)) {
                result.error = timerPath + " belongs to the " +
                               KindWords(earlier->schedule.kind, earlier->schedule.plan);
                return result;
            }
        }
    }

    const std::string timerUnit = result.unitName + ".timer";
    result.manager.reachable = ManagerReachable(units);
    if (result.manager.reachable) {
        const std::vector<std::string> disable = {"--user", "disable", "--now", timerUnit};
        const SystemctlCall call = RunSystemctl(units.systemctl, disable, units.timeout);
        // A failed disable keeps both files and the link, and the error is also stored as the
        // manager's problem.
        if (!call.succeeded()) {
            result.error = SystemctlLine(disable) + " failed: " + call.problem() +
                           "; the schedule's units were kept";
            result.manager.problem = result.error;
            return result;
        }
    }
    // The link "enable" made; without a manager to ask, it is removed here with the units.
    const std::string wanted = folder + "/timers.target.wants/" + timerUnit;
    std::error_code ec;
    // Only a symlink is removed, and its errors are ignored; the remove calls below clear ec on
    // success, and a missing file is not an error, so a pair with only one file present still
    // clears.
    if (fs::is_symlink(fs::symlink_status(wanted, ec))) fs::remove(wanted, ec);
    // The timer goes first, so if a removal fails, what is left is at worst a service without a
    // timer, which never runs.
    for (const auto& path : {timerPath, servicePath}) {
        fs::remove(path, ec);
        if (ec) {
            result.error = "cannot remove " + path + ": " + ec.message();
            return result;
        }
    }
    SyncFolder(folder);
    result.status = ClearStatus::Cleared;
    // A reachable manager reloads now and sets applied on success; otherwise the stop and reload
    // lines are handed back.
    if (result.manager.reachable) {
        RunCalls(units, {{"--user", "daemon-reload"}}, result.manager);
    } else {
        // A manager this shell cannot reach (another session) may still hold the timer.
        result.manager.manualCommands = {SystemctlLine({"--user", "stop", timerUnit}),
                                         SystemctlLine({"--user", "daemon-reload"})};
    }
    return result;
}

}  // namespace velquist
