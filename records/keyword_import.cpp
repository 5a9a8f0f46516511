/*
 * Turns a keyword file into lists for the add. ReadKeywordFile picks a reader by extension: text
 * files are read whole up to kMaxTextFileBytes, decoded and split into one keyword per line.
 * Workbooks are checked by their leading bytes, then read by ReadWorkbookInChild; ReadWorkbookHere
 * does that reading in the calling process with SheetKeywordCollector. Every refusal passes
 * through Refuse, and ImportKeywordFile hands the one filled list to the natural or paid add.
 */
#include "records/keyword_import.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string_view>

#include "records/natural_records.h"
#include "records/sheet_keywords.h"
#include "records/sheet_reader_process.h"
#include "records/text_decoding.h"
#include "records/xls_reader.h"
#include "records/xlsx_reader.h"

namespace velquist {

namespace {

// The text after the last dot of the last path part, with its case kept: "a.b/list" gives an empty
// extension because that dot is in a directory name, and "a.TXT" gives "TXT", which
// HasImportableExtension does not accept.
std::string_view Extension(std::string_view path) {
    const auto slash = path.rfind('/');
    const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    const auto dot = name.rfind('.');
    return dot == std::string_view::npos ? std::string_view() : name.substr(dot + 1);
}

// Clearing both lists keeps the rule that a file with a message carries no partial keywords,
// whatever was collected before the problem.
void Refuse(KeywordFile& file, const char* message, std::string reason) {
    file.message = message;
    file.reason = std::move(reason);
    file.keywords.clear();
    file.entries.clear();
}

struct FdCloser {
    int fd;
    ~FdCloser() {
        if (fd >= 0) close(fd);
    }
};

// Reads at most `limit` bytes; false (with `reason`) when the file cannot be read or is longer.
bool ReadFilePrefix(const std::string& path, std::uintmax_t limit, std::string& bytes,
                    std::string& reason, bool& tooLong) {
    tooLong = false;
    // Non-blocking, so a FIFO given as a file name is refused below instead of waited on.
    const FdCloser file{open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK)};
    struct stat info {};
    if (file.fd < 0 || fstat(file.fd, &info) != 0) {
        reason = fmt::format("it cannot be opened: {}", std::strerror(errno));
        return false;
    }
    if (!S_ISREG(info.st_mode)) {
        reason = "it is not a regular file";
        return false;
    }
    // One byte more than the limit is asked for, so a longer file shows itself even when st_size
    // was smaller. With limit 8 and a 100-byte file, the buffer is 9 bytes and all 9 are read;
    // total 9 > 8, so tooLong is set with those bytes left in `bytes`.
    bytes.resize(static_cast<std::size_t>(
        std::min<std::uintmax_t>(static_cast<std::uintmax_t>(info.st_size), limit) + 1));
    std::size_t total = 0;
    while (total < bytes.size()) {
        const ssize_t n = read(file.fd, bytes.data() + total, bytes.size() - total);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            reason = fmt::format("it cannot be read: {}", std::strerror(errno));
            return false;
        }
        if (n == 0) break;
        total += static_cast<std::size_t>(n);
    }
    if (total > limit) {
        tooLong = true;
        return false;
    }
    bytes.resize(total);
    return true;
}

void ReadTextKeywords(const std::string& path, RankKind kind, KeywordFile& file) {
    std::string bytes;
    std::string reason;
    bool tooLong = false;
    if (!ReadFilePrefix(path, kMaxTextFileBytes, bytes, reason, tooLong)) {
        // The size refusal replaces the empty reason that ReadFilePrefix leaves when it sets
        // tooLong.
        if (tooLong) reason = fmt::format("it is larger than {} MB", kMaxTextFileBytes >> 20);
        return Refuse(file, kImportUnreadable, reason);
    }
    DecodedText decoded = DecodeTextFile(std::move(bytes));
    if (!decoded.reason.empty()) return Refuse(file, kImportUnreadable, decoded.reason);
    const std::string_view text = decoded.utf8;
    // A NUL byte means a binary file, or UTF-16 without its mark: nothing in it is a keyword.
    if (const auto nul = text.find('\0'); nul != std::string_view::npos) {
        const auto line = std::count(text.begin(), text.begin() + nul, '\n') + 1;
        return Refuse(file, kImportUnreadable, fmt::format("line {} holds a NUL byte", line));
    }
    // Lines end in "\r\n", "\n" or a lone "\r"; a CSV line is one keyword, commas and all.
    std::size_t pos = 0;
    // `<=` lets the text after the last break be read too. For "a\r\nb" the loop yields "a", skips
    // both break characters and yields "b". Blank lines and a trailing break give texts that
    // ImportedText turns empty, and those are skipped.
    while (pos <= text.size()) {
        const auto end = text.find_first_of("\r\n", pos);
        std::string keyword = ImportedText(text.substr(pos, end - pos));
        if (!keyword.empty()) {
            // The check comes before the push, so a file with one keyword past kMaxImportKeywords
            // is refused whole instead of cut short.
            if (file.size() == kMaxImportKeywords)
                return Refuse(file, kImportUnreadable,
                              fmt::format("it holds more than {} keywords", kMaxImportKeywords));
            // A text line carries no plan or unit, so a paid entry gets kDefaultTreeName for both.
            if (kind == RankKind::Natural)
                file.keywords.push_back(std::move(keyword));
            else
                file.entries.push_back({std::move(keyword), kDefaultTreeName, kDefaultTreeName});
        }
        if (end == std::string_view::npos) break;
        pos = end + 1;
        if (text[end] == '\r' && pos < text.size() && text[pos] == '\n') ++pos;
    }
    // A file holding only blank lines is refused as empty.
    if (file.size() == 0) Refuse(file, kImportEmpty, "it holds no keyword");
}

enum class WorkbookFormat { None, Xlsx, Xls };

// The content decides the reader: a workbook saved under the other extension still opens.
WorkbookFormat FormatOf(const std::string& path, KeywordFile& file) {
    std::string head;
    std::string reason;
    bool tooLong = false;
    constexpr std::uintmax_t kSignatureBytes = 8;
    // Any file over 8 bytes ends in tooLong, which is expected here, so only an open, type or read
    // failure refuses. `head` then holds up to 9 leading bytes, and a file shorter than 8 bytes
    // matches neither signature.
    if (!ReadFilePrefix(path, kSignatureBytes, head, reason, tooLong) && !tooLong) {
        Refuse(file, kImportUnreadable, reason);
        return WorkbookFormat::None;
    }
    if (head.starts_with("PK\x03\x04")) return WorkbookFormat::Xlsx;
    if (head.starts_with("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1")) return WorkbookFormat::Xls;
    Refuse(file, kImportUnreadable, "it is neither an xlsx nor an xls workbook");
    return WorkbookFormat::None;
}

void ReadWorkbookKeywords(const std::string& path, RankKind kind, KeywordFile& file) {
    // What is plainly no workbook is refused here; the rest is read by the reader program.
    if (FormatOf(path, file) == WorkbookFormat::None) return;
    file = import_detail::ReadWorkbookInChild(path, kind);
}

}  // namespace

namespace import_detail {

KeywordFile ReadWorkbookHere(const std::string& path, RankKind kind) {
    KeywordFile file;
    const WorkbookFormat format = FormatOf(path, file);
    if (format == WorkbookFormat::None) return file;
    SheetKeywordCollector sheet(kind, file);
    const std::string reason =
        format == WorkbookFormat::Xlsx ? ReadXlsxSheet(path, sheet) : ReadXlsSheet(path, sheet);
    if (!reason.empty()) {
        Refuse(file, kImportUnreadable, reason);
        return file;
    }
    // The collector may have set a message while reading. The lists are emptied so that refusal
    // carries no keywords, and finish() is skipped.
    if (!file.ok()) {
        file.keywords.clear();
        file.entries.clear();
        return file;
    }
    sheet.finish();
    return file;
}

}  // namespace import_detail

bool HasImportableExtension(const std::string& path) {
    const std::string_view extension = Extension(path);
    return extension == "txt" || extension == "csv" || extension == "xls" || extension == "xlsx";
}

KeywordFile ReadKeywordFile(const std::string& path, RankKind kind) {
    KeywordFile file;
    if (!HasImportableExtension(path)) {
        Refuse(file, kImportBadExtension,
               "the file name does not end in .txt, .csv, .xls or .xlsx");
        return file;
    }
    const std::string_view extension = Extension(path);
    // The extension only chooses between text and workbook; between xls and xlsx, FormatOf decides
    // by content.
    if (extension == "txt" || extension == "csv")
        ReadTextKeywords(path, kind, file);
    else
        ReadWorkbookKeywords(path, kind, file);
    return file;
}

ImportOutcome ImportKeywordFile(const std::string& dbPath, const std::string& path, RankKind kind,
                                UserNotifier& notifier, AddCommitted onCommitted) {
    ImportOutcome outcome;
    outcome.file = ReadKeywordFile(path, kind);
    if (!outcome.file.ok()) {
        notifier.showMessage(outcome.file.message);
        return outcome;
    }
    // The count is taken now because the lists are emptied once the add is done.
    outcome.keywordsRead = outcome.file.size();
    if (kind == RankKind::Natural)
        outcome.add = addNaturalKeywords(dbPath, outcome.file.keywords, notifier, onCommitted);
    else
        outcome.add = addPaidKeywords(dbPath, outcome.file.entries, notifier, onCommitted);
    outcome.file.keywords = {};
    outcome.file.entries = {};
    return outcome;
}

}  // namespace velquist
