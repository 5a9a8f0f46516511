#include "core/crash_report.h"

#include <execinfo.h>
#include <signal.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstddef>

namespace velquist {

namespace {

constexpr int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};
constexpr int kMaxFrames = 64;

std::atomic<const char*> g_programName{"velquist"};

// Only async-signal-safe calls from here on: write(2), strlen, backtrace_symbols_fd (which
// does not allocate) and backtrace itself, whose first call was made at install time so that
// it does not load libgcc inside the handler.
void WriteText(const char* text) {
    std::size_t left = strlen(text);
    while (left > 0) {
        const ssize_t written = ::write(STDERR_FILENO, text, left);
        if (written <= 0) return;
        text += written;
        left -= static_cast<std::size_t>(written);
    }
}

void WriteNumber(int value) {
    char digits[16];
    int at = sizeof digits - 1;
    digits[at] = '\0';
    unsigned magnitude = value < 0 ? 0u - static_cast<unsigned>(value) : static_cast<unsigned>(value);
    do {
        digits[--at] = static_cast<char>('0' + magnitude % 10);
        magnitude /= 10;
    } while (magnitude > 0 && at > 1);
    if (value < 0) digits[--at] = '-';
    WriteText(digits + at);
}

const char* SignalName(int signal) {
    switch (signal) {
        case SIGSEGV: return "SIGSEGV";
        case SIGBUS: return "SIGBUS";
        case SIGILL: return "SIGILL";
        case SIGFPE: return "SIGFPE";
        case SIGABRT: return "SIGABRT";
        default: return "signal";
    }
}

void ReportFatalSignal(int signal, siginfo_t* info, void*) {
    const int savedErrno = errno;
    WriteText(g_programName.load(std::memory_order_relaxed));
    WriteText(": 程序异常终止（");
    WriteText(SignalName(signal));
    WriteText(" ");
    WriteNumber(signal);
    if (info && info->si_code <= 0) {
        // Sent, not raised by a fault: say by whom (abort() in this process names itself).
        WriteText("，由进程 ");
        WriteNumber(static_cast<int>(info->si_pid));
        WriteText(" 发出，本进程 ");
        WriteNumber(static_cast<int>(::getpid()));
    }
    WriteText("）\n");
    void* frames[kMaxFrames];
    const int count = backtrace(frames, kMaxFrames);
    backtrace_symbols_fd(frames, count, STDERR_FILENO);
    errno = savedErrno;
    // SA_RESETHAND put the default action back: raising again ends the program by the signal.
    raise(signal);
}

// A stack of its own for the report on the main thread, so that running out of stack there can
// still be told; other threads report on their own stacks.
alignas(16) char g_alternateStack[64 * 1024];

}  // namespace

void InstallCrashReport(const char* programName) noexcept {
    g_programName.store(programName, std::memory_order_relaxed);
    void* warmUp[1];
    backtrace(warmUp, 1);
    stack_t stack{};
    stack.ss_sp = g_alternateStack;
    stack.ss_size = sizeof g_alternateStack;
    sigaltstack(&stack, nullptr);
    struct sigaction action {};
    action.sa_sigaction = ReportFatalSignal;
    action.sa_flags = SA_SIGINFO | SA_RESETHAND | SA_ONSTACK | SA_NODEFER;
    sigemptyset(&action.sa_mask);
    for (const int signal : kFatalSignals) sigaction(signal, &action, nullptr);
}

}  // namespace velquist
