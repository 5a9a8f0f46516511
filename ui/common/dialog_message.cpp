/*
 * A skinned notice box. The constructor makes a hidden 400 × 200 non-modal dialog holding one
 * centred, word-wrapped label. showText replaces the text, centres the box over its parent's
 * window, then shows and raises it so a reused box comes to the front.
 */
#include "ui/common/dialog_message.h"

#include <QLabel>

#include "ui/skin/skin.h"

namespace velquist::ui {

namespace {
constexpr int kMessageBoxWidth = 400;
constexpr int kMessageBoxHeight = 200;
}  // namespace

CDialogMessage::CDialogMessage(QWidget* parent) : CYUiEntity(parent) {
    setFixedSize(kMessageBoxWidth, kMessageBoxHeight);
    setupSkin(Mode::Dialog);
    setCaptionText(QStringLiteral("提示"));
    addCloseButton();
    // A run-end notice, not a question: the pages go on while it is shown.
    setModal(false);

    m_text = new QLabel(this);
    m_text->setObjectName(QStringLiteral("messageText"));
    m_text->setFont(SkinFont(14));
    m_text->setWordWrap(true);
    m_text->setAlignment(Qt::AlignCenter);
    // The label is inset 20 pixels at the sides and bottom and 44 pixels from the top to clear the
    // caption, which leaves 360 × 136.
    m_text->setGeometry(20, 44, width() - 40, height() - 64);
}

void CDialogMessage::setText(const QString& text) { m_text->setText(text); }

QString CDialogMessage::text() const { return m_text->text(); }

void CDialogMessage::showText(const QString& text) {
    setText(text);
    // With no parent, the box keeps its last position. With a parent window 1000 wide at x = 100,
    // the box goes to x = 100 + (1000 − 400) / 2 = 400.
    if (const QWidget* owner = parentWidget() ? parentWidget()->window() : nullptr) {
        const QRect area = owner->geometry();
        move(area.x() + (area.width() - width()) / 2, area.y() + (area.height() - height()) / 2);
    }
    show();
    raise();
}

}  // namespace velquist::ui
