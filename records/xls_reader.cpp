#include "records/xls_reader.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <new>
#include <unordered_map>

#include "records/compound_file.h"
#include "records/keyword_import.h"
#include "records/sheet_keywords.h"
#include "records/xls_workbook.h"

// Our own reader of the container and the workbook stream: every read is checked against the
// bytes there are, so a damaged or hostile file is refused, never followed out of bounds.

namespace velquist::import_detail {

namespace {

// The whole file, refused past the part limit before it is read.
std::string ReadWholeFile(const std::string& path, std::string& bytes) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fmt::format("the file cannot be opened: {}", std::strerror(errno));
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat info {};
    if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) return "it is not a regular file";
    if (static_cast<std::uintmax_t>(info.st_size) > kMaxWorkbookPartBytes)
        return fmt::format("it is larger than {} MB", kMaxWorkbookPartBytes >> 20);
    bytes.resize(static_cast<std::size_t>(info.st_size));
    std::size_t total = 0;
    while (total < bytes.size()) {
        const ssize_t n = ::read(fd, bytes.data() + total, bytes.size() - total);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fmt::format("the file cannot be read: {}", std::strerror(errno));
        if (n == 0) break;
        total += static_cast<std::size_t>(n);
    }
    bytes.resize(total);
    return {};
}

std::string ReadWorkbook(std::string bytes, SheetKeywordCollector& sheet) {
    CompoundFile container;
    if (std::string reason = container.open(std::move(bytes)); !reason.empty()) return reason;
    std::string stream;
    std::string reason;
    // BIFF8 names its stream "Workbook", BIFF5 and 7 "Book".
    if (!container.stream({u"Workbook", u"Book"}, stream, reason)) return reason;
    XlsWorkbook workbook;
    if (reason = workbook.open(std::move(stream)); !reason.empty()) return reason;

    // First walk: the headings and the merged areas.
    std::array<std::string, kHeadingColumns> headings;
    std::vector<MergedArea> areas;
    reason = workbook.readSheet(
        [](int row, int column) { return row == 0 && column < kHeadingColumns; },
        [&](int, int column, std::string text) { headings[column] = std::move(text); }, areas);
    if (!reason.empty()) return reason;
    if (!sheet.takeHeader(headings)) return {};
    const std::array<int, 3> columns = sheet.columns();
    MergedDataCells merged;
    merged.build(areas, columns);

    // Second walk: the columns read and the value cells of merged areas over them, by row.
    std::array<std::vector<std::string>, 3> values;
    std::unordered_map<std::uint64_t, std::string> mergedValues;
    std::vector<MergedArea> unused;
    reason = workbook.readSheet(
        [&](int row, int column) {
            if (row == 0) return false;
            for (const int c : columns)
                if (c == column) return true;
            return merged.isValueCell(row + 1, column);
        },
        [&](int row, int column, std::string text) {
            if (merged.isValueCell(row + 1, column))
                mergedValues[MergedDataCells::Key(row + 1, column)] = text;
            for (std::size_t k = 0; k < 3; ++k) {
                if (columns[k] != column) continue;
                auto& cells = values[k];
                if (cells.size() <= static_cast<std::size_t>(row)) cells.resize(row + 1);
                cells[row] = text;
            }
        },
        unused);
    if (!reason.empty()) return reason;

    // Rows below the last one the sheet records are empty unless a merged area reaches there, so
    // the keyword column ends soon after.
    static const std::string kNothing;
    for (int row = 2;; ++row) {
        std::array<std::string_view, 3> texts;
        for (std::size_t k = 0; k < 3; ++k) {
            if (columns[k] < 0) continue;
            if (const MergedArea* area = merged.coveringArea(k, row)) {
                const auto value =
                    mergedValues.find(MergedDataCells::Key(area->firstRow, area->firstColumn));
                texts[k] = value == mergedValues.end() ? kNothing : value->second;
            } else if (static_cast<std::size_t>(row - 1) < values[k].size()) {
                texts[k] = values[k][row - 1];
            }
        }
        if (!sheet.takeRow(texts)) break;
    }
    return {};
}

}  // namespace

std::string ReadXlsBytes(std::string bytes, SheetKeywordCollector& sheet) {
    // Nothing is thrown by the reading itself; only memory can run out.
    try {
        return ReadWorkbook(std::move(bytes), sheet);
    } catch (const std::bad_alloc&) {
        return "the workbook needs more memory than there is";
    }
}

std::string ReadXlsSheet(const std::string& path, SheetKeywordCollector& sheet) {
    std::string bytes;
    if (std::string reason = ReadWholeFile(path, bytes); !reason.empty()) return reason;
    return ReadXlsBytes(std::move(bytes), sheet);
}

}  // namespace velquist::import_detail
