#pragma once

#include <QGroupBox>
#include <string>
#include <vector>

#include "core/host_config.h"

class QLabel;
class QLineEdit;
class QListWidget;
class QSpinBox;

namespace velquist::ui {

class CYButton;

// "代理": the proxies every request to the search engine goes through, stored in the data folder.
// Adds and removes go straight to the list file (each under its lock, so another copy's edit is
// kept); "测试" fetches one result page through each proxy on the background pool and shows
// each one's state and time beside it. "查询线程上限" caps a run's workers (five per proxy
// otherwise), stored in the settings file as soon as it is changed.
class CProxyPanel : public QGroupBox {
    Q_OBJECT

  public:
    CProxyPanel(std::string dataFolder, HostConfig hosts, QWidget* parent = nullptr);

    QListWidget* proxyList() const { return m_list; }
    QLineEdit* urlEdit() const { return m_edit; }
    CYButton* addButton() const { return m_add; }
    CYButton* removeButton() const { return m_remove; }
    CYButton* testButton() const { return m_test; }
    QSpinBox* workerCapBox() const { return m_workerCap; }
    bool testing() const { return m_testing; }

    // Reads the list file again and shows it.
    void reload();

  public slots:
    void onAdd();
    void onRemove();
    void onTest();
    void onWorkerCapChanged(int cap);

  signals:
    void testFinished();

  protected:
    void resizeEvent(QResizeEvent* event) override;

  private:
    bool edit(const std::function<bool(std::vector<std::string>&, std::string&)>& change);

    std::string m_dataFolder;
    std::string m_settingsPath;
    HostConfig m_hosts;
    std::vector<std::string> m_urls;  // as listed
    bool m_testing = false;
    QListWidget* m_list = nullptr;
    QLineEdit* m_edit = nullptr;
    CYButton* m_add = nullptr;
    CYButton* m_remove = nullptr;
    CYButton* m_test = nullptr;
    QLabel* m_note = nullptr;
    QLabel* m_workerCapLabel = nullptr;
    QSpinBox* m_workerCap = nullptr;
};

}  // namespace velquist::ui
