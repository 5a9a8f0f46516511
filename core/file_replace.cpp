/*
 * Replaces a file so that a reader sees either the old file or the new one. ReplaceFile writes the
 * whole text through WriteWhole into a fresh temporary file beside the target, flushes it to disk,
 * renames it over the target, and then flushes the folder.
 */
#include "core/file_replace.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>

namespace velquist {

bool WriteWhole(int fd, const std::string& content) {
    std::size_t done = 0;
    while (done < content.size()) {
        const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
        if (n < 0 && errno == EINTR) continue;
        // A return of 0 counts as a refusal, so the loop cannot spin without progress.
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

bool ReplaceFile(const std::string& path, const std::string& content, FileAccess access) {
    namespace fs = std::filesystem;
    std::error_code ec;
    std::string target = path;
    // A link stays a link: the file it names is the one replaced.
    if (fs::is_symlink(path, ec)) {
        const fs::path resolved = fs::weakly_canonical(path, ec);
        if (ec) return false;
        target = resolved.string();
    }
    static std::atomic<unsigned> counter{0};
    std::string temp;
    int fd = -1;
    // Each name joins the pid and a process-wide counter; O_EXCL refuses a name that already
    // exists, and another is tried, up to 100 times.
    for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
        temp = target + ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
        fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC,
                    access == FileAccess::OwnerOnly ? 0600 : 0666);
        if (fd < 0 && errno != EEXIST) return false;
    }
    if (fd < 0) return false;
    struct stat old {};
    // fchmod sets the exact mode, past the umask that may have narrowed the open's mode; KeepMode
    // copies the old regular file's bits, and a new file keeps the umask's.
    if (access == FileAccess::OwnerOnly)
        (void)::fchmod(fd, 0600);  // whatever the umask or the old file allowed
    else if (::stat(target.c_str(), &old) == 0 && S_ISREG(old.st_mode))
        (void)::fchmod(fd, old.st_mode & 07777);
    bool ok = WriteWhole(fd, content) && ::fsync(fd) == 0;
    // close is checked too, since a write error can first be reported there.
    ok = ::close(fd) == 0 && ok;
    ok = ok && ::rename(temp.c_str(), target.c_str()) == 0;
    if (!ok) {
        ::unlink(temp.c_str());
        return false;
    }
    // Make the rename itself survive a power cut.
    const fs::path folder = fs::path(target).parent_path();
    const int dir =
        ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        (void)::fsync(dir);
        ::close(dir);
    }
    return true;
}

}  // namespace velquist
