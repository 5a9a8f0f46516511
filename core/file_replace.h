#pragma once

#include <string>

namespace velquist {

// Writes all of `content` to `fd`, going on after interruptions; false when the system refused.
bool WriteWhole(int fd, const std::string& content);

enum class FileAccess {
    KeepMode,   // the replaced file's permissions, or the umask's for a new file
    OwnerOnly,  // 0600 from the first byte: the file may hold passwords
};

// Replaces `path` with `content` through a uniquely named temporary file in the same folder and
// a rename, so readers and a kill at any moment see either the old file or the new one, never a
// truncated one. False (the old file untouched) when any step failed.
bool ReplaceFile(const std::string& path, const std::string& content,
                 FileAccess access = FileAccess::KeepMode);

}  // namespace velquist
