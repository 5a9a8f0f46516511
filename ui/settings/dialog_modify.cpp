/*
 * A fixed-size modal dialog that shows a site's current address in an editable box. OK runs the
 * typed text through CheckNewSite against the other sites. A refused address shows its message and
 * leaves the dialog open with the text still in the box. An accepted address keeps the cleaned
 * address and closes the dialog as accepted, while Cancel rejects it.
 */
#include "ui/settings/dialog_modify.h"

#include <QLabel>
#include <QLineEdit>

#include "records/site_records.h"
#include "ui/common/message_box.h"
#include "ui/common/qt_text.h"
#include "ui/skin/skin.h"
#include "ui/skin/ybutton.h"

namespace velquist::ui {

CDialogModify::CDialogModify(const QString& currentAddress, std::vector<PromotionSite> others,
                             QWidget* parent)
    : CYUiEntity(parent), m_others(std::move(others)) {
    setFixedSize(420, 190);
    setupSkin(Mode::Dialog);
    setCaptionText(QStringLiteral("修改网址"));
    addCloseButton();

    auto* label = new QLabel(QStringLiteral("修改当前网址："), this);
    label->setFont(SkinFont(13));
    label->setGeometry(20, 56, 110, 26);
    m_edit = new QLineEdit(currentAddress, this);
    m_edit->setObjectName(QStringLiteral("addressEdit"));
    m_edit->setFont(SkinFont(13));
    m_edit->setGeometry(126, 56, 274, 26);

    CYButton* ok = addTextButton(QStringLiteral("确定"));
    ok->setObjectName(QStringLiteral("okButton"));
    // OK sits to the left of Cancel. With buttons 80 wide, OK goes to x = 420 − 160 − 34 = 226 and
    // Cancel to x = 420 − 80 − 20 = 320, which leaves a 14 px gap between them.
    ok->move(width() - 2 * ok->width() - 34, height() - ok->height() - 16);
    connect(ok, &CYButton::clicked, this, &CDialogModify::onOk);
    CYButton* cancel = addTextButton(QStringLiteral("取消"));
    cancel->setObjectName(QStringLiteral("cancelButton"));
    cancel->move(width() - cancel->width() - 20, height() - cancel->height() - 16);
    connect(cancel, &CYButton::clicked, this, &QDialog::reject);
}

void CDialogModify::onOk() {
    // The same cleaning and checks as an added address, the other sites' addresses included.
    const SiteCheckResult check = CheckNewSite(U8(m_edit->text()), m_others);
    if (!check.accepted) {
        Notifier().showMessage(check.message);
        return;
    }
    // m_address is set only on this path, so address() stays empty after Cancel or close.
    m_address = Q(check.url);
    accept();
}

}  // namespace velquist::ui
