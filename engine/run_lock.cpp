/*
 * Takes and releases the per-kind run lock. tryAcquire opens or creates the kind's lock file and
 * takes a non-blocking exclusive flock on it, and the object then owns that descriptor. A move
 * hands the descriptor over and leaves -1 behind, so only one object ever closes it, and that
 * close lets the lock go.
 */
#include "engine/run_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <utility>

namespace velquist {

std::string QueryRunLock::lockFilePath(const std::string& dataFolder, RankKind kind) {
    // Natural has its own file; every other kind maps to the paid file.
    return dataFolder + (kind == RankKind::Natural ? "/natural_query.lock" : "/paid_query.lock");
}

std::optional<QueryRunLock> QueryRunLock::tryAcquire(const std::string& dataFolder, RankKind kind) {
    const std::string path = lockFilePath(dataFolder, kind);
    // Each call opens its own descriptor, and flock locks belong to the open file, so a second
    // tryAcquire in this same process also conflicts.
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return std::nullopt;
    // LOCK_NB refuses a held lock at once instead of waiting.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);
        return std::nullopt;
    }
    return QueryRunLock(fd);
}

QueryRunLock::QueryRunLock(QueryRunLock&& other) noexcept : m_fd(std::exchange(other.m_fd, -1)) {}

QueryRunLock& QueryRunLock::operator=(QueryRunLock&& other) noexcept {
    if (this != &other) {
        if (m_fd >= 0) ::close(m_fd);
        m_fd = std::exchange(other.m_fd, -1);
    }
    return *this;
}

QueryRunLock::~QueryRunLock() {
    if (m_fd >= 0) ::close(m_fd);  // closing the last descriptor releases the lock
}

}  // namespace velquist
