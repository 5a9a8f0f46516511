/*
 * Builds the natural-ranking page: the shared ranking list with keyword and time columns, a box
 * for 1 to 10 result pages, and a one-line tip beside the toolbar. The page count is kept in
 * Process().pageCount and in the settings file. It is read at construction and written back
 * whenever another value is picked. The loader closure streams natural keyword rows from the
 * database straight into list rows.
 */
#include "ui/ranking/dialog_seo.h"

#include <QComboBox>
#include <QFontMetrics>
#include <QLabel>
#include <algorithm>

#include "core/settings.h"
#include "records/natural_records.h"
#include "ui/common/qt_text.h"
#include "ui/ranking/dialog_add_keywords.h"
#include "ui/skin/skin.h"

namespace velquist::ui {

namespace {

// The label fills its background white, so it paints opaque over the skinned page.
QLabel* WhiteLabel(const QString& text, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    label->setFont(SkinFont(12));
    label->setAutoFillBackground(true);
    QPalette palette = label->palette();
    palette.setColor(QPalette::Window, Qt::white);
    label->setPalette(palette);
    return label;
}

}  // namespace

CDialogSeo::CDialogSeo(RankingPageContext context, QWidget* parent)
    : CRankingListPage(RankKind::Natural, std::move(context),
                       {{QStringLiteral("关键词"), 200, &RankRow::keyword},
                        {QStringLiteral("查询时间"), 180, &RankRow::time}},
                       parent) {
    setObjectName(QStringLiteral("naturalPage"));

    m_pageCountLabel = WhiteLabel(QStringLiteral("最大翻页数："), this);
    m_tip = WhiteLabel(Q(kPageCountTip), this);
    m_tip->setObjectName(QStringLiteral("pageCountTip"));
    m_tip->setToolTip(Q(kPageCountTip));
    m_pageCount = new QComboBox(this);
    m_pageCount->setObjectName(QStringLiteral("pageCountBox"));
    m_pageCount->setFont(SkinFont(12));
    // An item's index is its page count minus one.
    for (int pages = 1; pages <= 10; ++pages) m_pageCount->addItem(QString::number(pages));

    // The stored value wins, with the current process value as its default. It is written back to
    // Process() so the two agree.
    const int pages =
        RankSettings(this->context().paths.settingsPath).readPageCount(Process().pageCount.load());
    Process().pageCount = pages;
    m_pageCount->setCurrentIndex(pages - 1);
    // Connected only after the initial index is set, so the first selection does not rewrite the
    // settings file.
    connect(m_pageCount, &QComboBox::currentIndexChanged, this, &CDialogSeo::onPageCountChosen);

    setupSkin(Mode::Child);
    setCaptionText(QStringLiteral("  "));
    // The list is loaded once all the controls exist.
    reload();
}

RankRowLoader CDialogSeo::rowLoader() const {
    return [db = context().paths.databasePath,
            columns = siteColumns()]() -> std::optional<std::vector<RankRow>> {
        // Streamed into the rows: the read's own row is reused, so a keyword costs only what
        // its list row keeps.
        std::vector<RankRow> rows;
        const bool read = forEachNaturalRow(db, columns, [&rows](const NaturalKeywordRow& loaded) {
            RankRow& row = rows.emplace_back();
            row.id = loaded.keywordId;
            row.keyword = loaded.keyword;
            row.time = loaded.time;
            // Cells are copied only when RowShowsResults accepts this row.
            if (RowShowsResults(loaded.time, loaded.sites)) row.cells = loaded.sites;
            return true;
        });
        // A failed read yields nullopt, even if some rows were already collected.
        if (!read) return std::nullopt;
        return rows;
    };
}

void CDialogSeo::openAddDialog() {
    CDialogAddSeo dialog(context().paths.databasePath, this);
    dialog.setOnCommitted([this](const AddOutcome& outcome) { reloadAfterAdd(outcome.added); });
    dialog.exec();
}

void CDialogSeo::setBusyLook(bool busy) {
    CRankingListPage::setBusyLook(busy);
    // The page count cannot be changed while a run is going.
    m_pageCount->setEnabled(!busy);
}

void CDialogSeo::onPageCountChosen(int index) {
    // Index 0 means one page. The choice takes effect for the process at once and is saved.
    const int pages = index + 1;
    Process().pageCount = pages;
    RankSettings(context().paths.settingsPath).writePageCount(pages);
}

void CDialogSeo::layoutSkinControls() {
    CRankingListPage::layoutSkinControls();
    // The base layout runs first; nothing here is placed until the combo box exists.
    if (!m_pageCount) return;
    const int right = toolbarRight();
    m_pageCountLabel->setGeometry(right + 20, 13, 80, 20);
    m_pageCount->setGeometry(right + 100, 8, 48, 26);
    // The tip is one line up to the page's right edge; where the page is too narrow for all of
    // it, it ends in "…" and its tooltip holds the whole text.
    constexpr int kTipLeft = 160;
    constexpr int kRightMargin = 8;
    const QString whole = Q(kPageCountTip);
    // E.g. a width of 900 with the toolbar ending at 400 gives room = 900 − 560 − 8 = 332 px, and
    // the text is elided to 328 px.
    const int room = std::max(0, width() - (right + kTipLeft) - kRightMargin);
    const QFontMetrics metrics = m_tip->fontMetrics();
    m_tip->setText(metrics.elidedText(whole, Qt::ElideRight, room - 4));
    m_tip->setGeometry(right + kTipLeft, 13, room, 20);
}

}  // namespace velquist::ui
