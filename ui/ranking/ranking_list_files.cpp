// The keyword files of a ranking page: the import of keyword files, its help picture, and the
// export of the list as a workbook. Reading, adding and writing run on worker threads; their
// messages are shown on the GUI thread once the worker is done.

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QUrl>
#include <ctime>
#include <limits>

#include "core/paths.h"
#include "core/settings.h"
#include "records/keyword_import.h"
#include "records/serp_export.h"
#include "ui/common/async_task.h"
#include "ui/common/file_chooser.h"
#include "ui/common/message_box.h"
#include "ui/common/qt_text.h"
#include "ui/common/report_control.h"
#include "ui/common/url_opener.h"
#include "ui/ranking/dialog_example.h"
#include "ui/ranking/dialog_export_select.h"
#include "ui/ranking/ranking_list_page.h"
#include "ui/skin/skin.h"
#include "ui/skin/ybutton.h"

namespace velquist::ui {

namespace {

constexpr const char* kImportFilter = "文件格式 (*.xlsx *.xls *.txt *.csv)";
constexpr const char* kExportFilter = "Worksheet Files (*.xlsx)";
constexpr const char* kWorkbookSuffix = ".xlsx";

// File names go to the libraries in the file system's own bytes.
std::string FileSystemName(const QString& path) { return QFile::encodeName(path).toStdString(); }

// Where the export's file dialog opens: the folder of the last export while it is there, else
// the user's documents folder, else the home folder; never the program's own folder.
QString ExportStartFolder(const std::string& settingsPath) {
    const QString last = Q(RankSettings(settingsPath).readExportFolder());
    if (!last.isEmpty() && QFileInfo(last).isDir()) return last;
    const QString documents = Q(DocumentsFolder());
    if (!documents.isEmpty() && QFileInfo(documents).isDir()) return documents;
    return QDir::homePath();
}

}  // namespace

void CRankingListPage::importKeywords() {
    if (importing()) return;
    const QString path = ChooseFile(
        this, {false, QStringLiteral("导入关键词"), QDir::homePath(), {}, Q(kImportFilter)});
    if (path.isEmpty()) return;
    const std::string file = FileSystemName(path);
    if (!HasImportableExtension(file)) {
        Notifier().showMessage(kImportBadExtension);
        return;
    }
    tool(kImport)->setEnabled(false);
    const RankKind kind = m_kind;
    m_importing = true;
    struct ImportOutcome {
        std::optional<AddOutcome> added;
        std::vector<std::string> messages;
    };
    RunThenCallback(
        this,
        [kind, file, db = m_context.paths.databasePath] {
            CollectingNotifier notes;
            ImportOutcome outcome;
            ImportKeywordFile(db, file, kind, notes,
                              [&outcome](const AddOutcome& add) { outcome.added = add; });
            outcome.messages = notes.take();
            return outcome;
        },
        [this](ImportOutcome outcome) {
            onImportDone(outcome.added, std::move(outcome.messages));
        },
        [] { return ImportOutcome{std::nullopt, {kImportUnreadable}}; });
}

void CRankingListPage::onImportDone(std::optional<AddOutcome> added,
                                    std::vector<std::string> messages) {
    // The list shows the new keywords before the add's last message is read.
    if (added) keywordsImported(*added);
    whenRowsShown([this, messages = std::move(messages)] {
        m_importing = false;
        for (const std::string& message : messages) Notifier().showMessage(message);
        tool(kImport)->setEnabled(!m_run);
        emit importFinished();
    });
}

void CRankingListPage::showImportHelp() {
    CDialogExample help(this);
    help.exec();
}

std::optional<CRankingListPage::ExportRequest> CRankingListPage::exportRowChoice() {
    const std::vector<int> ticked = m_list->collectTicked();
    if (ticked.size() > 1) {
        if (!Notifier().askYesNo(ExportConfirmTicked(ticked.size()), kDefaultCaption))
            return std::nullopt;
        // The rank-history sheet is the wizard's option only.
        return ExportRequest{ticked, false};
    }
    CDialogExportSelectSeo wizard(m_kind, m_context.paths.settingsPath, this);
    wizard.exec();
    if (wizard.keptPagesChosen()) return ExportRequest{{}, false, true};
    if (!wizard.choice()) return std::nullopt;
    ExportRequest request{{}, wizard.withHistory()};
    for (int row = 0; row < m_model.rowCount(); ++row)
        if (MatchesExportChoice(m_model.row(row).time, *wizard.choice()))
            request.rows.push_back(static_cast<int>(row));
    return request;
}

ExportTable CRankingListPage::makeExportTable(const std::vector<int>& rows) const {
    ExportTable table;
    table.kind = m_kind;
    // The enabled sites in site-list order, each with the cell it has in the rows.
    std::vector<std::size_t> cells;
    for (const PromotionSite& site : Process().promotionSites()) {
        const int cell = site.selected ? m_model.siteCellIndex(site.url) : -1;
        if (cell < 0) continue;
        table.sites.push_back(site.url);
        cells.push_back(static_cast<std::size_t>(cell));
    }
    table.rows.reserve(rows.size());
    for (int index : rows) {
        const RankRow& row = m_model.row(index);
        ExportRow out{row.keyword, row.plan, row.unit, row.time, {}};
        out.ranks.reserve(cells.size());
        for (std::size_t cell : cells)
            out.ranks.push_back(cell < row.cells.size() ? row.cells[cell].rankText : std::string());
        table.rows.push_back(std::move(out));
    }
    return table;
}

// The workbook an export writes, as the user names it, with its extension; empty when cancelled.
QString CRankingListPage::chooseWorkbookPath(const QString& title, const std::string& name) {
    QString path = ChooseFile(this, {true, title, ExportStartFolder(m_context.paths.settingsPath),
                                     Q(name) + kWorkbookSuffix, Q(kExportFilter)});
    if (!path.isEmpty() && !path.endsWith(QLatin1String(kWorkbookSuffix), Qt::CaseInsensitive))
        path += kWorkbookSuffix;
    return path;
}

void CRankingListPage::exportKeywords() {
    if (exporting()) return;
    const auto request = exportRowChoice();
    if (!request) return;
    if (request->keptPages) {
        exportKeptPages();
        return;
    }
    if (request->rows.empty()) {
        Notifier().showMessage(kExportNoKeyword);
        return;
    }
    const QString path = chooseWorkbookPath(QStringLiteral("导出报表"),
                                            DefaultExportFileName(m_kind, std::time(nullptr)));
    if (path.isEmpty()) return;
    tool(kExport)->setEnabled(false);
    m_exporting = true;
    RunThenCallback(
        this,
        [table = makeExportTable(request->rows), file = FileSystemName(path),
         history = HistoryOption{request->withHistory, m_context.paths.databasePath}] {
            return WriteExportWorkbook(table, file, history);
        },
        [this, path](const ExportResult& result) { onExportDone(result, path); },
        [] { return ExportResult{false, kExportWriteFailed, {}}; });
}

// Every kept entry of the list's kind, one row each. The entries are counted before anything is
// written: more than a worksheet holds is refused with the count.
void CRankingListPage::exportKeptPages() {
    const RankKind kind = m_kind;
    const QString path = chooseWorkbookPath(QStringLiteral("导出保存的搜索结果"),
                                            DefaultSerpExportFileName(kind, std::time(nullptr)));
    if (path.isEmpty()) return;
    tool(kExport)->setEnabled(false);
    m_exporting = true;
    RunThenCallback(
        this,
        [kind, file = FileSystemName(path), db = m_context.paths.databasePath] {
            SerpExportRequest request;
            request.kind = kind;
            request.period = {kEarliestTime, std::numeric_limits<std::int64_t>::max()};
            SerpExportResult written = WriteSerpWorkbook(db, request, file);
            if (!written.result.written && written.entries == 0 && written.result.message.empty())
                written.result.message = kExportNoKeptPages;
            else if (!written.result.written && written.entries + 1 > kSheetRowLimit)
                written.result.message = KeptPagesTooManyText(written.entries);
            return written.result;
        },
        [this, path](const ExportResult& result) { onExportDone(result, path); },
        [] { return ExportResult{false, kExportWriteFailed, {}}; });
}

void CRankingListPage::onExportDone(const ExportResult& result, const QString& path) {
    m_exporting = false;
    tool(kExport)->setEnabled(!m_run);
    if (!result.written) {
        Notifier().showMessage(result.message);
        emit exportFinished();
        return;
    }
    // The next export's dialog opens here. Only a choice, like the wizard's: an export is never
    // failed for it.
    (void)RankSettings(m_context.paths.settingsPath)
        .writeExportFolder(U8(QFileInfo(path).absolutePath()));
    if (Notifier().askYesNo(ExportOpenQuestion(U8(path)), kDefaultCaption)) {
        // The desktop's program for workbooks opens it.
        if (OpenWebAddress(QUrl::fromLocalFile(path).toString()) < kOpenSucceeded)
            Notifier().showMessage(kExportOpenFailed);
    }
    emit exportFinished();
}

}  // namespace velquist::ui
