#pragma once

#include <QGroupBox>
#include <optional>
#include <string>

#include "unattended/alert_settings.h"

class QCheckBox;
class QLabel;
class QLineEdit;
class QSpinBox;

namespace velquist::ui {

class CYButton;

// "提醒": the alerts after a run (mail through an SMTP server, desktop notifications), kept in
// the data folder's notify.ini, the file "velquist notify" reads and writes. The stored password
// is never shown: the field stays empty and an empty field keeps it. "测试" sends a test message
// with the choices as they stand on the background pool and shows each channel's outcome. GUI
// thread only.
class CAlertPanel : public QGroupBox {
    Q_OBJECT

  public:
    explicit CAlertPanel(std::string dataFolder, QWidget* parent = nullptr);

    QLineEdit* smtpEdit() const { return m_smtp; }
    QLineEdit* fromEdit() const { return m_from; }
    QLineEdit* toEdit() const { return m_to; }
    QLineEdit* userEdit() const { return m_user; }
    QLineEdit* passwordEdit() const { return m_password; }
    QSpinBox* minMoveBox() const { return m_minMove; }
    QCheckBox* desktopBox() const { return m_desktop; }
    CYButton* saveButton() const { return m_save; }
    CYButton* testButton() const { return m_test; }
    QLabel* statusLabel() const { return m_status; }
    bool testing() const { return m_testing; }

    // Reads notify.ini again and shows it; what was typed and not saved is replaced.
    void reload();

  public slots:
    void onSave();
    void onTest();

  signals:
    // The settings were written; the schedule panel's words about alerts follow them.
    void saved();
    void testFinished();

  protected:
    void resizeEvent(QResizeEvent* event) override;

  private:
    // The settings the form makes, the stored password filling an empty password field; nullopt
    // with `problem` set (in words for the user) when they cannot be used.
    std::optional<AlertSettings> chosenSettings(std::string& problem) const;
    void showStatus(const QString& text, bool trouble);

    std::string m_dataFolder;
    bool m_testing = false;
    QLabel* m_smtpLabel = nullptr;
    QLineEdit* m_smtp = nullptr;
    QLabel* m_fromLabel = nullptr;
    QLineEdit* m_from = nullptr;
    QLabel* m_toLabel = nullptr;
    QLineEdit* m_to = nullptr;
    QLabel* m_userLabel = nullptr;
    QLineEdit* m_user = nullptr;
    QLabel* m_passwordLabel = nullptr;
    QLineEdit* m_password = nullptr;
    QLabel* m_minMoveLabel = nullptr;
    QSpinBox* m_minMove = nullptr;
    QCheckBox* m_desktop = nullptr;
    CYButton* m_save = nullptr;
    CYButton* m_test = nullptr;
    QLabel* m_status = nullptr;
};

}  // namespace velquist::ui
