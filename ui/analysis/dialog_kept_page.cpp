/*
 * Builds the dialog that lists one keyword's kept result page. The constructor lays out a
 * fixed-size skinned dialog with a summary line over a read-only table, then starts the loader on
 * the background pool. onLoaded runs later on the GUI thread; it fills the summary and writes one
 * table row per entry. With no loader the dialog shows the no-kept-page line and never loads.
 */
#include "ui/analysis/dialog_kept_page.h"

#include <QFontMetrics>
#include <QHeaderView>
#include <QLabel>
#include <QTableWidget>
#include <algorithm>
#include <iterator>

#include "ui/common/async_task.h"
#include "ui/common/qt_text.h"
#include "ui/ranking/dialog_rank_history.h"
#include "ui/skin/skin.h"
#include "ui/skin/ybutton.h"

namespace velquist::ui {

namespace {

constexpr int kMargin = 12;
constexpr int kTop = 36;
const QColor kUpColor(0, 128, 0);
const QColor kDownColor(234, 56, 6);
const QColor kNewColor(31, 119, 180);

// Paid entries are named by side: page 2 reads "右侧" and every other page reads "左侧". Natural
// entries show their page number, so page 3 becomes "第3页".
QString PageText(RankKind kind, int page) {
    if (kind == RankKind::Paid) return page == 2 ? QStringLiteral("右侧") : QStringLiteral("左侧");
    return QStringLiteral("第%1页").arg(page);
}

}  // namespace

CDialogKeptPage::CDialogKeptPage(const HistoryKey& key, Loader loader, QWidget* parent)
    : CYUiEntity(parent), m_key(key) {
    setObjectName(QStringLiteral("keptPageDialog"));
    setFixedSize(kWidth, kHeight);
    setupSkin(Mode::Dialog);
    const QString caption = QStringLiteral("搜索结果 - %1").arg(KeywordTitle(key));
    // The caption is elided on the right to fit 820 − 90 = 730 pixels in the 12-point skin font.
    setCaptionText(QFontMetrics(SkinFont(12)).elidedText(caption, Qt::ElideRight, kWidth - 90));
    addCloseButton();

    // With no loader nothing will replace this line, so it says at once that nothing is kept.
    m_summary = new QLabel(Q(loader ? "正在读取…" : kNoKeptPage), this);
    m_summary->setObjectName(QStringLiteral("keptPageSummary"));
    m_summary->setFont(SkinFont(12));
    m_summary->setGeometry(kMargin, kTop, kWidth - 2 * kMargin, 22);

    m_table = new QTableWidget(0, ColumnCount, this);
    m_table->setObjectName(QStringLiteral("keptPageTable"));
    m_table->setFont(SkinFont(12));
    m_table->horizontalHeader()->setFont(SkinFont(12));
    m_table->setEditTriggers(QAbstractItemView::NoEditTriggers);
    m_table->setSelectionBehavior(QAbstractItemView::SelectRows);
    m_table->verticalHeader()->hide();
    m_table->verticalHeader()->setDefaultSectionSize(22);
    // Paid entries stand in a column of the page, natural ones on a result page.
    m_table->setHorizontalHeaderLabels(
        {QStringLiteral("排名"),
         key.kind == RankKind::Paid ? QStringLiteral("栏") : QStringLiteral("页"),
         QStringLiteral("地址"), QStringLiteral("域名"), QStringLiteral("我的网站"),
         QStringLiteral("上次")});
    // There are five widths for six columns. The last column ("上次") takes the rest of the width
    // through setStretchLastSection.
    const int widths[] = {50, 60, 260, 140, 170};
    for (int column = 0; column < int(std::size(widths)); ++column)
        m_table->setColumnWidth(column, widths[column]);
    m_table->horizontalHeader()->setStretchLastSection(true);

    CYButton* close = addTextButton(QStringLiteral("关闭"));
    close->setObjectName(QStringLiteral("closeButton"));
    // The button is placed first because the table's height is taken from its y, which leaves 10
    // pixels between them.
    close->move(kWidth - close->width() - 20, kHeight - close->height() - 12);
    connect(close, &CYButton::clicked, this, &QDialog::reject);
    // The table starts at 36 + 28 = 64, just below the 22-pixel summary line.
    const int tableTop = kTop + 28;
    m_table->setGeometry(kMargin, tableTop, kWidth - 2 * kMargin, close->y() - 10 - tableTop);

    // m_loading starts true. Without a loader it is cleared here so loading() does not promise a
    // load that never comes; loaded() is not emitted in this case.
    if (!loader) {
        m_loading = false;
        return;
    }
    // The work holds its own copies of the loader and the key, never `this`. The callback runs on
    // the GUI thread only while the dialog still exists. If the loader throws, the third lambda
    // supplies an empty optional, which onLoaded shows as a read failure.
    RunThenCallback(
        this, [loader = std::move(loader), key] { return loader(key); },
        [this](std::optional<KeptPageView> page) { onLoaded(std::move(page)); },
        [] { return std::optional<KeptPageView>(); });
}

QString CDialogKeptPage::summary() const { return m_summary->text(); }

// There are three outcomes: no page (read failed), a page with no entries (the page's own reason
// or the generic line), or a summary with counts.
void CDialogKeptPage::onLoaded(std::optional<KeptPageView> page) {
    m_loading = false;
    if (!page) {
        m_summary->setText(Q(kKeptPageReadFailed));
    } else if (page->entries.empty()) {
        m_summary->setText(page->emptyReason.empty() ? Q(kNoKeptPage) : Q(page->emptyReason));
    } else {
        // This uses the same test as the row highlight below: an entry is the user's when mySite
        // is non-empty.
        const int mine = static_cast<int>(
            std::count_if(page->entries.begin(), page->entries.end(),
                          [](const KeptEntryView& entry) { return !entry.mySite.empty(); }));
        m_summary->setText(
            QStringLiteral("查询时间：%1    读取 %2 页，共 %3 条结果，我的网站 %4 条")
                .arg(Q(FormatLocalTime(page->time)))
                .arg(page->pagesRead)
                .arg(page->entries.size())
                .arg(mine));
    }
    // On failure the table is bound to the local empty vector, so the rows of any earlier fill are
    // cleared to zero.
    const std::vector<KeptEntryView> none;
    const std::vector<KeptEntryView>& entries = page ? page->entries : none;
    m_table->setRowCount(static_cast<int>(entries.size()));
    for (std::size_t index = 0; index < entries.size(); ++index) {
        const KeptEntryView& entry = entries[index];
        const int row = static_cast<int>(index);
        // The text is computed once and used twice, as the cell text and as the input to the
        // colour choice below.
        const QString previous = PreviousPositionText(m_key.kind, entry);
        // The order must match the Column enum (Position, Page, Address, Domain, MySite,
        // Previous), because cells is indexed by column.
        const QStringList cells{KeptPositionText(m_key.kind, entry.page, entry.position),
                                PageText(m_key.kind, entry.page),
                                Q(entry.address),
                                Q(entry.domain),
                                Q(entry.mySite),
                                previous};
        for (int column = 0; column < ColumnCount; ++column) {
            auto* item = new QTableWidgetItem(cells[column]);
            // Long addresses are cut off by the 260-pixel column, so the tooltip carries the full
            // text.
            if (column == Address) item->setToolTip(cells[column]);
            if (!entry.mySite.empty()) {
                item->setBackground(mineBackground());
                item->setFont(SkinFont(12, true));
            }
            // The arrow prefixes win over newEntry: "▲" is green and "▼" is red. Only an entry
            // with no arrow that is marked new gets blue.
            if (column == Previous) {
                if (previous.startsWith(QStringLiteral("▲")))
                    item->setForeground(kUpColor);
                else if (previous.startsWith(QStringLiteral("▼")))
                    item->setForeground(kDownColor);
                else if (entry.newEntry)
                    item->setForeground(kNewColor);
            }
            // The table takes ownership of the item.
            m_table->setItem(row, column, item);
        }
    }
    // This is emitted in every outcome, failure included, after the summary and rows are in place.
    emit loaded();
}

}  // namespace velquist::ui
