/*
 * Keeps rows of text cells in an unnamed temporary file rather than in memory. Each row is stored
 * as a 32-bit cell count, then a 32-bit length and the bytes for each cell, in host byte order.
 * append writes at the file's end and counts the rows. replay flushes, rewinds and reads back
 * exactly that many rows, then seeks to the end so appends can go on.
 */
#include "records/row_spool.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <limits>
#include <string>

namespace velquist {

namespace {

bool WriteCount(std::FILE* file, std::size_t count) {
    // Counts and lengths are kept in 32 bits, so a larger value fails the append instead of
    // wrapping.
    if (count > std::numeric_limits<std::uint32_t>::max()) return false;
    const auto stored = static_cast<std::uint32_t>(count);
    return std::fwrite(&stored, sizeof stored, 1, file) == 1;
}

bool ReadCount(std::FILE* file, std::size_t& count) {
    std::uint32_t stored = 0;
    if (std::fread(&stored, sizeof stored, 1, file) != 1) return false;
    count = stored;
    return true;
}

// A file without a name in TMPDIR (else /tmp), gone when closed: the user's choice of a disk
// with room, where the C library's tmpfile would always take /tmp.
std::FILE* OpenUnnamedFile() {
    std::error_code failed;
    const std::filesystem::path folder = std::filesystem::temp_directory_path(failed);
    const std::string dir = failed ? std::string("/tmp") : folder.string();
    // O_TMPFILE makes a file with no name in the folder; mode 0600 limits it to the user.
    int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd < 0) {
        // A file system without O_TMPFILE: a named file, unlinked at once.
        std::string name = dir + "/velquist-rows-XXXXXX";
        // mkostemp fills in the XXXXXX in place, so the name must be a writable string; after the
        // unlink, the open descriptor is the file's only reference.
        fd = ::mkostemp(name.data(), O_CLOEXEC);
        if (fd >= 0) ::unlink(name.c_str());
    }
    if (fd < 0) return nullptr;
    std::FILE* file = ::fdopen(fd, "w+b");
    // When fdopen fails, nothing owns the descriptor yet, so it is closed here.
    if (!file) ::close(fd);
    return file;
}

}  // namespace

RowSpool::RowSpool() : m_file(OpenUnnamedFile()) {}

bool RowSpool::append(const std::vector<std::string>& cells) {
    if (!m_file) return false;
    std::FILE* file = m_file.get();
    if (!WriteCount(file, cells.size())) return false;
    for (const std::string& cell : cells)
        if (!WriteCount(file, cell.size()) ||
            (!cell.empty() && std::fwrite(cell.data(), 1, cell.size(), file) != cell.size()))
            return false;
    // A row is counted only after all its cells are written, because replay reads exactly m_rows
    // rows.
    ++m_rows;
    return true;
}

bool RowSpool::replay(const std::function<void(const std::vector<std::string>&)>& use) {
    if (!m_file) return false;
    std::FILE* file = m_file.get();
    // The flush reports any buffered write that failed before the file is rewound and read back.
    if (std::fflush(file) != 0 || std::fseek(file, 0, SEEK_SET) != 0) return false;
    std::vector<std::string> cells;
    bool read = true;
    for (std::size_t row = 0; row < m_rows && read; ++row) {
        std::size_t count = 0;
        read = ReadCount(file, count);
        // When a count cannot be read, the vector is emptied, so the cell loop is skipped and use
        // is not called.
        cells.resize(read ? count : 0);
        for (std::string& cell : cells) {
            std::size_t length = 0;
            if (!(read = ReadCount(file, length))) break;
            cell.resize(length);
            if (length > 0 && std::fread(cell.data(), 1, length, file) != length) {
                read = false;
                break;
            }
        }
        if (read) use(cells);
    }
    // Later appends go on after the last row.
    const bool atEnd = std::fseek(file, 0, SEEK_END) == 0;
    return read && atEnd;
}

}  // namespace velquist
