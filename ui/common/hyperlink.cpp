/*
 * A clickable link label and the text of its failure message. A left release inside the label
 * emits clicked, then calls open. open treats an OpenWebAddress result above 32 as success. Any
 * other result is turned into text by HyperlinkErrorText and shown through the shared Notifier.
 */
#include "ui/common/hyperlink.h"

#include <QMouseEvent>

#include "ui/common/message_box.h"
#include "ui/common/qt_text.h"
#include "ui/common/url_opener.h"
#include "ui/skin/skin.h"

namespace velquist::ui {

// Each listed code maps to a fixed English reason, some broken over lines for the box. Any other
// code, for example 7, gives "Unknown Error (7) occurred.". Every result starts with "Unable to
// open hyperlink:" and a blank line.
QString HyperlinkErrorText(int code) {
    QString reason;
    switch (code) {
        case 0:
            reason = QStringLiteral("The operating system is out\nof memory or resources.");
            break;
        case 2:
            reason = QStringLiteral("The specified file was not found.");
            break;
        case 3:
            reason = QStringLiteral("The specified path was not found.");
            break;
        case 11:
            reason = QStringLiteral(
                "The .EXE file is invalid\n(non-Win32 .EXE or error in .EXE image).");
            break;
        case 5:
            reason = QStringLiteral("The operating system denied\naccess to the specified file.");
            break;
        case 27:
            reason = QStringLiteral("The filename association is\nincomplete or invalid.");
            break;
        case 30:
            reason = QStringLiteral(
                "The DDE transaction could not\nbe completed because other DDE transactions\n"
                "were being processed.");
            break;
        case 29:
            reason = QStringLiteral("The DDE transaction failed.");
            break;
        case 28:
            reason = QStringLiteral(
                "The DDE transaction could not\nbe completed because the request timed out.");
            break;
        case 32:
            reason = QStringLiteral("The specified dynamic-link library was not found.");
            break;
        case 31:
            reason = QStringLiteral(
                "There is no application associated\nwith the given filename extension.");
            break;
        case 8:
            reason = QStringLiteral("There was not enough memory to complete the operation.");
            break;
        case 26:
            reason = QStringLiteral("A sharing violation occurred. ");
            break;
        default:
            reason = QStringLiteral("Unknown Error (%1) occurred.").arg(code);
            break;
    }
    return QStringLiteral("Unable to open hyperlink:\n\n") + reason;
}

CHyperLink::CHyperLink(const QString& text, const QString& target, QWidget* parent)
    : QLabel(text, parent), m_target(target) {
    setCursor(Qt::PointingHandCursor);
    QFont linkFont = SkinFont(12);
    linkFont.setUnderline(true);
    setFont(linkFont);
    // The underline comes from the font and the blue from the style sheet.
    setStyleSheet(QStringLiteral("color: rgb(0, 0, 255);"));
}

bool CHyperLink::open() {
    const int code = OpenWebAddress(m_target);
    if (code > 32) return true;
    // Notifier takes std::string, hence the U8 conversion.
    Notifier().showMessage(U8(HyperlinkErrorText(code)));
    return false;
}

void CHyperLink::mouseReleaseEvent(QMouseEvent* event) {
    // Only a left-button release inside the label counts, so pressing and then dragging off
    // cancels the click. clicked is emitted before open, so listeners run even when opening fails.
    // The base handler runs in every case.
    if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint())) {
        emit clicked();
        open();
    }
    QLabel::mouseReleaseEvent(event);
}

}  // namespace velquist::ui
