#include "services/account_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "services/envelope.h"

namespace velquist {

namespace {

// The runtime folder is the user's alone; one that is not would let others hold our accounts.
bool IsOwnFolder(const std::string& path, mode_t unwanted) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode) &&
           info.st_uid == ::getuid() && (info.st_mode & unwanted) == 0;
}

}  // namespace

std::string AccountLock::LockFolder(const std::string& dataFolder) {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (!runtime || runtime[0] != '/' || !IsOwnFolder(runtime, 0)) return dataFolder;
    const std::string folder = std::string(runtime) + "/velquist";
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return dataFolder;
    return IsOwnFolder(folder, S_IWGRP | S_IWOTH) ? folder : dataFolder;
}

std::string AccountLock::LockFilePath(const std::string& dataFolder, const std::string& userName) {
    return LockFolder(dataFolder) + "/login_" + Md5HexUpper(userName) + ".lock";
}

AccountLock AccountLock::Acquire(const std::string& dataFolder, const std::string& userName) {
    const std::string path = LockFilePath(dataFolder, userName);
    UniqueFd fd = AdoptFd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
    if (!fd) return AccountLock(State::Unavailable, nullptr);
    // flock belongs to the open file, so two objects in one process also exclude each other.
    if (::flock(fd.get().fd, LOCK_EX | LOCK_NB) != 0) {
        return AccountLock(errno == EWOULDBLOCK ? State::HeldElsewhere : State::Unavailable,
                           nullptr);
    }
    return AccountLock(State::Held, std::move(fd));
}

}  // namespace velquist
