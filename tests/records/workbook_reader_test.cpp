// Workbooks read in the reader program: hostile files, readers that fail, and the .xls records
// that xlwt does not write.
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "records/keyword_import.h"
#include "records/sheet_keywords.h"
#include "records/sheet_reader_process.h"
#include "records_test_support.h"
#include "workbook_test_support.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
// Set when address or thread sanitizer is on, for clang through __has_feature. It skips the
// memory-limit case below, since these sanitizers reserve shadow memory far beyond a 1 MiB limit.
#define VELQUIST_TEST_SHADOW_MEMORY 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// The GCC spelling of the same test.
#define VELQUIST_TEST_SHADOW_MEMORY 1
#endif

namespace velquist {
namespace {

using testing::MakeXls;
using testing::MakeXlsWithBadTextFlags;
using testing::MakeXlsx;
using testing::RecordingNotifier;
using testing::RunPython;
using testing::WriteFile;

// Sets an environment variable for one test.
class ScopedVariable {
  public:
    // Keeps the old value if the variable was set, then overwrites it.
    ScopedVariable(const char* name, const std::string& value) : m_name(name) {
        if (const char* old = getenv(name)) m_old = old;
        setenv(name, value.c_str(), 1);
    }
    // Puts back the old value, or removes the variable if it was unset before.
    ~ScopedVariable() {
        if (m_old)
            setenv(m_name, m_old->c_str(), 1);
        else
            unsetenv(m_name);
    }
    // Not copyable, so only one object restores each variable.
    ScopedVariable(const ScopedVariable&) = delete;
    ScopedVariable& operator=(const ScopedVariable&) = delete;

  private:
    // Only the pointer is kept, so the name must outlive the object; here it is always
    // import_detail::kSheetReaderVariable.
    const char* m_name;
    std::optional<std::string> m_old;
};

class WorkbookReader : public testing::RecordsTest {
  protected:
    std::string path(const std::string& name) const { return folder() + "/" + name; }

    // Imports into the natural list and expects a refusal naming `reason`, with nothing added.
    void expectRefused(const std::string& file, const std::string& reason) {
        RecordingNotifier notifier;
        // Every refusal reaches the user as the single text kImportUnreadable; the detailed cause
        // is only in outcome.file.reason, which must contain the fragment given.
        const ImportOutcome outcome =
            ImportKeywordFile(dbPath(), file, RankKind::Natural, notifier);
        EXPECT_FALSE(outcome.add.committed) << file;
        EXPECT_EQ(notifier.messages, std::vector<std::string>{kImportUnreadable}) << file;
        EXPECT_NE(outcome.file.reason.find(reason), std::string::npos)
            << file << ": " << outcome.file.reason;
        // The natural keyword table stays empty, so nothing was added before the refusal.
        EXPECT_EQ(count("seokeyword"), 0) << file;
    }

    // A reader program written as a shell script.
    std::string script(const std::string& name, const std::string& body) {
        const std::string file = path(name);
        WriteFile(file, "#!/bin/sh\n" + body + "\n");
        // Read, write and run rights for the owner only, enough for the import to start the script
        // as its reader.
        std::filesystem::permissions(file, std::filesystem::perms::owner_all);
        return file;
    }
};

TEST_F(WorkbookReader, HostileWorkbooksAreRefusedInAndOutOfProcess) {
    MakeXlsWithBadTextFlags(folder(), path("bad_flags.xls"));
    // A sound workbook with the heading 关键词 and one keyword x; the damaged copies below are made
    // from it.
    MakeXlsx(folder(), path("good.xlsx"), "ws['A1'] = '关键词'\nws['A2'] = 'x'");
    // Sheets whose XML orcus' parser cannot take: it follows an attribute value holding an
    // entity past the end of its buffer, asserts on a character reference beyond Unicode, and
    // skips control characters like spaces.
    RunPython(folder(), R"(
import sys, zipfile
src = zipfile.ZipFile(sys.argv[1])
for name, change in (('open_attribute', lambda d: d + b'<w h="&t;ee'),
                     ('huge_reference', lambda d: d.replace(b'<t>x</t>', b'<t>&#1114112;</t>')),
                     ('control', lambda d: d.replace(b'</is>', b'</is\0\0\x0b'))):
    out = zipfile.ZipFile(sys.argv[2] + '/' + name + '.xlsx', 'w')
    for item in src.infolist():
        data = src.read(item.filename)
        out.writestr(item.filename, change(data) if item.filename.endswith('sheet1.xml') else data)
    out.close()
)",
              {path("good.xlsx"), folder()});
    // One more shared text than the bound, five bytes each: 20 MB unpacked, a few kB packed.
    // openpyxl writes its texts inline, so the part and its relationship are added.
    RunPython(folder(), R"(
import sys, zipfile
src = zipfile.ZipFile(sys.argv[1])
out = zipfile.ZipFile(sys.argv[2], 'w', zipfile.ZIP_DEFLATED)
for item in src.infolist():
    data = src.read(item.filename)
    if item.filename == 'xl/_rels/workbook.xml.rels':
        data = data.replace(b'</Relationships>', b'<Relationship Id="rIdS" Target="strings.xml" '
            b'Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/sharedStrings"/>'
            b'</Relationships>')
    out.writestr(item.filename, data)
out.writestr('xl/strings.xml', b'<sst xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main">' +
    b'<si/>' * (int(sys.argv[3]) + 1) + b'</sst>')
out.close()
)",
              {path("good.xlsx"), path("empty_texts.xlsx"),
               std::to_string(import_detail::kMaxSharedTexts)});

    // Each file with the fragment its refusal must name. The damaged xlsx copies differ from
    // good.xlsx only in sheet1.xml, and empty_texts.xlsx lists kMaxSharedTexts + 1 empty shared
    // texts, which the reason gives as 4000000.
    const std::pair<std::string, std::string> cases[] = {
        {"bad_flags.xls", "the workbook's shared texts are damaged"},
        {"open_attribute.xlsx",
         "its part xl/worksheets/sheet1.xml is not well-formed XML: it ends inside an attribute "
         "value"},
        {"huge_reference.xlsx",
         "its part xl/worksheets/sheet1.xml is not well-formed XML: it holds a broken "
         "reference"},
        {"control.xlsx",
         "its part xl/worksheets/sheet1.xml is not well-formed XML: it holds a control "
         "character"},
        {"empty_texts.xlsx", "its part xl/strings.xml lists more than 4000000 shared texts"},
    };
    for (const auto& [name, reason] : cases) {
        expectRefused(path(name), reason);
        // The same reader in this process, as the fuzz harnesses run it.
        const KeywordFile here = import_detail::ReadWorkbookHere(path(name), RankKind::Paid);
        EXPECT_EQ(here.message, kImportUnreadable) << name;
        EXPECT_EQ(here.reason, reason) << name;
        // A refused read carries no keywords.
        EXPECT_EQ(here.size(), 0u) << name;
    }
}

TEST_F(WorkbookReader, AReaderThatFailsIsARefusalAndAddsNothing) {
    MakeXlsx(folder(), path("good.xlsx"), "ws['A1'] = '关键词'\nws['A2'] = 'x'");
    // Answers written with printf's octal escapes: "VQSR" 1, then 'K' natural (1), one row.
    const std::string head = R"(VQSR\001K\001\001\000\000\000)";
    // Each shell body makes the reader misbehave in one way. It dies by a signal before or after
    // writing, exits non-zero, answers with text that is no answer, stops short, or writes past
    // the end marker. It sends a keyword that is not importable text, answers for the other list,
    // claims too many keywords or names an unknown message. The second text is a fragment the
    // refusal reason must contain.
    const std::pair<std::string, std::string> readers[] = {
        {"kill -SEGV $$", "the workbook reader was killed by signal 11"},
        {"exit 3", "the workbook reader failed with exit status 3"},
        {"printf 'hello'", "answer is not understood"},
        {"printf '" + head + "'", "answer is not understood: it ends too early"},
        {"printf '" + head + R"(\001x' ; kill -KILL $$)",
         "the workbook reader was killed by signal 9"},
        {"printf '" + head + R"(\001xEND.more')", "not understood: more follows its end"},
        {"printf '" + head + R"(\001\377END.')", "the keyword of row 1 is no importable text"},
        {"printf '" + head + R"(\000END.')", "the keyword of row 1 is no importable text"},
        {"printf '" + head + R"(\100)" + std::string(64, 'a') + "END.'",
         "the keyword of row 1 is no importable text"},
        {R"(printf 'VQSR\001K\000\001\000\000\000\001xEND.')",
         "answers for the other keyword list"},
        {R"(printf 'VQSR\001K\001\101\102\017\000')", "it claims 1000001 keywords"},
        {R"(printf 'VQSR\001R\007\001\000xEND.')", "it names an unknown message"},
    };
    // Gives each script its own file name.
    int n = 0;
    for (const auto& [body, reason] : readers) {
        // Points the import at this script for one pass only; the old value is back when the pass
        // ends.
        const ScopedVariable reader(import_detail::kSheetReaderVariable,
                                    script("reader" + std::to_string(n++), body));
        expectRefused(path("good.xlsx"), reason);
    }
    {
        const ScopedVariable missing(import_detail::kSheetReaderVariable, path("no_such_reader"));
        // A reader that cannot be started is refused too, with the system's error text in the
        // reason.
        expectRefused(path("good.xlsx"), "the workbook reader " + path("no_such_reader") +
                                             " cannot be started: No such file or directory");
    }
    // A sound answer from another program is taken as it is.
    const ScopedVariable echo(
        import_detail::kSheetReaderVariable,
        script("echo", "printf '" + head + R"(\006\351\262\234\350\212\261END.')"));
    // The keyword comes from the script's answer, not from the workbook's own x.
    EXPECT_EQ(ReadKeywordFile(path("good.xlsx"), RankKind::Natural).keywords,
              std::vector<std::string>{"鲜花"});
}

TEST_F(WorkbookReader, TheReaderIsStoppedAtItsDeadlineAndLimits) {
    MakeXlsx(folder(), path("good.xlsx"), "ws['A1'] = '关键词'\nws['A2'] = 'x'");
    // Default limits with only the deadline cut to 300 ms, which the reason shows as 0.3 s.
    import_detail::SheetReaderLimits limits;
    limits.deadline = std::chrono::milliseconds(300);
    {
        // exec replaces the shell with sleep, so the process stopped at the deadline is the
        // sleeper itself.
        const ScopedVariable reader(import_detail::kSheetReaderVariable,
                                    script("sleeper", "exec sleep 30"));
        const KeywordFile read =
            import_detail::ReadWorkbookInChild(path("good.xlsx"), RankKind::Natural, limits);
        EXPECT_EQ(read.message, kImportUnreadable);
        EXPECT_EQ(read.reason, "the workbook reader took longer than 0.3 s and was stopped");
        EXPECT_EQ(read.size(), 0u);
    }
    // The real reader with the limits it is given: far too little memory for any workbook.
#ifndef VELQUIST_TEST_SHADOW_MEMORY
    limits = {};
    // 1 MiB of memory; the read must fail as unreadable, and its reason is printed if it does not.
    limits.memoryBytes = 1 << 20;
    const KeywordFile starved =
        import_detail::ReadWorkbookInChild(path("good.xlsx"), RankKind::Natural, limits);
    EXPECT_EQ(starved.message, kImportUnreadable) << starved.reason;
    EXPECT_EQ(starved.size(), 0u);
    // With its default limits the same reader reads the keyword x, so the failure above comes from
    // the memory limit.
    EXPECT_EQ(import_detail::ReadWorkbookInChild(path("good.xlsx"), RankKind::Natural).keywords,
              std::vector<std::string>{"x"});
#endif
}

// A compound file written here, small enough that its workbook stream lives in the mini stream,
// holding the records that xlwt never writes: shared texts that run on in a CONTINUE record and
// change from 8-bit to UTF-16 there, LABEL, RK and MULRK numbers, formulas with their cached
// number, text and truth value, BOOLERR, a workbook-defined date format, a time, a chart sheet
// before the worksheet; and a BIFF5 workbook whose texts are in the GBK code page.
constexpr const char* kHandWrittenXls = R"PY(
import struct, sys

def rec(t, data):
    return struct.pack('<HH', t, len(data)) + data

def ustr(text, wide):
    chars = text.encode('utf-16-le') if wide else text.encode('latin-1')
    return struct.pack('<HB', len(text), 1 if wide else 0) + chars

def compound(stream, name):
    # Version 3, 512-byte sectors: 0 sector table, 1 directory, 2 mini table, 3.. mini stream.
    end, free = 0xFFFFFFFE, 0xFFFFFFFF
    mini = stream + b'\0' * (-len(stream) % 64)
    minis = len(mini) // 64
    container = mini + b'\0' * (-len(mini) % 512)
    sectors = len(container) // 512
    fat = [0xFFFFFFFD, end, end] + [3 + i + 1 for i in range(sectors - 1)] + [end]
    fat += [free] * (128 - len(fat))
    minifat = [i + 1 for i in range(minis - 1)] + [end]
    minifat += [free] * (128 - len(minifat))
    def entry(label, kind, child, start, size):
        raw = label.encode('utf-16-le') + b'\0\0'
        return struct.pack('<64sHBBIII16sIQQIII', raw, len(raw), kind, 1, free, free, child,
                           b'\0' * 16, 0, 0, 0, start, size, 0)
    directory = entry('Root Entry', 5, 1, 3, len(mini)) + entry(name, 2, free, 0, len(stream))
    directory += b'\0' * (512 - len(directory))
    header = b'\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1' + b'\0' * 16 + struct.pack(
        '<HHHHH6sIIIIIIIII', 0x3E, 3, 0xFFFE, 9, 6, b'\0' * 6, 0, 1, 1, 0, 4096, 2, 1, end, 0)
    header += struct.pack('<109I', 0, *([free] * 108))
    return header + struct.pack('<128I', *fat) + directory + struct.pack('<128I', *minifat) + container

def workbook(version, globals_records, sheet_records, boundsheet):
    bof = lambda kind: rec(0x0809, struct.pack('<HHHHII', version, kind, 0, 0, 0, 0))
    head = bof(5) + b''.join(globals_records)
    chart = boundsheet(0, 2, 'Chart')  # a chart sheet first: passed over
    size = len(head) + len(chart) + len(boundsheet(0, 0, 'S1')) + len(rec(0x000A, b''))
    return head + chart + boundsheet(size, 0, 'S1') + rec(0x000A, b'') + bof(0x10) + \
        b''.join(sheet_records) + rec(0x000A, b'')

cell = lambda row, col, xf: struct.pack('<HHH', row, col, xf)
rk_int = lambda n: struct.pack('<I', (n << 2) | 2)
xf = lambda fmt: rec(0x00E0, struct.pack('<HH', 0, fmt) + b'\0' * 16)

# BIFF8: 8-bit "abcdef", then UTF-16 "玫瑰" behind the CONTINUE record's own flags byte.
sst = rec(0x00FC, struct.pack('<II', 2, 2) + ustr('关键词', True) + struct.pack('<HB', 8, 0) + b'abcdef') + \
    rec(0x003C, b'\x01' + '玫瑰'.encode('utf-16-le'))
string_result = rec(0x0207, struct.pack('<HB', 12, 0) + b'formula ') + rec(0x003C, b'\x00text')
biff8 = workbook(0x0600,
    [rec(0x0042, struct.pack('<H', 1200)),
     rec(0x041E, struct.pack('<H', 164) + ustr('yyyy"年"m"月"d"日"', True)),
     xf(0), xf(164), xf(14), xf(20), sst],
    [rec(0x00FD, cell(0, 0, 0) + struct.pack('<I', 0)),
     rec(0x00FD, cell(1, 0, 0) + struct.pack('<I', 1)),
     rec(0x0204, cell(2, 0, 0) + ustr('label text', False)),
     rec(0x027E, cell(3, 0, 0) + rk_int(42)),
     rec(0x00BD, struct.pack('<HH', 4, 0) + struct.pack('<H', 0) + struct.pack('<I', 0x3FF80000) +
         struct.pack('<H', 2) + rk_int(45296) + struct.pack('<H', 1)),
     rec(0x0006, cell(5, 0, 0) + struct.pack('<d', 7.25) + b'\0' * 6),
     rec(0x0006, cell(6, 0, 0) + b'\x00\0\0\0\0\0\xFF\xFF' + b'\0' * 6), string_result,
     rec(0x0205, cell(7, 0, 0) + b'\x01\x00'),
     rec(0x0205, cell(8, 0, 0) + b'\x07\x01'),
     rec(0x0006, cell(9, 0, 0) + b'\x01\0\x00\0\0\0\xFF\xFF' + b'\0' * 6),
     rec(0x0203, cell(10, 0, 1) + struct.pack('<d', 45296.5)),
     rec(0x0203, cell(11, 0, 3) + struct.pack('<d', 0.5)),
     rec(0x0203, cell(12, 0, 2) + struct.pack('<d', 60))],
    lambda offset, kind, label: rec(0x0085, struct.pack('<IBBBB', offset, 0, kind, len(label), 0) + label.encode()))
open(sys.argv[1], 'wb').write(compound(biff8, 'Workbook'))

gbk = lambda text: struct.pack('<H', len(text.encode('gbk'))) + text.encode('gbk')
biff5 = workbook(0x0500, [rec(0x0042, struct.pack('<H', 936))],
    [rec(0x0204, cell(0, 1, 0) + gbk('关键词')), rec(0x0204, cell(1, 1, 0) + gbk('鲜花'))],
    lambda offset, kind, label: rec(0x0085, struct.pack('<IBBB', offset, 0, kind, len(label)) + label.encode()))
open(sys.argv[2], 'wb').write(compound(biff5, 'Book'))
)PY";

TEST_F(WorkbookReader, XlsRecordsBeyondWhatXlwtWrites) {
    // The script writes the BIFF8 workbook to the first path and the BIFF5 one to the second.
    RunPython(folder(), kHandWrittenXls, {path("biff8.xls"), path("biff5.xls")});
    // Row 0 holds the heading 关键词 and is not returned; each of the twelve rows after it gives one
    // keyword, in row order.
    const KeywordFile biff8 = ReadKeywordFile(path("biff8.xls"), RankKind::Natural);
    ASSERT_TRUE(biff8.ok()) << biff8.reason;
    // In order: a shared text joined across its CONTINUE record, a LABEL, an RK integer, a MULRK
    // value, a formula's cached number, a formula text result, a BOOLERR truth value and error,
    // and a formula truth value. Then come a date in the workbook-defined format, a time, and
    // serial 60 read as 1900-02-29. The MULRK row also has a value in column B, which is not under
    // the heading and is left out.
    EXPECT_EQ(biff8.keywords, (std::vector<std::string>{"abcdef玫瑰", "label text", "42", "1.5",
                                                        "7.25", "formula text", "1", "#DIV/0!", "0",
                                                        "2024-01-05", "12:00:00", "1900-02-29"}));
    const KeywordFile biff5 = ReadKeywordFile(path("biff5.xls"), RankKind::Natural);
    ASSERT_TRUE(biff5.ok()) << biff5.reason;
    // The BIFF5 cells sit in column B under the heading, and the GBK-coded text comes back as 鲜花.
    EXPECT_EQ(biff5.keywords, std::vector<std::string>{"鲜花"});
}

}  // namespace
}  // namespace velquist
