/*
 * Runs the workbook reader as its own program and turns whatever it does into a KeywordFile.
 * ReadWorkbookInChild finds the program with FindSheetReader, starts it with standard output on a
 * pipe and a near-empty environment, and reads the answer through PipeSource under one deadline
 * that also bounds the wait for the exit. ReadAnswer decodes the answer, EndProblem judges the
 * exit status, and each failure becomes a Refusal with kImportUnreadable. ApplySheetReaderLimits
 * is what the reader calls on itself.
 */
#include "records/sheet_reader_process.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "core/paths.h"
#include "core/spawn_setup.h"
#include "core/unique_fd.h"
#include "records/sheet_reader_protocol.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || \
    __has_feature(memory_sanitizer)
#define VELQUIST_SHADOW_MEMORY 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define VELQUIST_SHADOW_MEMORY 1
#endif

namespace velquist::import_detail {

namespace {

using Clock = std::chrono::steady_clock;

bool IsExecutableFile(const std::string& path) {
    struct stat info {};
    // A directory with its search bit set passes access(X_OK), so the regular-file test is what
    // keeps it out.
    return !path.empty() && stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
           access(path.c_str(), X_OK) == 0;
}

// The answer pipe, read with the deadline and no more than a sound answer's size.
class PipeSource : public AnswerSource {
  public:
    PipeSource(int fd, Clock::time_point deadline) : m_fd(fd), m_deadline(deadline) {}

    bool read(char* into, std::size_t size, std::string& problem) override {
        while (size > 0) {
            // fill() returning true with nothing in the buffer is end of file: the write end
            // closed before the answer was complete.
            if (m_pos == m_buffer.size() && !fill(problem)) return false;
            if (m_pos == m_buffer.size()) {
                problem = "it ends too early";
                // Kept apart from other failures so the caller can let the exit status explain the
                // early end, as a crashed reader's would.
                m_endedEarly = true;
                return false;
            }
            const std::size_t take = std::min(size, m_buffer.size() - m_pos);
            std::memcpy(into, m_buffer.data() + m_pos, take);
            m_pos += take;
            into += take;
            size -= take;
        }
        return true;
    }

    bool atEnd(std::string& problem) override {
        if (m_pos == m_buffer.size() && !fill(problem)) return false;
        if (m_pos == m_buffer.size()) return true;
        problem = "more follows its end";
        return false;
    }

    bool timedOut() const { return m_timedOut; }
    bool endedEarly() const { return m_endedEarly; }

  private:
    // Reads what the pipe has; an empty buffer afterwards means the end of the answer.
    bool fill(std::string& problem) {
        // Each fill drops any unread rest, so it is only called once m_pos has reached the
        // buffer's end.
        m_buffer.resize(1 << 16);
        m_pos = 0;
        for (;;) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(m_deadline - Clock::now());
            if (left.count() <= 0) {
                m_timedOut = true;
                problem = "the reader took too long";
                return false;
            }
            pollfd wanted{m_fd, POLLIN, 0};
            const int ready =
                poll(&wanted, 1, static_cast<int>(std::min<long long>(left.count(), INT_MAX)));
            if (ready < 0 && errno == EINTR) continue;
            if (ready < 0) {
                problem = fmt::format("it cannot be read: {}", std::strerror(errno));
                return false;
            }
            if (ready == 0) continue;
            // This returns 0 once every write end is closed, which needs the parent's copy gone
            // (the writeEnd.reset() after the spawn).
            const ssize_t n = ::read(m_fd, m_buffer.data(), m_buffer.size());
            if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
            if (n < 0) {
                problem = fmt::format("it cannot be read: {}", std::strerror(errno));
                return false;
            }
            m_buffer.resize(static_cast<std::size_t>(n));
            m_total += static_cast<std::size_t>(n);
            // The running total bounds how much a reader can make this process take in, whatever
            // it writes.
            if (m_total > MaxAnswerBytes()) {
                problem = "it is longer than any answer can be";
                return false;
            }
            return true;
        }
    }

    int m_fd;
    Clock::time_point m_deadline;
    std::string m_buffer;
    std::size_t m_pos = 0;
    std::size_t m_total = 0;
    bool m_timedOut = false;
    bool m_endedEarly = false;
};

// Waits for the child's end until `deadline`; false when it is still running then.
bool WaitUntil(pid_t pid, Clock::time_point deadline, int& status) {
    auto pause = std::chrono::microseconds(200);
    for (;;) {
        const pid_t done = waitpid(pid, &status, WNOHANG);
        if (done == pid) return true;
        if (done < 0 && errno != EINTR) {
            status = -1;  // not ours to see (SIGCHLD ignored): judged by its answer alone
            return true;
        }
        if (Clock::now() >= deadline) return false;
        std::this_thread::sleep_for(pause);
        // The pause doubles from 200 µs: 200, 400, 800, ..., 12800, then 20000 µs for each later
        // check, so a quick exit is seen at once and a slow one costs few wakeups.
        pause = std::min(pause * 2, std::chrono::microseconds(20000));
    }
}

void KillAndReap(pid_t pid, int& status) {
    // SIGKILL cannot be caught or ignored, so the blocking waitpid() after it returns and the
    // child leaves no zombie.
    kill(pid, SIGKILL);
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
}

// Why the child's end makes its answer void; "" for a clean exit.
std::string EndProblem(int status, const SheetReaderLimits& limits) {
    if (status == -1 || (WIFEXITED(status) && WEXITSTATUS(status) == 0)) return {};
    if (WIFEXITED(status))
        return fmt::format("the workbook reader failed with exit status {}", WEXITSTATUS(status));
    if (WIFSIGNALED(status)) {
        const int signal = WTERMSIG(status);
        // SIGXCPU is what the soft processor-time limit set by ApplySheetReaderLimits sends.
        if (signal == SIGXCPU)
            return fmt::format(
                "the workbook reader was killed by signal {} (more than {} s of processor time)",
                signal, limits.cpuSeconds);
        return fmt::format("the workbook reader was killed by signal {}", signal);
    }
    return "the workbook reader ended abnormally";
}

std::string TooLong(const SheetReaderLimits& limits) {
    return fmt::format("the workbook reader took longer than {:g} s and was stopped",
                       std::chrono::duration<double>(limits.deadline).count());
}

KeywordFile Refusal(std::string reason) {
    KeywordFile file;
    file.message = kImportUnreadable;
    file.reason = std::move(reason);
    return file;
}

}  // namespace

std::string FindSheetReader() {
    // A set variable is returned as it stands; only the program beside this one and the build-tree
    // one must be executable files.
    if (const char* given = std::getenv(kSheetReaderVariable); given && *given) return given;
    if (RunningProgramPath()) {
        const std::string beside = ProgramFolder() + "/" + kSheetReaderName;
        if (IsExecutableFile(beside)) return beside;
    }
#ifdef VELQUIST_SHEET_READER_BUILD_PATH
    if (IsExecutableFile(VELQUIST_SHEET_READER_BUILD_PATH)) return VELQUIST_SHEET_READER_BUILD_PATH;
#endif
    return {};
}

void ApplySheetReaderLimits(std::uint64_t memoryBytes, unsigned cpuSeconds) {
    const rlimit noCore{0, 0};
    // A zero core limit keeps a crashing reader from writing a core file.
    setrlimit(RLIMIT_CORE, &noCore);
    // SIGXCPU at the soft limit; the hard one kills a reader that ignores it.
    const rlimit cpu{cpuSeconds, cpuSeconds + 5};
    setrlimit(RLIMIT_CPU, &cpu);
#ifndef VELQUIST_SHADOW_MEMORY
    const rlimit memory{memoryBytes, memoryBytes};
    // Soft and hard limits are equal, so an allocation past memoryBytes fails inside the reader.
    setrlimit(RLIMIT_AS, &memory);
#else
    (void)memoryBytes;
#endif
}

KeywordFile ReadWorkbookInChild(const std::string& path, RankKind kind,
                                const SheetReaderLimits& limits) {
    const std::string reader = FindSheetReader();
    if (reader.empty())
        return Refusal(fmt::format("the workbook reader {} cannot be found", kSheetReaderName));

    int ends[2];
    // O_CLOEXEC keeps both ends out of other programs this process starts; the dup2 in the spawn
    // gives the reader a descriptor 1 without that flag, which works only because the end is never
    // already 1.
    if (pipe2(ends, O_CLOEXEC) != 0)
        return Refusal(
            fmt::format("the workbook reader cannot be started: {}", std::strerror(errno)));
    // A program started without its standard descriptors gets them back from pipe2(); the pipe
    // is moved above them so that setting up the reader's 0, 1 and 2 cannot close it.
    for (int& end : ends) {
        if (end > 2) continue;
        // Should F_DUPFD_CLOEXEC fail, the end becomes -1 and the check after AdoptFd refuses the
        // start.
        const int moved = fcntl(end, F_DUPFD_CLOEXEC, 3);
        ::close(end);
        end = moved;
    }
    UniqueFd readEnd = AdoptFd(ends[0]);
    UniqueFd writeEnd = AdoptFd(ends[1]);
    if (!readEnd || !writeEnd)
        return Refusal(
            fmt::format("the workbook reader cannot be started: {}", std::strerror(errno)));

    // The reader gets the list kind, its memory and processor limits, and the workbook path as
    // arguments, in this order.
    std::vector<std::string> args = {reader, kind == RankKind::Paid ? "paid" : "natural",
                                     std::to_string(limits.memoryBytes),
                                     std::to_string(limits.cpuSeconds), path};
    // Only the sanitizers' settings pass: the reader needs no locale, home or search path.
    std::vector<std::string> environment;
    for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS"})
        if (const char* value = std::getenv(name))
            environment.push_back(std::string(name) + "=" + value);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& e : environment) envp.push_back(e.data());
    envp.push_back(nullptr);

    SpawnSetup setup;
    // Standard input and error go to /dev/null, and standard output to the pipe's write end.
    posix_spawn_file_actions_addopen(&setup.actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&setup.actions, writeEnd.get().fd, 1);
    posix_spawn_file_actions_addopen(&setup.actions, 2, "/dev/null", O_WRONLY, 0);
    // Whatever else the program has open (databases, sockets, the window's) stays here.
    posix_spawn_file_actions_addclosefrom_np(&setup.actions, 3);
    sigset_t none;
    sigemptyset(&none);
    sigset_t all;
    sigfillset(&all);
    // An empty mask and default actions for every signal keep signals this process blocks or
    // ignores from carrying over through exec, so a SIGXCPU ignored here still ends the reader.
    posix_spawnattr_setsigmask(&setup.attributes, &none);
    posix_spawnattr_setsigdefault(&setup.attributes, &all);
    posix_spawnattr_setflags(&setup.attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, reader.c_str(), &setup.actions, &setup.attributes,
                                    argv.data(), envp.data());
    // Closing the parent's write end at once lets the pipe reach end of file when the reader
    // exits, instead of reads waiting out the deadline.
    writeEnd.reset();
    if (spawned != 0)
        return Refusal(fmt::format("the workbook reader {} cannot be started: {}", reader,
                                   std::strerror(spawned)));

    // The parent only reads from the pipe, so a reader that dies cannot raise SIGPIPE here.
    const Clock::time_point deadline = Clock::now() + limits.deadline;
    PipeSource source(readEnd.get().fd, deadline);
    KeywordFile file;
    std::string problem;
    const bool answered = ReadAnswer(source, kind, file, problem);
    int status = 0;
    // On a timeout the reader may still be running, so it is killed before anything else is
    // judged.
    if (source.timedOut()) {
        KillAndReap(pid, status);
        return Refusal(TooLong(limits));
    }
    // A reader that crashed ends its answer early; one that keeps writing nonsense is stopped.
    if (!answered && !source.endedEarly()) {
        // The read end is closed first, so a reader still writing meets a closed pipe; it is then
        // killed and reaped.
        readEnd.reset();
        KillAndReap(pid, status);
        return Refusal(fmt::format("the workbook reader's answer is not understood: {}", problem));
    }
    readEnd.reset();
    // A reader that answered but does not exit by the same deadline is killed and refused like a
    // slow one.
    if (!WaitUntil(pid, deadline, status)) {
        KillAndReap(pid, status);
        return Refusal(TooLong(limits));
    }
    // The exit status is judged before the answer, so a reader killed mid-answer, say by SIGXCPU,
    // is reported by its signal rather than as an answer ending too early.
    if (std::string ended = EndProblem(status, limits); !ended.empty()) return Refusal(ended);
    // Reached with an exit status of 0, or one that could not be seen, but no sound answer.
    if (!answered)
        return Refusal(fmt::format("the workbook reader's answer is not understood: {}", problem));
    return file;
}

}  // namespace velquist::import_detail
