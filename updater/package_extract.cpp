/*
 * Unpacks a zip package into a folder in three steps: CheckEntry vets every entry, CheckLayout
 * looks for clashing paths, and only then does WriteEntry write anything, so a package refused by
 * a check leaves the folder untouched. Both ExtractPackage overloads open the archive and pass it
 * to ExtractArchive, which owns it from then on and discards it on every return. SafeEntryPath
 * turns an archive name into a relative path with "/" separators, or refuses it. The first problem
 * ends the run and comes back as text in ExtractResult.problem.
 */
#include "updater/package_extract.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <vector>

#include "core/unique_fd.h"

namespace velquist::updater {

namespace {

namespace fs = std::filesystem;

// Compared with the host system byte of an entry, to decide whether its attributes hold a Unix
// mode.
constexpr zip_uint8_t kOpsysUnix = ZIP_OPSYS_UNIX;
// The directory flag of the DOS attribute byte, consulted only for entries not made on Unix.
constexpr zip_uint32_t kDosDirectory = 0x10;

// zip_discard closes the archive without writing anything back, which is all a read-only archive
// needs.
struct ZipCloser {
    void operator()(zip_t* archive) const noexcept { zip_discard(archive); }
};
struct ZipFileCloser {
    void operator()(zip_file_t* file) const noexcept { zip_fclose(file); }
};

// What the checks learned about one entry, kept so the writing pass needs no second look at the
// archive.
struct Entry {
    zip_uint64_t index = 0;
    std::string path;  // below the target folder
    bool directory = false;
    bool executable = false;
    zip_uint64_t size = 0;
    bool sizeKnown = false;
};

// A null name comes out as two quote marks around nothing.
std::string Quoted(const char* name) { return std::string("\"") + (name ? name : "") + "\""; }

// What the archive says of entry `index`; nullopt with `problem` set when it is refused. An
// entry naming the folder itself comes back with an empty path.
std::optional<Entry> CheckEntry(zip_t* archive, zip_uint64_t index, std::string& problem) {
    // Initialised first so that the valid flags start clear and only what libzip fills in counts.
    zip_stat_t stat;
    zip_stat_init(&stat);
    if (zip_stat_index(archive, index, 0, &stat) != 0 || !(stat.valid & ZIP_STAT_NAME)) {
        problem = "entry " + std::to_string(index) + " cannot be read";
        return std::nullopt;
    }
    const std::string name = stat.name;
    const auto path = SafeEntryPath(name);
    if (!path) {
        problem = "entry " + Quoted(stat.name) + " would be written outside the folder";
        return std::nullopt;
    }
    Entry entry;
    entry.index = index;
    entry.path = *path;
    // A trailing "/" or "\\" marks a folder by its name alone; the attributes below can only add
    // to this, never take it away.
    entry.directory = !name.empty() && (name.back() == '/' || name.back() == '\\');

    zip_uint8_t opsys = 0;
    zip_uint32_t attributes = 0;
    // When the attributes cannot be read, the name decides folder or file and the entry is not
    // executable.
    if (zip_file_get_external_attributes(archive, index, 0, &opsys, &attributes) == 0) {
        if (opsys == kOpsysUnix) {
            // A Unix mode sits in the high 16 bits: attributes 0x81ED0000 give mode 0100755, type
            // S_IFREG, executable.
            const mode_t mode = static_cast<mode_t>(attributes >> 16);
            const mode_t type = mode & S_IFMT;
            if (type == S_IFLNK) {
                problem = "entry " + Quoted(stat.name) + " is a symbolic link";
                return std::nullopt;
            }
            // Type 0 is let through for archives that set permission bits without a file type.
            if (type != 0 && type != S_IFREG && type != S_IFDIR) {
                problem = "entry " + Quoted(stat.name) + " is not a plain file or folder";
                return std::nullopt;
            }
            entry.directory = entry.directory || type == S_IFDIR;
            // Any execute bit counts, and WriteEntry then creates the file as 0755 instead of
            // 0644.
            entry.executable = (mode & 0111) != 0;
        } else if (attributes & kDosDirectory) {
            entry.directory = true;
        }
    }
    // Folders skip the encryption, method and name checks, so a folder entry with an empty path
    // (the target folder itself) gets through and is dropped by ExtractArchive.
    if (entry.directory) return entry;
    if ((stat.valid & ZIP_STAT_ENCRYPTION_METHOD) && stat.encryption_method != ZIP_EM_NONE) {
        problem = "entry " + Quoted(stat.name) + " is encrypted";
        return std::nullopt;
    }
    if ((stat.valid & ZIP_STAT_COMP_METHOD) &&
        !zip_compression_method_supported(static_cast<zip_int32_t>(stat.comp_method), 0)) {
        problem = "entry " + Quoted(stat.name) + " is packed in a way that cannot be read";
        return std::nullopt;
    }
    // Reached by a file entry such as "." whose parts all fall away in SafeEntryPath.
    if (entry.path.empty()) {
        problem = "entry " + Quoted(stat.name) + " is a file without a name";
        return std::nullopt;
    }
    // The size is compared after writing only when the archive stated it.
    entry.sizeKnown = (stat.valid & ZIP_STAT_SIZE) != 0;
    entry.size = stat.size;
    return entry;
}

// Refuses two entries for one path, and a file that another entry treats as a folder.
bool CheckLayout(const std::vector<Entry>& entries, std::string& problem) {
    // Each parent prefix is recorded as a folder. With "a" as a file and then "a/b", the parent
    // "a" is found marked false and refused; in the other order, the file "a" meets a folder entry
    // and is refused as a repeat. Two folder entries for one path pass.
    std::map<std::string, bool> kinds;  // path -> is a folder
    for (const Entry& entry : entries) {
        std::size_t slash = 0;
        // The post-increment hands substr the slash's own position and moves the next search past
        // it.
        while ((slash = entry.path.find('/', slash)) != std::string::npos) {
            const std::string parent = entry.path.substr(0, slash++);
            const auto [it, added] = kinds.emplace(parent, true);
            if (!it->second) {
                problem = "\"" + parent + "\" is both a file and a folder";
                return false;
            }
        }
        const auto [it, added] = kinds.emplace(entry.path, entry.directory);
        if (!added && !(it->second && entry.directory)) {
            problem = "\"" + entry.path + "\" comes more than once";
            return false;
        }
    }
    return true;
}

bool WriteEntry(zip_t* archive, const Entry& entry, const std::string& target,
                std::string& problem) {
    const fs::path path = fs::path(target) / entry.path;
    std::error_code ec;
    if (entry.directory) {
        fs::create_directories(path, ec);
        if (ec) problem = "cannot create " + path.string() + ": " + ec.message();
        return !ec;
    }
    // Files may come before their folder's entry, or without one, so the parents are made here.
    fs::create_directories(path.parent_path(), ec);
    if (ec) {
        problem = "cannot create " + path.parent_path().string() + ": " + ec.message();
        return false;
    }
    // O_EXCL makes an existing file an error instead of an overwrite, and O_NOFOLLOW refuses a
    // symbolic link at the last part of the path; the mode is still trimmed by the umask.
    UniqueFd out = AdoptFd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW,
                                  entry.executable ? 0755 : 0644));
    if (!out) {
        problem = "cannot create " + path.string() + ": " + std::strerror(errno);
        return false;
    }
    const std::unique_ptr<zip_file_t, ZipFileCloser> in(zip_fopen_index(archive, entry.index, 0));
    if (!in) {
        problem = "cannot open entry \"" + entry.path + "\": " + zip_strerror(archive);
        return false;
    }
    std::vector<char> buffer(256 * 1024);
    zip_uint64_t written = 0;
    for (;;) {
        const zip_int64_t got = zip_fread(in.get(), buffer.data(), buffer.size());
        if (got < 0) {
            problem = "entry \"" + entry.path + "\" is damaged: " + zip_file_strerror(in.get());
            return false;
        }
        if (got == 0) break;
        // write may take fewer bytes than asked, so the loop goes on from where it stopped and
        // retries a write cut short by a signal.
        for (zip_int64_t done = 0; done < got;) {
            const ssize_t n = ::write(out.get().fd, buffer.data() + done,
                                      static_cast<std::size_t>(got - done));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                problem = "cannot write " + path.string() + ": " + std::strerror(errno);
                return false;
            }
            done += n;
        }
        written += static_cast<zip_uint64_t>(got);
    }
    // A decompressed length that differs from the stated size fails the entry.
    if (entry.sizeKnown && written != entry.size) {
        problem = "entry \"" + entry.path + "\" is shorter than the archive says";
        return false;
    }
    // The descriptor is released first so that the UniqueFd does not close it again; close is
    // checked because it can report a write error that write did not.
    if (::close(out.release().fd) != 0) {
        problem = "cannot write " + path.string() + ": " + std::strerror(errno);
        return false;
    }
    return true;
}

}  // namespace

// Example: "./a//b\\c" becomes "a/b/c"; "a/../b" is refused even though it would stay inside; ""
// and "./" give "".
std::optional<std::string> SafeEntryPath(std::string_view name) {
    std::string normal(name);
    for (char& c : normal)
        if (c == '\\') c = '/';
    if (!normal.empty() && normal.front() == '/') return std::nullopt;
    if (normal.size() >= 2 && normal[1] == ':' &&
        ((normal[0] >= 'A' && normal[0] <= 'Z') || (normal[0] >= 'a' && normal[0] <= 'z')))
        return std::nullopt;
    std::string path;
    std::size_t start = 0;
    // The `<=` lets a name ending in "/" yield its final empty part, which is then skipped like
    // any empty part.
    while (start <= normal.size()) {
        const auto slash = normal.find('/', start);
        const std::string part =
            normal.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
        if (part == "..") return std::nullopt;
        if (!part.empty() && part != ".") {
            if (!path.empty()) path += '/';
            path += part;
        }
        if (slash == std::string::npos) break;
        start = slash + 1;
    }
    return path;
}

namespace {

// Takes ownership of `opened` even when it is null; `error` is only read in that case.
ExtractResult ExtractArchive(zip_t* opened, int error, const std::string& name,
                             const std::string& targetFolder) {
    ExtractResult result;
    const std::unique_ptr<zip_t, ZipCloser> archive(opened);
    if (!archive) {
        zip_error_t details;
        zip_error_init_with_code(&details, error);
        result.problem = name + " is not a readable zip archive: " + zip_error_strerror(&details);
        zip_error_fini(&details);
        return result;
    }
    const zip_int64_t count = zip_get_num_entries(archive.get(), 0);
    std::vector<Entry> entries;
    for (zip_int64_t i = 0; i < count; ++i) {
        auto entry = CheckEntry(archive.get(), static_cast<zip_uint64_t>(i), result.problem);
        if (!entry) return result;
        // An entry naming the target folder itself has nothing to create and is left out.
        if (!entry->path.empty()) entries.push_back(std::move(*entry));
    }
    // Runs after every entry has passed, so no check can fail once writing has begun.
    if (!CheckLayout(entries, result.problem)) return result;
    for (const Entry& entry : entries) {
        if (!WriteEntry(archive.get(), entry, targetFolder, result.problem)) return result;
        // Only files are counted; folders are created but not reported.
        if (!entry.directory) ++result.files;
    }
    result.ok = true;
    return result;
}

}  // namespace

ExtractResult ExtractPackage(const std::string& packagePath, const std::string& targetFolder) {
    int error = 0;
    // ZIP_CHECKCONS asks libzip to check the archive's structure more strictly when opening it.
    zip_t* archive = zip_open(packagePath.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &error);
    return ExtractArchive(archive, error, packagePath, targetFolder);
}

ExtractResult ExtractPackage(int packageFd, const std::string& name,
                             const std::string& targetFolder) {
    // libzip takes the descriptor it is given and closes it with the archive; a duplicate
    // shares the open file, and the offset, with the caller's.
    UniqueFd duplicate = AdoptFd(::fcntl(packageFd, F_DUPFD_CLOEXEC, 0));
    // Reported as an open error when the duplicate or the rewind fails.
    int error = ZIP_ER_OPEN;
    zip_t* archive = nullptr;
    // The offset is shared, so the rewind moves the caller's descriptor too; the archive is read
    // from its start whatever was read from it before.
    if (duplicate && ::lseek(duplicate.get().fd, 0, SEEK_SET) == 0) {
        archive = zip_fdopen(duplicate.get().fd, ZIP_CHECKCONS, &error);
        // Released only once libzip has taken the descriptor; if zip_fdopen fails, the UniqueFd
        // closes the duplicate.
        if (archive) duplicate.release();
    }
    return ExtractArchive(archive, error, name, targetFolder);
}

}  // namespace velquist::updater
