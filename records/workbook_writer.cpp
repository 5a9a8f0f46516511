/*
 * Creates a new partial file beside the target and starts a constant-memory libxlsxwriter workbook
 * in it. On finish, the complete file is renamed over the target, or removed if anything failed.
 * start must succeed before any sheet is added or written. finish frees the workbook in every case
 * and returns the caller's problem first, then the writer's first error.
 */
#include "records/workbook_writer.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

namespace velquist {

std::string CreatePartialFile(const std::string& path, std::string& reason) {
    // Shared across calls and threads; with the process id, it gives each attempt a fresh name.
    static std::atomic<unsigned> counter{0};
    const std::filesystem::path target(path);
    for (int attempt = 0; attempt < 100; ++attempt) {
        const std::string name =
            (target.parent_path() /
             fmt::format(".{}.{}-{}.part", target.filename().string(), getpid(), counter++))
                .string();
        // O_EXCL never reuses an existing file, and only EEXIST leads to another name.
        const int fd = open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd >= 0) {
            close(fd);
            return name;
        }
        if (errno != EEXIST) break;
    }
    // errno still holds the last failed open's cause, since nothing after it resets errno.
    reason = fmt::format("{} cannot be created: {}", path, std::strerror(errno));
    return {};
}

std::string WorkbookWriter::start(const std::string& path) {
    std::string reason;
    partial = CreatePartialFile(path, reason);
    if (partial.empty()) return reason;
    // The temporary files go beside the target: the disk that must hold the workbook holds its
    // rows first, and a full system temp folder does not matter.
    lxw_workbook_options options{};
    options.constant_memory = LXW_TRUE;
    const std::filesystem::path parent = std::filesystem::path(partial).parent_path();
    std::string folder = parent.empty() ? std::string(".") : parent.string();
    // tmpdir points into the local folder string, which lives until workbook_new_opt returns.
    options.tmpdir = folder.data();
    workbook = workbook_new_opt(partial.c_str(), &options);
    if (!workbook) {
        std::remove(partial.c_str());
        return "the workbook could not be started (out of memory)";
    }
    return {};
}

std::string WorkbookWriter::finish(const std::string& path, const std::string& problem) {
    const bool kept = rowsKept();
    // Closing writes the file and frees the workbook, also after an error.
    const lxw_error written = workbook_close(workbook);
    workbook = nullptr;
    // The first error met while writing outranks the result of closing.
    const lxw_error failed = error != LXW_NO_ERROR ? error : written;
    if (failed != LXW_NO_ERROR || !problem.empty() || !kept) {
        std::remove(partial.c_str());
        if (!problem.empty()) return problem;
        return kept ? lxw_strerror(failed)
                    : "the rows could not be written to the workbook's temporary file";
    }
    std::error_code renameError;
    // The partial file sits in the target's folder, so the target is replaced in one step.
    std::filesystem::rename(partial, path, renameError);
    if (renameError) {
        std::remove(partial.c_str());
        return renameError.message();
    }
    return {};
}

}  // namespace velquist
