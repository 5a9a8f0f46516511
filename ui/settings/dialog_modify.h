#pragma once

#include <QString>
#include <vector>

#include "core/process_state.h"
#include "ui/skin/yui_entity.h"

class QLineEdit;

namespace velquist::ui {

// "修改网址": edits one promotion-site address. OK accepts only an address the site list would
// take when added next to `others` (the list without the site being edited): a refused address
// is told while the dialog stays open with the typed text. address() is then the cleaned
// address without "http://".
class CDialogModify : public CYUiEntity {
    Q_OBJECT

  public:
    explicit CDialogModify(const QString& currentAddress, std::vector<PromotionSite> others = {},
                           QWidget* parent = nullptr);

    QString address() const { return m_address; }
    QLineEdit* editor() const { return m_edit; }

  public slots:
    void onOk();

  private:
    std::vector<PromotionSite> m_others;
    QLineEdit* m_edit = nullptr;
    QString m_address;
};

}  // namespace velquist::ui
