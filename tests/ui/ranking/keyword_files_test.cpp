// The keyword files of the ranking pages: imports of every file kind on both pages with the new
// rows ticked, the refusals with their texts, the import help, and exports through both paths,
// read back by an independent reader (Python's openpyxl).

#include <QCheckBox>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTreeWidget>
#include <QtTest>
#include <memory>

#include "../../records/kept_pages_fixture.h"
#include "core/settings.h"
#include "records/serp_export.h"
#include "rank_history_test_support.h"
#include "ranking_test_support.h"
#include "ui/common/file_chooser.h"
#include "ui/ranking/dialog_example.h"
#include "ui/ranking/dialog_export_select.h"
#include "ui/ranking/dialog_sem.h"
#include "ui/ranking/dialog_seo.h"
#include "ui/skin/skin.h"
#include "ui/skin/ybutton.h"
#include "ui_test_support.h"

using namespace velquist;
using namespace velquist::testing;
using velquist::ui::CDialogExportSelectSeo;
using velquist::ui::CDialogSem;
using velquist::ui::CDialogSeo;
using velquist::ui::CRankingListPage;
using velquist::ui::FileRequest;

namespace {

// Drives the natural (CDialogSeo) and paid (CDialogSem) ranking pages through their keyword import
// and export buttons. ScriptedChooser answers every file dialog, ScriptedNotifier catches messages
// and questions, and RecordingOpener catches opened files. Every case builds a fresh FilesFixture,
// which seeds a database with sites and keywords, shows both pages and waits for their rows.
// Imports are checked through the ticked rows, the messages shown and the tree of plans and units.
// Exports are checked by reading the workbook back with Python's openpyxl and comparing it with
// the list's visible columns. Import workbooks are written by the same interpreter, with xlwt for
// .xls and openpyxl for .xlsx.
constexpr int kWaitMs = 20000;
// FilesFixture stores kGamma disabled, so the export cases expect its column to be left out.
const QString kAlpha = QStringLiteral("www.alpha.com");
const QString kBeta = QStringLiteral("shop.beta.cn");
const QString kGamma = QStringLiteral("www.gamma.com");

// Debian's interpreter, where python3-openpyxl and python3-xlwt live.
const QString kPython = QStringLiteral("/usr/bin/python3");

// Runs a Python script with arguments; its standard output, or a failed test.
QString RunPython(const QString& script, const QStringList& args) {
    QProcess python;
    python.start(kPython, QStringList{QStringLiteral("-c"), script} + args);
    // A run that takes longer than 30 seconds or exits nonzero gives back a marker text instead of
    // aborting, so the caller's comparison fails and the Python error is logged.
    if (!python.waitForFinished(30000) || python.exitCode() != 0) {
        qWarning("python failed: %s", python.readAllStandardError().constData());
        return QStringLiteral("<python failed>");
    }
    return QString::fromUtf8(python.readAllStandardOutput());
}

// A sheet of a workbook as openpyxl reads it: the sheet's name, then one line per row, cells
// joined by tabs. Nothing when the workbook has no such sheet.
QStringList ReadWorkbook(const QString& path, int sheet = 0) {
    // Sheets are picked by index, and an index past the last sheet prints nothing, so the result
    // is empty; the tests use that to prove no second sheet was written. None cells become empty
    // text and other values go through str(), so a number reads back as its digits.
    const QString out = RunPython(QStringLiteral(R"(import sys, openpyxl
wb = openpyxl.load_workbook(sys.argv[1])
if int(sys.argv[2]) < len(wb.worksheets):
    ws = wb.worksheets[int(sys.argv[2])]
    sys.stdout.write(ws.title + '\n')
    for row in ws.iter_rows(values_only=True):
        sys.stdout.write('\t'.join('' if v is None else str(v) for v in row) + '\n')
)"),
                                  {path, QString::number(sheet)});
    // Empty lines are skipped, so a row whose only cell is empty disappears instead of showing as
    // a blank line.
    QStringList lines = out.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    // Later sheets keep their title as the first line, which lets a caller check a sheet's name
    // with value(0).
    if (sheet == 0 && !lines.isEmpty()) lines.removeFirst();  // the first sheet's name is Excel's
    return lines;
}

// The list as a person reads it: the keyword and every visible column after it.
QStringList VisibleRows(const ui::CMyReportControl* list, const QList<int>& rows) {
    QStringList lines;
    const auto* model = list->reportModel();
    for (int row : rows) {
        QStringList cells;
        // Column 0 is never read. Visibility is checked per column here and in VisibleHeaders, so
        // a hidden site column drops out of both and headers and rows stay aligned.
        for (int column = 1; column < model->reportColumnCount(); ++column)
            if (!list->isColumnHidden(column)) cells << Cell(list, row, column);
        lines << cells.join(QLatin1Char('\t'));
    }
    return lines;
}

// The header line that matches VisibleRows: the same columns from 1 on, hidden ones skipped,
// joined by tabs into a one-item list so it can be put in front of the rows.
QStringList VisibleHeaders(const ui::CMyReportControl* list) {
    QStringList headers;
    const auto* model = list->reportModel();
    for (int column = 1; column < model->reportColumnCount(); ++column)
        if (!list->isColumnHidden(column)) headers << model->column(column).header;
    return {headers.join(QLatin1Char('\t'))};
}

// Encodes text as UTF-16 little-endian with the FF FE byte-order mark in front, byte by byte, so
// no codec is involved. Each QChar is one UTF-16 code unit written low byte first: 'w' (0x0077)
// becomes 77 00.
QByteArray Utf16Le(const QString& text) {
    QByteArray bytes("\xFF\xFE", 2);
    for (QChar c : text) {
        bytes += static_cast<char>(c.unicode() & 0xFF);
        bytes += static_cast<char>(c.unicode() >> 8);
    }
    return bytes;
}

// A row as the import cases name it: the keyword, and for paid rows its unit and plan.
QString RowLine(const ui::CMyReportControl* list, int row, bool paid) {
    // Columns 1, 2 and 3 are read, so for the paid list the line is keyword, unit, plan in that
    // order, the same order as the tab-separated expectations in the import cases.
    QStringList cells{Cell(list, row, 1)};
    if (paid) cells << Cell(list, row, 2) << Cell(list, row, 3);
    return cells.join(QLatin1Char('\t'));
}

// Copies collectTicked into a QList so it can be iterated alongside Qt types. The import test
// relies on this order being list order.
QList<int> TickedRows(const ui::CMyReportControl* list) {
    QList<int> rows;
    for (int row : list->collectTicked()) rows << row;
    return rows;
}

// Answers every file dialog with the next scripted path ("" cancels) and keeps the requests.
class ScriptedChooser {
  public:
    // Installs the lambda as the process-wide chooser. It captures this, which is why copying is
    // deleted and why the destructor clears it with an empty function. Each request is stored
    // before the answer is picked, so a cancelled dialog still counts in requests.
    ScriptedChooser() {
        ui::SetFileChooser([this](const FileRequest& request) {
            requests.push_back(request);
            if (answers.empty()) return QString();
            const QString answer = answers.front();
            answers.pop_front();
            return answer;
        });
    }
    ~ScriptedChooser() { ui::SetFileChooser({}); }
    ScriptedChooser(const ScriptedChooser&) = delete;
    ScriptedChooser& operator=(const ScriptedChooser&) = delete;

    // Consumed from the front, one per dialog; once empty, every further dialog gets an empty
    // string and is cancelled.
    std::deque<QString> answers;
    std::vector<FileRequest> requests;
};

// Three sites (the third disabled), natural keywords 旧词一 and 旧词二, paid keyword 旧付费词 in
// plan 春季推广 / unit 鲜花, and both pages.
struct FilesFixture {
    // Starts from cleared process flags, then writes three sites, two natural keywords and one
    // paid keyword. The refusal cases later check for exactly 2 and 1 keywords. A failed paid
    // insert stops the run with qFatal.
    FilesFixture() {
        ResetProcessFlags();
        UseSites(data.paths.databasePath,
                 {{kAlpha.toStdString(), 1}, {kBeta.toStdString(), 1}, {kGamma.toStdString(), 0}});
        AddNatural(data.paths.databasePath, {"旧词一", "旧词二"});
        SilentNotifier silent;
        if (!addPaidKeywords(data.paths.databasePath, {{"旧付费词", "鲜花", "春季推广"}}, silent)
                 .committed)
            qFatal("cannot add the paid keyword");
        // Both pages share one context built from the fixture's paths. Each is sized and shown
        // before its rows are awaited, so QTest clicks reach visible widgets.
        ui::RankingPageContext context;
        context.paths = data.paths;
        natural = std::make_unique<CDialogSeo>(context);
        natural->resize(1100, 500);
        natural->show();
        paid = std::make_unique<CDialogSem>(context);
        paid->resize(1100, 500);
        paid->show();
        WaitForRows(natural.get());
        WaitForRows(paid->keywordPane());
    }
    // The pages are destroyed before the other members, so their teardown still has the chooser,
    // notifier, opener and data folder around. Flags are reset last so the next fixture starts
    // clean.
    ~FilesFixture() {
        natural.reset();
        paid.reset();
        ResetProcessFlags();
    }

    // Only joins a name onto the data folder and creates nothing, which lets a case name a file
    // that is never written.
    QString file(const QString& name) const {
        return QString::fromStdString(data.folder.path()) + QLatin1Char('/') + name;
    }
    // Returns the written file's path; a failed open or a short write ends the run with qFatal.
    QString write(const QString& name, const QByteArray& bytes) const {
        QFile out(file(name));
        if (!out.open(QIODevice::WriteOnly) || out.write(bytes) != bytes.size())
            qFatal("cannot write %s", qPrintable(name));
        return out.fileName();
    }
    // The paid page's list lives in its keyword pane, so both pages are reached through the same
    // CRankingListPage interface.
    CRankingListPage* page(bool paidPage) const {
        return paidPage ? static_cast<CRankingListPage*>(paid->keywordPane()) : natural.get();
    }
    // Presses the page's button and waits until its worker has reported back.
    void importThrough(CRankingListPage* page) const {
        // The spy exists before the click, so a finish signalled during the click is still
        // recorded. When the click leaves the page idle, as after a cancelled dialog, nothing is
        // awaited.
        QSignalSpy done(page, &CRankingListPage::importFinished);
        QTest::mouseClick(page->tool(CRankingListPage::kImport), Qt::LeftButton);
        if (page->importing()) QVERIFY(done.wait(kWaitMs));
    }
    // Same pattern for exports, keyed on exporting() and exportFinished.
    void exportThrough(CRankingListPage* page) const {
        QSignalSpy done(page, &CRankingListPage::exportFinished);
        QTest::mouseClick(page->tool(CRankingListPage::kExport), Qt::LeftButton);
        if (page->exporting()) QVERIFY(done.wait(kWaitMs));
    }

    // Declaration order matters: data comes first because the constructor body uses its paths, and
    // the notifier, chooser and opener are in place before either page is created.
    DataFolder data;
    ScriptedNotifier notifier;
    ScriptedChooser chooser;
    RecordingOpener opener;
    std::unique_ptr<CDialogSeo> natural;
    std::unique_ptr<CDialogSem> paid;
};

}  // namespace

// Each slot builds its own fixtures, so slots share no state apart from the XDG_CONFIG_HOME
// change, which is put back.
class KeywordFilesTest : public QObject {
    Q_OBJECT

  private slots:
    // Five cases: txt with a byte-order mark and CRLF, UTF-16 csv, xlsx, xls, and a paid txt. Each
    // runs on the page its paid flag picks.
    void everyFileKindImportsOnBothPagesWithTheNewRowsTicked() {
        // A case carries either raw bytes or a Python snippet that fills ws. rows lists only the
        // new rows; the row ticked beforehand is added in front of them when comparing.
        const struct Case {
            const char* name;
            bool paid;
            const char* file;
            QByteArray text;       // the file's bytes, for text files
            const char* workbook;  // Python building `ws`, for workbooks
            QStringList rows;      // keyword (paid: unit, plan) of the new rows, in list order
            bool repeated;         // the file holds a keyword the list has already
        } cases[] = {
            {"natural txt, UTF-8 mark and CRLF",
             false,
             "words.txt",
             QByteArray("\xEF\xBB\xBF  鲜花速递 \r\n办公家具\r\n\r\n旧词一\r\n"),
             nullptr,
             {"鲜花速递", "办公家具"},
             true},
            {"natural csv in UTF-16 LE",
             false,
             "words.csv",
             Utf16Le(QStringLiteral("玫瑰花,批发\r\nwedding")),
             nullptr,
             {"玫瑰花,批发", "wedding"},
             false},
            {"natural xlsx with the heading in B1 and a number",
             false,
             "words.xlsx",
             {},
             "ws['A1'] = 'x'\nws['B1'] = '关键词'\nws['B2'] = '鲜花'\nws['B3'] = 12345\n"
             "ws['B5'] = '空行之后'",
             {"鲜花", "12345"},
             false},
            {"paid xls with plan and unit columns",
             true,
             "paid.xls",
             {},
             "for c, h in enumerate(['推广单元', '关键词', '推广计划']): ws.write(0, c, h)\n"
             "ws.write(1, 0, '家具'); ws.write(1, 1, '办公桌'); ws.write(1, 2, '秋季推广')\n"
             "ws.write(2, 1, '会议桌')",
             {"办公桌\t家具\t秋季推广", "会议桌\t默认\t默认"},
             false},
            {"paid txt goes to 默认",
             true,
             "paid.txt",
             QByteArray("礼品卡\n旧付费词\n"),
             nullptr,
             {"礼品卡\t默认\t默认", "旧付费词\t默认\t默认"},
             false},
        };
        // A fresh fixture per case, so an earlier import never turns a later keyword into a
        // repeat.
        for (const Case& c : cases) {
            FilesFixture f;
            CRankingListPage* page = f.page(c.paid);
            const QString path = f.file(QString::fromUtf8(c.file));
            // The snippet runs after a preamble that creates wb and ws (xlwt for .xls, openpyxl
            // otherwise) and before a save to the target path.
            if (c.workbook) {
                const bool xls = path.endsWith(QLatin1String(".xls"));
                RunPython(QStringLiteral("import sys, openpyxl, xlwt\n") +
                              (xls ? QStringLiteral("wb = xlwt.Workbook(encoding='utf-8')\n"
                                                    "ws = wb.add_sheet('S1')\n")
                                   : QStringLiteral("wb = openpyxl.Workbook()\nws = wb.active\n")) +
                              QString::fromUtf8(c.workbook) +
                              QStringLiteral("\nwb.save(sys.argv[1])\n"),
                          {path});
            } else {
                f.write(QString::fromUtf8(c.file), c.text);
            }
            // A keyword ticked before the import stays ticked.
            page->list()->setRowTicked(0, true);
            // Row 0's line is captured before the import. The ticked rows must equal this line
            // followed by the new rows, so the new rows have to come after it in list order.
            const QString ticked = RowLine(page->list(), 0, c.paid);
            f.chooser.answers = {path};
            f.importThrough(page);

            // The import dialog opens files rather than saving, and one filter offers all four
            // accepted extensions.
            QVERIFY2(!f.chooser.requests.front().save, c.name);
            QCOMPARE(f.chooser.requests.front().filter,
                     QStringLiteral("文件格式 (*.xlsx *.xls *.txt *.csv)"));
            // Only the first case holds a keyword the list already has (旧词一), so only it expects
            // the partial message. The paid txt's 旧付费词 goes to 默认/默认, so it counts as new, as its
            // expected row shows.
            QCOMPARE(f.notifier.messages,
                     std::vector<std::string>{
                         c.repeated ? "您添加的内容包含已有的或重复的项，其余项已添加完毕"
                                    : "添加完毕"});
            // Traced for the first case: the mark is dropped, "  鲜花速递 " is trimmed, the empty line
            // is skipped and 旧词一 is refused, leaving two new rows. The csv keeps "玫瑰花,批发" whole.
            // The xlsx reads column B under its 关键词 heading, turns 12345 into text and leaves out
            // B5, which follows the empty B4.
            QStringList shown;
            for (int row : TickedRows(page->list())) shown << RowLine(page->list(), row, c.paid);
            // For natural rows the split leaves only the keyword, so mid(1) is empty and the tree
            // check below does nothing. Paid rows check both their unit and their plan, 默认
            // included.
            QCOMPARE(shown, QStringList{ticked} + c.rows);
            // The tree shows the plans and units the file brought.
            for (const QString& row : c.rows)
                for (const QString& name : row.split(QLatin1Char('\t')).mid(1))
                    QVERIFY2(!f.paid->treePane()
                                  ->tree()
                                  ->findItems(name, Qt::MatchExactly | Qt::MatchRecursive)
                                  .isEmpty(),
                             qPrintable(name));
            // Once the worker has reported back, the import button is enabled again.
            QVERIFY(page->tool(CRankingListPage::kImport)->isEnabled());
        }
    }

    void refusedFilesAddNothingAndSayWhy() {
        // A null bytes array means the file is never written, which differs from blank.txt, whose
        // bytes are only whitespace. The upper-case WORDS.TXT is refused just like .doc, and text
        // under .xlsx or .xls names cannot be imported.
        const struct Case {
            const char* file;
            QByteArray bytes;
            const char* message;
        } cases[] = {
            {"WORDS.TXT", "鲜花\r\n", "文件扩展名不正确"},
            {"words.doc", "鲜花\r\n", "文件扩展名不正确"},
            {"blank.txt", " \r\n\t\r\n\r\n", "该文档无内容"},
            {"renamed.xlsx", "this is text, not a zip", "无法导入的文档"},
            {"text.xls", "关键词\r\n鲜花\r\n", "无法导入的文档"},
            {"missing.txt", {}, "无法导入的文档"},
        };
        for (const Case& c : cases) {
            FilesFixture f;
            const QString name = QString::fromUtf8(c.file);
            // isNull picks out only the missing case, since every other case has non-null bytes.
            const QString path = c.bytes.isNull() ? f.file(name) : f.write(name, c.bytes);
            // Each file is tried on both pages in one fixture. Messages are cleared in between so
            // each page's single message is checked on its own.
            for (bool paid : {false, true}) {
                f.notifier.messages.clear();
                f.chooser.answers = {path};
                f.importThrough(f.page(paid));
                QCOMPARE(f.notifier.messages, std::vector<std::string>{c.message});
            }
            // Nothing was added on either page: the fixture's two natural keywords and one paid
            // keyword are still the only ones.
            QCOMPARE(f.data.count("SELECT COUNT(*) FROM seokeyword"), 2);
            QCOMPARE(f.data.count("SELECT COUNT(*) FROM keyword"), 1);
        }

        // A workbook without the heading follows the rules' message.
        FilesFixture f;
        const QString workbook = f.file(QStringLiteral("no-heading.xlsx"));
        // The only heading text sits in A1 and is not 关键词, so the rules message is expected rather
        // than the read error.
        RunPython(QStringLiteral("import sys, openpyxl\nwb = openpyxl.Workbook()\n"
                                 "wb.active['A1'] = '词'\nwb.active['A2'] = '鲜花'\n"
                                 "wb.save(sys.argv[1])\n"),
                  {workbook});
        f.chooser.answers = {workbook};
        f.importThrough(f.natural.get());
        QCOMPARE(f.notifier.messages,
                 std::vector<std::string>{"导入的Excel不符合规则，请查看“导入说明”！"});

        // A cancelled file dialog does nothing at all.
        f.notifier.messages.clear();
        // The earlier import used up the answers, so the chooser returns an empty path and the
        // import ends with no message and no new row.
        f.importThrough(f.natural.get());
        QVERIFY(f.notifier.messages.empty());
        QCOMPARE(f.data.count("SELECT COUNT(*) FROM seokeyword"), 2);
    }

    void aRunningImportKeepsTheWindowFreeAndBlocksAQueryStart() {
        FilesFixture f;
        QByteArray lines;
        // The 100000 distinct lines keep the worker busy long enough that it is still running when
        // the click returns, and none of them is a repeat.
        for (int i = 0; i < 100000; ++i) lines += "关键词" + QByteArray::number(i) + "\r\n";
        f.chooser.answers = {f.write(QStringLiteral("big.txt"), lines)};
        QSignalSpy done(f.natural.get(), &CRankingListPage::importFinished);
        QTest::mouseClick(f.natural->tool(CRankingListPage::kImport), Qt::LeftButton);
        // The click has returned while the file is still being read and added.
        QVERIFY(f.natural->importing());
        QVERIFY(!f.natural->tool(CRankingListPage::kImport)->isEnabled());
        f.natural->list()->setRowTicked(0, true);
        // Starting a query needs a ticked row, so row 0 is ticked first. The start is refused with
        // the wait message and no run begins.
        QTest::mouseClick(f.natural->tool(CRankingListPage::kStart), Qt::LeftButton);
        QCOMPARE(f.notifier.messages, std::vector<std::string>{"正在查排名，请稍后再试。"});
        QVERIFY(!f.natural->runActive());
        QVERIFY(done.wait(kWaitMs));
        // Counts: 2 seeded rows plus 100000 imported give 100002. The ticked rows are row 0 plus
        // every new row, 100001.
        QCOMPARE(f.natural->rows().size(), std::size_t(100002));
        QCOMPARE(f.natural->list()->tickedCount(), 100001);
    }

    void importHelpShowsThePictureUnderItsCaption() {
        FilesFixture f;
        bool shown = false;
        // The callback runs while the help dialog is modal. The picture must match the skin
        // picture's own size and must not be empty, so two empty sizes cannot pass as a match.
        WhenModalShown<ui::CDialogExample>([&shown](ui::CDialogExample* help) {
            shown = help->captionText() == QStringLiteral("导入说明") &&
                    help->pictureRect().size() ==
                        QPixmap(ui::SkinPath(QStringLiteral("daorushuoming.png"))).size() &&
                    !help->pictureRect().isEmpty();
        });
        QTest::mouseClick(f.paid->keywordPane()->tool(CRankingListPage::kImportHelp),
                          Qt::LeftButton);
        QVERIFY(shown);
    }

    void tickedRowsExportAsTheListShowsThem() {
        FilesFixture f;
        // Both keywords get a query time. Keyword 1 gets text ranks for all three sites, and
        // keyword 2 gets a failed query for alpha.
        f.data.exec(
            "UPDATE seokeyword SET time='2026-05-01 10:00:00';"
            "INSERT INTO seorank (keywordId,url,rank,rankNum) VALUES "
            "(1,'www.alpha.com','第3名，第1页',3),(1,'shop.beta.cn','无',10),"
            "(1,'www.gamma.com','第1名，第1页',1),(2,'www.alpha.com','查询失败',0)");
        // A history entry for 旧词一 is appended too, so a second sheet would have content if the
        // ticked path wrote one.
        AppendCheck(
            f.data.paths.databasePath, {RankKind::Natural, "旧词一", "", ""}, 1777600000,
            {Ranked("www.alpha.com", 5), Absent("shop.beta.cn"), Ranked("www.gamma.com", 1)});
        // The wizard's choice of the history sheet does not reach the ticked path.
        QVERIFY(RankSettings(f.data.paths.settingsPath).writeExportHistory(true));
        f.natural->reload();
        QVERIFY(WaitForRows(f.natural.get()));
        // With every row ticked the export takes the ticked path, and the test installs no wizard
        // handler. The two answers confirm the count question and then accept opening the file.
        f.natural->list()->tickAll();
        const QString target = f.file(QStringLiteral("report"));
        f.chooser.answers = {target};
        f.notifier.answers = {true, true};
        f.exportThrough(f.natural.get());

        // One question before the export, one after it: nothing about the history.
        QCOMPARE(f.notifier.questions.size(), std::size_t(2));
        QCOMPARE(f.notifier.questions.front(),
                 std::string("你总共选择了[ 2 ]个关键词。确定导出吗？"));
        // The save request's default name is a date and time in the pattern yyyy-MM-dd_hh-mm-ss
        // followed by SEO.xlsx.
        const FileRequest& request = f.chooser.requests.front();
        QVERIFY(request.save);
        QVERIFY2(QRegularExpression(QStringLiteral(R"(^\d{4}-\d\d-\d\d_\d\d-\d\d-\d\dSEO\.xlsx$)"))
                     .match(request.defaultName)
                     .hasMatch(),
                 qPrintable(request.defaultName));
        // The chosen name gets its extension; the workbook holds what the list shows, the
        // disabled site left out.
        const QString written = target + QStringLiteral(".xlsx");
        // The whole first sheet equals the visible headers followed by both rows, so times and
        // rank texts must match the list character for character. The next comparison pins the
        // header itself, so a site column missing on both sides cannot go unnoticed.
        QCOMPARE(ReadWorkbook(written),
                 VisibleHeaders(f.natural->list()) + VisibleRows(f.natural->list(), {0, 1}));
        QCOMPARE(ReadWorkbook(written).front(),
                 QStringLiteral("关键词\t查询时间\tshop.beta.cn\twww.alpha.com"));
        // Index 1 reads nothing, so no second sheet exists even though the history setting was
        // switched on.
        QCOMPARE(ReadWorkbook(written, 1), QStringList());
        // The closing question names the file with its added extension and the folder it was
        // written to.
        QCOMPARE(f.notifier.questions.back(), "成功导出文件 [ report.xlsx ] \r\n到 [ " +
                                                  f.data.folder.path() +
                                                  " ] \r\n需要现在打开该文件吗 ？");
        // Accepting the question hands the written file to the opener as a file URL.
        QCOMPARE(f.opener.opened, std::vector<QString>{QUrl::fromLocalFile(written).toString()});
        QVERIFY(f.natural->tool(CRankingListPage::kExport)->isEnabled());
    }

    void theWizardChoosesWhichKeywordsOfTheListGo() {
        const struct Case {
            const char* button;
            QList<int> rows;  // of the paid list: 旧付费词 (queried), 新词 (not)
            bool history;     // the wizard's box for the sheet "排名历史"
        } cases[] = {
            {"allButton", {0, 1}, true},
            {"finishedButton", {0}, false},
            {"unqueriedButton", {1}, false},
        };
        for (const Case& c : cases) {
            FilesFixture f;
            SilentNotifier silent;
            // A second paid keyword in another unit of the same plan. Only 旧付费词 gets a time and
            // rank rows, which makes it the queried one.
            addPaidKeywords(f.data.paths.databasePath, {{"新词", "家具", "春季推广"}}, silent);
            f.data.exec(
                "UPDATE keyword SET time='2026-05-01 10:00:00' WHERE keyword='旧付费词';"
                "INSERT INTO semrank (keywordId,url,rank,rankNum) VALUES "
                "(1,'www.alpha.com','左1',1),(1,'shop.beta.cn','右2',52)");
            f.paid->reloadAfterAdd(0);
            CRankingListPage* pane = f.paid->keywordPane();
            QVERIFY(WaitForRows(pane));
            // No row is ticked, so the export button opens the wizard instead of the ticked path.
            pane->list()->untickAll();
            QCOMPARE(pane->rows().size(), std::size_t(2));
            const QString target = f.file(QStringLiteral("paid.xlsx"));
            f.chooser.answers = {target};
            // The only answer given is to the open question, and it declines.
            f.notifier.answers = {false};
            bool wizard = false;
            // Inside the modal loop the wizard must show its caption, the paid kind and the
            // history box off. The case's box click and button click are made there.
            WhenModalShown<CDialogExportSelectSeo>([&wizard, &c](CDialogExportSelectSeo* dialog) {
                wizard = dialog->captionText() == QStringLiteral("导出向导") &&
                         dialog->kind() == RankKind::Paid && !dialog->withHistory();
                if (c.history) QTest::mouseClick(dialog->historyBox(), Qt::LeftButton);
                QTest::mouseClick(dialog->findChild<ui::CYButton*>(QString::fromUtf8(c.button)),
                                  Qt::LeftButton);
            });
            f.exportThrough(pane);
            QVERIFY2(wizard, c.button);
            QVERIFY(QRegularExpression(QStringLiteral("SEM\\.xlsx$"))
                        .match(f.chooser.requests.front().defaultName)
                        .hasMatch());
            // Paid workbooks put the plan before the unit, the list the other way round.
            QStringList expected{QStringLiteral(
                "关键词\t推广计划\t推广单元\t查询时间\tshop.beta.cn\twww.alpha.com")};
            // The expected rows reorder the list's cells: columns 1, 3, 2 give keyword, plan,
            // unit, and 4 to 6 give the time and the two enabled sites.
            for (int row : c.rows) {
                QStringList cells;
                for (int column : {1, 3, 2, 4, 5, 6}) cells << Cell(pane->list(), row, column);
                expected << cells.join(QLatin1Char('\t'));
            }
            QCOMPARE(ReadWorkbook(target), expected);
            // value(0) is the second sheet's title, or an empty string when no second sheet was
            // written.
            QCOMPARE(ReadWorkbook(target, 1).value(0),
                     c.history ? QStringLiteral("排名历史") : QString());
            // No: the file stays closed.
            QVERIFY(f.opener.opened.empty());
        }
    }

    // The wizard's last choice exports every kept result page of the list's kind, one row per
    // entry, with the user's sites named; with none kept it says so and writes nothing.
    void theWizardExportsTheKeptResultPages() {
        // A fixed check time. The expected workbook formats it with FormatLocalTime instead of
        // hard-coded text, so the result does not depend on the time zone.
        const std::int64_t checked = 1777600000;
        const struct Case {
            const char* name;
            bool kept;
        } cases[] = {{"kept pages", true}, {"none kept", false}};
        for (const Case& c : cases) {
            FilesFixture f;
            if (c.kept) {
                // Two pages for 旧词一: the first holds two entries and the second one, so ranks run
                // 1 and 2 on page 1 and 3 on page 2.
                QVERIFY(f.data.exec(testing::KeptCheckSql(
                                        {0, "旧词一", "", ""}, checked, 2,
                                        testing::NaturalPages(
                                            {{"a.example.org/1", "www.alpha.com/shop"},
                                             {"b.example.org"}}))
                                        .c_str()));
                // A paid page is not the natural list's to export.
                QVERIFY(f.data.exec(testing::KeptCheckSql({1, "旧付费词", "春季推广", "鲜花"},
                                                          checked, 1,
                                                          testing::PaidSlots({"c.example.org"}))
                                        .c_str()));
            }
            const QString target = f.file(QStringLiteral("kept.xlsx"));
            f.chooser.answers = {target};
            f.notifier.answers = {false};
            // The wizard's kept-pages button is pressed. The save dialog is requested in both
            // cases, since the default-name check below runs before the cases part.
            WhenModalShown<CDialogExportSelectSeo>([](CDialogExportSelectSeo* dialog) {
                QTest::mouseClick(dialog->keptPagesButton(), Qt::LeftButton);
            });
            f.exportThrough(f.natural.get());
            QVERIFY2(QRegularExpression(QStringLiteral(R"(SEO结果页\.xlsx$)"))
                         .match(f.chooser.requests.front().defaultName)
                         .hasMatch(),
                     qPrintable(f.chooser.requests.front().defaultName));
            // With nothing kept the export stops with its message, and the chosen file is never
            // created.
            if (!c.kept) {
                QCOMPARE(f.notifier.messages, std::vector<std::string>{kExportNoKeptPages});
                QVERIFY(!QFile::exists(target));
                continue;
            }
            const QString time = QString::fromStdString(FormatLocalTime(checked));
            QCOMPARE(ReadWorkbook(target),
                     (QStringList{
                         QStringLiteral("关键词\t查询时间\t排名\t页码\t网址\t域名\t我的网站"),
                         QStringLiteral("旧词一\t") + time +
                             QStringLiteral("\t1\t1\ta.example.org/1\texample.org\t"),
                         QStringLiteral("旧词一\t") + time +
                             QStringLiteral("\t2\t1\twww.alpha.com/shop\talpha.com\twww.alpha.com"),
                         QStringLiteral("旧词一\t") + time +
                             QStringLiteral("\t3\t2\tb.example.org\texample.org\t")}));
            // A kept-pages export that succeeds shows no message, and the open question was
            // declined.
            QVERIFY(f.notifier.messages.empty());
        }
    }

    // The wizard's box for the sheet "排名历史" starts as the last export left it.
    void theWizardRemembersTheHistoryChoice() {
        FilesFixture f;
        const std::int64_t checked = 1777600000;
        AppendCheck(
            f.data.paths.databasePath, {RankKind::Natural, "旧词一", "", ""}, checked,
            {Ranked("www.alpha.com", 5), Absent("shop.beta.cn"), Ranked("www.gamma.com", 1)});
        f.natural->reload();
        QVERIFY(WaitForRows(f.natural.get()));
        f.natural->list()->untickAll();
        // Four exports in a row. Each entry gives the box state the wizard must open with, whether
        // the box is clicked, and whether the sheet is then written and remembered. Traced: off
        // then click gives on; on stays on; on then click gives off; off stays off.
        const struct {
            bool boxAtStart;
            bool click;
            bool sheet;
        } exports[] = {
            {false, true, true}, {true, false, true}, {true, true, false}, {false, false, false}};
        for (const auto& each : exports) {
            const QString target = f.file(QStringLiteral("all.xlsx"));
            // The same target is reused, so the old file is removed first and a stale second sheet
            // cannot be read.
            QFile::remove(target);
            f.chooser.answers = {target};
            f.notifier.answers = {false};
            std::optional<bool> boxAtStart;
            WhenModalShown<CDialogExportSelectSeo>([&](CDialogExportSelectSeo* dialog) {
                boxAtStart = dialog->withHistory();
                if (each.click) QTest::mouseClick(dialog->historyBox(), Qt::LeftButton);
                QTest::mouseClick(dialog->choiceButton(ExportChoice::All), Qt::LeftButton);
            });
            f.exportThrough(f.natural.get());
            // boxAtStart stays empty if the wizard never opened, which fails this comparison.
            QCOMPARE(boxAtStart, std::optional<bool>(each.boxAtStart));
            QCOMPARE(RankSettings(f.data.paths.settingsPath).readExportHistory(), each.sheet);
            if (!each.sheet) {
                QCOMPARE(ReadWorkbook(target, 1), QStringList());
                continue;
            }
            // The history of the exported keywords and sites follows on its own sheet.
            const QString time = QString::fromStdString(FormatLocalTime(checked));
            QCOMPARE(ReadWorkbook(target, 1),
                     (QStringList{
                         QStringLiteral("排名历史"), QStringLiteral("关键词\t网址\t查询时间\t排名"),
                         QStringLiteral("旧词一\tshop.beta.cn\t") + time + QStringLiteral("\t无"),
                         QStringLiteral("旧词一\twww.alpha.com\t") + time +
                             QStringLiteral("\t第5名，第1页")}));
        }
        // A cancelled wizard keeps the last choice.
        WhenModalShown<CDialogExportSelectSeo>([](CDialogExportSelectSeo* dialog) {
            // The click turns the box on, but cancel keeps the stored choice off, as the last loop
            // left it.
            QTest::mouseClick(dialog->historyBox(), Qt::LeftButton);
            QTest::mouseClick(dialog->findChild<ui::CYButton*>(QStringLiteral("cancelButton")),
                              Qt::LeftButton);
        });
        f.exportThrough(f.natural.get());
        QVERIFY(!RankSettings(f.data.paths.settingsPath).readExportHistory());
    }

    void theSaveDialogOpensInTheDocumentsThenInTheLastExportFolder() {
        // A documents folder of the test's own, named in the user-dirs file.
        TempFolder config;
        // Both folders live in a temporary config folder, so the user's own documents folder is
        // never touched.
        const QString documents = QString::fromStdString(config.path()) + "/我的文档";
        const QString reports = QString::fromStdString(config.path()) + "/报表";
        QVERIFY(QDir().mkpath(documents) && QDir().mkpath(reports));
        QFile dirs(QString::fromStdString(config.file("user-dirs.dirs")));
        QVERIFY(dirs.open(QIODevice::WriteOnly));
        dirs.write("XDG_DOCUMENTS_DIR=\"" + documents.toUtf8() + "\"\n");
        dirs.close();
        // XDG_CONFIG_HOME points at the temporary folder so the user-dirs file above names the
        // documents folder. Restore puts the old value back when the test leaves, even after a
        // failed comparison returns early.
        const QByteArray oldConfig = qgetenv("XDG_CONFIG_HOME");
        qputenv("XDG_CONFIG_HOME", QByteArray::fromStdString(config.path()));
        struct Restore {
            QByteArray config;
            ~Restore() { qputenv("XDG_CONFIG_HOME", config); }
        } restore{oldConfig};

        FilesFixture f;
        // Each call ticks all rows and answers the save dialog with the given path (empty
        // cancels). It confirms the count question, declines opening, and returns the folder the
        // save dialog opened in.
        const auto exportTicked = [&f](const QString& answer) {
            f.natural->list()->tickAll();
            f.chooser.answers = {answer};
            f.notifier.answers = {true, false};
            f.exportThrough(f.natural.get());
            return f.chooser.requests.back().folder;
        };
        // On the first export no folder is stored yet, so the dialog opens in documents. The file
        // goes to reports, which becomes the remembered folder.
        QCOMPARE(exportTicked(reports + "/first.xlsx"), documents);
        QVERIFY(QFile::exists(reports + "/first.xlsx"));
        QCOMPARE(exportTicked(reports + "/second.xlsx"), reports);
        // A cancelled dialog and a failed export leave the last folder as it was.
        QCOMPARE(exportTicked(QString()), reports);
        // A path under a missing folder fails to save and gives the one failure message checked
        // below; the stored folder stays reports.
        QCOMPARE(exportTicked(documents + "/no/such/r.xlsx"), reports);
        QCOMPARE(exportTicked(QString()), reports);
        QCOMPARE(f.notifier.messages, std::vector<std::string>{"导出失败，无法保存该文件！"});
        // The settings hold reports, not the folder of the failed path.
        QCOMPARE(QString::fromStdString(RankSettings(f.data.paths.settingsPath).readExportFolder()),
                 reports);
        // A folder gone since opens the documents folder again.
        QVERIFY(QDir(reports).removeRecursively());
        // With reports removed, the stored folder is no longer offered and documents is used
        // again.
        QCOMPARE(exportTicked(QString()), documents);
    }

    void exportsThatCannotGoSayWhy() {
        FilesFixture f;
        // Nothing queried yet, so "查询完毕的" has no keyword.
        WhenModalShown<CDialogExportSelectSeo>([](CDialogExportSelectSeo* dialog) {
            QTest::mouseClick(dialog->choiceButton(ExportChoice::Finished), Qt::LeftButton);
        });
        f.exportThrough(f.natural.get());
        QCOMPARE(f.notifier.messages, std::vector<std::string>{"请先选择关键词"});
        // No save request was made, so the refusal comes before any file dialog.
        QVERIFY(f.chooser.requests.empty());

        // The wizard cancelled, then the save dialog cancelled: nothing happens.
        f.notifier.messages.clear();
        WhenModalShown<CDialogExportSelectSeo>([](CDialogExportSelectSeo* dialog) {
            QTest::mouseClick(dialog->findChild<ui::CYButton*>(QStringLiteral("cancelButton")),
                              Qt::LeftButton);
        });
        // A cancelled wizard makes no file request. The All choice then reaches the save dialog,
        // which gets an empty answer and cancels, so exactly one request is recorded.
        f.exportThrough(f.natural.get());
        WhenModalShown<CDialogExportSelectSeo>([](CDialogExportSelectSeo* dialog) {
            QTest::mouseClick(dialog->choiceButton(ExportChoice::All), Qt::LeftButton);
        });
        f.exportThrough(f.natural.get());
        QVERIFY(f.notifier.messages.empty());
        QCOMPARE(f.chooser.requests.size(), std::size_t(1));

        // A folder that does not exist, then a desktop that cannot open the file.
        f.natural->list()->tickAll();
        // Two exports through the ticked path, the first into a folder that does not exist and the
        // second to a valid path. The three answers confirm the first count question, confirm the
        // second, and accept opening the second file.
        f.chooser.answers = {f.file(QStringLiteral("no/such/folder/r.xlsx")),
                             f.file(QStringLiteral("r.xlsx"))};
        f.notifier.answers = {true, true, true};
        f.exportThrough(f.natural.get());
        QCOMPARE(f.notifier.messages, std::vector<std::string>{"导出失败，无法保存该文件！"});
        // The opener now reports no associated program, so accepting the open gives the
        // manual-open message while the file stays written.
        f.opener.setCode(ui::kOpenNoAssociation);
        f.exportThrough(f.natural.get());
        QCOMPARE(f.notifier.messages.back(), std::string("打开文件失败，请手动打开该文件！"));
        QVERIFY(QFile::exists(f.file(QStringLiteral("r.xlsx"))));
    }
};

// QTEST_MAIN builds the application object and runs the private slots in order; the moc include
// supplies the Q_OBJECT code for this class.
QTEST_MAIN(KeywordFilesTest)
#include "keyword_files_test.moc"
