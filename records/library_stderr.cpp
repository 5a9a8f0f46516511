/*
 * Holds what is written to descriptor 2 in an anonymous memory file while any LibraryErrorFilter
 * lives, then passes it on without lines starting with "[ERROR]". All filters share one Capture
 * under its mutex: the first switches descriptor 2, later ones only count themselves, and the last
 * one destroyed switches it back.
 */
#include "records/library_stderr.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <mutex>
#include <string>
#include <string_view>

namespace velquist {

namespace {

struct Capture {
    std::mutex mutex;
    int users = 0;      // guarded by mutex
    int savedFd = -1;   // the real fd 2 while captured; guarded by mutex
    int memoryFd = -1;  // where fd 2 points while captured; guarded by mutex
};

Capture& TheCapture() {
    // Never destroyed: a filter may end during the process's exit.
    static auto* capture = new Capture;
    return *capture;
}

void WriteAll(int fd, std::string_view text) {
    while (!text.empty()) {
        const ssize_t n = ::write(fd, text.data(), text.size());
        if (n <= 0) return;
        text.remove_prefix(static_cast<std::size_t>(n));
    }
}

// Passes on what was held, line by line, without the library's own complaints.
void Release(int memoryFd, int to) {
    std::string held;
    char buffer[4096];
    ssize_t n = 0;
    // pread from offset held.size() reads the file from its start, whatever offset the writes
    // through descriptor 2 left behind.
    while ((n = ::pread(memoryFd, buffer, sizeof buffer, static_cast<off_t>(held.size()))) > 0)
        held.append(buffer, static_cast<std::size_t>(n));
    std::string_view rest(held);
    std::string kept;
    while (!rest.empty()) {
        const auto end = rest.find('\n');
        const std::string_view line =
            end == std::string_view::npos ? rest : rest.substr(0, end + 1);
        if (!line.starts_with("[ERROR]")) kept.append(line);
        rest.remove_prefix(line.size());
    }
    WriteAll(to, kept);
}

}  // namespace

LibraryErrorFilter::LibraryErrorFilter() {
    Capture& capture = TheCapture();
    const std::lock_guard lock(capture.mutex);
    // Users are counted even when the switch then fails, which keeps the destructor's count
    // balanced; with memoryFd still -1, there is nothing to restore.
    if (capture.users++ > 0 || capture.memoryFd >= 0) return;
    const int memoryFd = ::memfd_create("velquist-stderr", MFD_CLOEXEC);
    if (memoryFd < 0) return;
    // Flushing first sends stdio text buffered before the capture to the real stderr rather than
    // into memory.
    std::fflush(stderr);
    const int savedFd = ::dup(STDERR_FILENO);
    if (savedFd < 0 || ::dup2(memoryFd, STDERR_FILENO) < 0) {
        if (savedFd >= 0) ::close(savedFd);
        ::close(memoryFd);
        return;
    }
    capture.savedFd = savedFd;
    capture.memoryFd = memoryFd;
}

LibraryErrorFilter::~LibraryErrorFilter() {
    Capture& capture = TheCapture();
    const std::lock_guard lock(capture.mutex);
    if (--capture.users > 0 || capture.memoryFd < 0) return;
    // Flushing before the switch back puts text buffered during the capture into memory, where it
    // is filtered.
    std::fflush(stderr);
    ::dup2(capture.savedFd, STDERR_FILENO);
    ::close(capture.savedFd);
    Release(capture.memoryFd, STDERR_FILENO);
    ::close(capture.memoryFd);
    capture.savedFd = capture.memoryFd = -1;
}

}  // namespace velquist
