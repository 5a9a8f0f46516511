/*
 * Builds the export wizard: a prompt, the history box read from RankSettings, and a bottom row
 * with three choice buttons, the kept-pages button and Cancel. Each choice button stores its
 * ExportChoice, writes the box's state back to the settings file and ends exec() with the choice's
 * number. The kept-pages button sets m_keptPages and ends with 4 without writing the box. Callers
 * read choice(), keptPagesChosen() and withHistory() once exec() returns.
 */
#include "ui/ranking/dialog_export_select.h"

#include <QCheckBox>
#include <QFontMetrics>
#include <QLabel>
#include <algorithm>

#include "core/settings.h"
#include "ui/common/qt_text.h"
#include "ui/skin/skin.h"
#include "ui/skin/ybutton.h"

namespace velquist::ui {

CDialogExportSelectSeo::CDialogExportSelectSeo(RankKind kind, std::string settingsPath,
                                               QWidget* parent)
    : CYUiEntity(parent), m_kind(kind), m_settingsPath(std::move(settingsPath)) {
    setFixedSize(560, 196);
    setupSkin(Mode::Dialog);
    setCaptionText(QStringLiteral("导出向导"));
    addCloseButton();

    auto* prompt = new QLabel(Q(kExportWizardPrompt), this);
    prompt->setObjectName(QStringLiteral("prompt"));
    prompt->setFont(SkinFont(13));
    prompt->setWordWrap(true);
    prompt->setGeometry(20, 48, width() - 40, 40);

    m_history = new QCheckBox(Q(kExportHistoryOption), this);
    m_history->setObjectName(QStringLiteral("historyBox"));
    m_history->setFont(SkinFont(13));
    // As wide as its text: a click beside the text is no click on the box.
    m_history->setGeometry(20, 94, std::min(m_history->sizeHint().width(), width() - 40), 24);
    m_history->setChecked(RankSettings(m_settingsPath).readExportHistory());

    const struct {
        ExportChoice choice;
        const char* text;
        const char* name;
    } choices[] = {
        {ExportChoice::All, "所有的", "allButton"},
        {ExportChoice::Finished, "查询完毕的", "finishedButton"},
        {ExportChoice::Unqueried, "未查询的", "unqueriedButton"},
    };
    int x = 20;
    int y = 0;
    // The buttons run left to right with 12-pixel gaps. The last x and y then place the kept-pages
    // button after them on the same row.
    for (const auto& each : choices) {
        CYButton* button = addTextButton(Q(each.text));
        button->setObjectName(QString::fromLatin1(each.name));
        y = height() - button->height() - 20;
        button->move(x, y);
        x += button->width() + 12;
        const ExportChoice choice = each.choice;
        connect(button, &CYButton::clicked, this, [this, choice] {
            m_choice = choice;
            // A choice that cannot be stored still goes ahead; the box just starts unticked.
            (void)RankSettings(m_settingsPath).writeExportHistory(m_history->isChecked());
            done(static_cast<int>(choice));
        });
        // The array is indexed by the choice's number minus one, so the first choice (1) is at 0
        // and the third (3) at 2; choiceButton reads it the same way.
        m_buttons[static_cast<int>(choice) - 1] = button;
    }
    m_keptPagesButton = addTextButton(Q(kExportKeptPagesChoice));
    m_keptPagesButton->setObjectName(QStringLiteral("keptPagesButton"));
    // Its text is longer than the others': the skin's button stretches to hold it.
    m_keptPagesButton->setFixedSize(
        std::max(m_keptPagesButton->width(),
                 QFontMetrics(SkinFont(14, true)).horizontalAdvance(Q(kExportKeptPagesChoice)) + 24),
        m_keptPagesButton->height());
    m_keptPagesButton->move(x, y);
    connect(m_keptPagesButton, &CYButton::clicked, this, [this] {
        m_keptPages = true;
        // The number 4 follows the three choices. m_choice stays empty, so callers tell this case
        // apart with keptPagesChosen().
        done(4);
    });
    CYButton* cancel = addTextButton(QStringLiteral("取消"));
    cancel->setObjectName(QStringLiteral("cancelButton"));
    // Cancel is aligned to the right edge, and reject makes exec() return 0.
    cancel->move(width() - cancel->width() - 20, y);
    connect(cancel, &CYButton::clicked, this, &QDialog::reject);
}

bool CDialogExportSelectSeo::withHistory() const { return m_history->isChecked(); }

CYButton* CDialogExportSelectSeo::choiceButton(ExportChoice choice) const {
    return m_buttons[static_cast<int>(choice) - 1];
}

}  // namespace velquist::ui
