/*
 * Runs one external program, in practice systemctl, without a shell, collecting its stderr up to a
 * cap, and reports in a SystemctlCall whether it started, whether it exited, and with which code.
 * RunSystemctl spawns the child into its own process group with stderr on a pipe, then reads that
 * pipe until it closes and afterwards reaps the child, both against one shared deadline. If time
 * runs out, the whole group is killed and reaped, so no zombie or stray descendant is left behind.
 * problem() turns the result into one line, preferring the program's own stderr text.
 */
#include "unattended/schedule_systemctl.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <thread>

#include "core/spawn_setup.h"
#include "core/unique_fd.h"

extern char** environ;

namespace velquist {

namespace {

using Clock = std::chrono::steady_clock;

// Caps the kept stderr; output past 16 KiB is still read, so the child never blocks on a full
// pipe, but it is dropped.
constexpr std::size_t kErrorTextLimit = 16 * 1024;

// Converts the time left into a poll timeout; a passed deadline gives 0, and very distant ones are
// held to INT_MAX instead of overflowing int.
int MillisecondsLeft(Clock::time_point deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return static_cast<int>(std::clamp<long long>(left, 0, INT_MAX));
}

// Reads the child's stderr until it closes or the deadline passes; false at the deadline.
bool ReadUntilEnd(int fd, Clock::time_point deadline, std::string& text) {
    char buffer[4096];
    for (;;) {
        const int left = MillisecondsLeft(deadline);
        // Checked before each poll, so a child that writes steadily cannot keep the loop running
        // past the deadline.
        if (left == 0) return false;
        pollfd wanted{fd, POLLIN, 0};
        const int ready = ::poll(&wanted, 1, left);
        if (ready < 0 && errno == EINTR) continue;
        if (ready == 0) return false;
        // A poll failure other than EINTR is treated like end of output, so the caller moves on to
        // waiting for the child.
        if (ready < 0) return true;
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        // 0 is end of file, which only comes once every holder of the write end, including
        // descendants, has closed it.
        if (n <= 0) return true;
        // room reaches 0 once the cap is met, so later reads append nothing.
        const std::size_t room = kErrorTextLimit - std::min(kErrorTextLimit, text.size());
        text.append(buffer, std::min(room, static_cast<std::size_t>(n)));
    }
}

enum class WaitEnd { Ended, TimedOut, Lost };

// Waits for the child until the deadline. Lost: its status cannot be had (reaped elsewhere), so
// nothing may be read into how it ended.
WaitEnd WaitUntil(pid_t pid, Clock::time_point deadline, int& status) {
    for (;;) {
        // WNOHANG lets the loop check the deadline itself, polling every 10 ms instead of
        // blocking.
        const pid_t done = ::waitpid(pid, &status, WNOHANG);
        if (done == pid) return WaitEnd::Ended;
        if (done < 0 && errno != EINTR) return WaitEnd::Lost;
        if (Clock::now() >= deadline) return WaitEnd::TimedOut;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

}  // namespace

std::string SystemctlCall::problem() const {
    std::string text = errorText;
    // Multi-line stderr such as "Failed\nsee log\n" becomes "Failed see log", and the trailing
    // space is then trimmed.
    std::replace(text.begin(), text.end(), '\n', ' ');
    while (!text.empty() && text.back() == ' ') text.pop_back();
    if (!text.empty()) return text;
    // With no text, the first missing stage is named; a child killed by a signal has exitCode -1
    // and reports "it did not finish".
    if (!started) return "it could not be started";
    if (!finished) return "it did not finish";
    return "it ended with exit code " + std::to_string(exitCode);
}

SystemctlCall RunSystemctl(const std::string& program, const std::vector<std::string>& args,
                           std::chrono::milliseconds timeout) {
    SystemctlCall call;
    int ends[2] = {-1, -1};
    // O_CLOEXEC keeps both ends out of the child; the dup2 onto fd 2 gives it its own stderr copy.
    if (::pipe2(ends, O_CLOEXEC) != 0) {
        call.errorText = std::string("no pipe for systemctl: ") + std::strerror(errno);
        return call;
    }
    UniqueFd readEnd = AdoptFd(ends[0]);
    UniqueFd writeEnd = AdoptFd(ends[1]);

    std::vector<std::string> words = {program};
    words.insert(words.end(), args.begin(), args.end());
    // The pointers point into words, which must live until posix_spawnp returns.
    std::vector<char*> argv;
    for (auto& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);

    SpawnSetup setup;
    posix_spawn_file_actions_addopen(&setup.actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&setup.actions, 1, "/dev/null", O_WRONLY, 0);
    // stdin and stdout go to /dev/null, and only stderr reaches the pipe.
    posix_spawn_file_actions_adddup2(&setup.actions, writeEnd.get().fd, 2);
    // Closes every other inherited descriptor in the child, so it holds nothing of the caller's
    // beyond fds 0 to 2.
    posix_spawn_file_actions_addclosefrom_np(&setup.actions, 3);
    sigset_t none;
    // An empty mask and default handling for all signals keep the caller's blocked or ignored
    // signals from carrying over to the child.
    sigemptyset(&none);
    sigset_t all;
    sigfillset(&all);
    posix_spawnattr_setsigmask(&setup.attributes, &none);
    posix_spawnattr_setsigdefault(&setup.attributes, &all);
    // A group of its own, so a kill at the time limit also reaches what it started.
    posix_spawnattr_setpgroup(&setup.attributes, 0);
    posix_spawnattr_setflags(
        &setup.attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);

    pid_t pid = 0;
    const int spawned = ::posix_spawnp(&pid, program.c_str(), &setup.actions, &setup.attributes,
                                       argv.data(), environ);
    // The parent's write end must close here, or the read below would never see end of file.
    writeEnd.reset();
    if (spawned != 0) {
        call.errorText = program + ": " + std::strerror(spawned);
        return call;
    }
    call.started = true;

    // One deadline covers both reading and reaping, so the total wait stays within timeout.
    const Clock::time_point deadline = Clock::now() + timeout;
    int status = 0;
    const WaitEnd end = ReadUntilEnd(readEnd.get().fd, deadline, call.errorText)
                            ? WaitUntil(pid, deadline, status)
                            : WaitEnd::TimedOut;
    if (end == WaitEnd::Lost) {
        call.errorText = program + ": its exit status was lost";
        return call;
    }
    if (end == WaitEnd::TimedOut) {
        ::kill(-pid, SIGKILL);
        ::waitpid(pid, &status, 0);
        call.errorText = program + " did not finish within " +
                         std::to_string(std::chrono::ceil<std::chrono::seconds>(timeout).count()) +
                         " s";
        return call;
    }
    call.finished = WIFEXITED(status);
    // A child ended by a signal leaves finished false and exitCode -1.
    call.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return call;
}

}  // namespace velquist
