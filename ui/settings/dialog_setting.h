#pragma once

#include <QPixmap>
#include <QString>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/host_config.h"
#include "core/paths.h"
#include "core/process_state.h"
#include "ui/common/report_model.h"
#include "ui/skin/yui_entity.h"

class QLabel;
class QLineEdit;

namespace velquist::ui {

class CAlertPanel;
class CMyReportControl;
class CProxyPanel;
class CSchedulePanel;
class CYButton;

inline constexpr const char* kConfirmDeleteSite = "确认删除该网址吗？";

// "软件配置": the page that manages the promotion sites, in list order (by address; see
// SortSiteList) and numbered in it. Each change the user
// makes is stored on its own through the site list's edit functions, one at a time on the
// background pool, so a change made in another copy of the program is never overwritten by this
// page's list. The page shows a change at once; one that could not be stored stays shown and is
// tried again, in order, before the next change. The keyword pages follow through
// sitesChanged(). GUI thread only.
class CDialogSetting : public CYUiEntity, private CReportRowSource {
    Q_OBJECT

  public:
    enum Column {
        kNumberColumn = 0,
        kAddressColumn,
        kStateColumn,
        kToggleColumn,
        kModifyColumn,
        kDeleteColumn,
    };

    // Asks for a site's new address, one that none of `others` has: the cleaned address, or
    // nothing when cancelled.
    using ModifyPrompt = std::function<std::optional<QString>(
        const QString& current, const std::vector<PromotionSite>& others, QWidget* parent)>;

    // Loads the sites of the database at `dbPath`.
    explicit CDialogSetting(std::string dbPath, QWidget* parent = nullptr);
    // Changes not yet stored when the page goes are dropped; one being stored completes.
    ~CDialogSetting() override;

    // Adds the panels of unattended checking below the site list: the proxies, the schedules
    // and the alerts, kept in `paths.dataFolder`.
    void addUnattendedPanels(const AppPaths& paths, const HostConfig& hosts);
    CProxyPanel* proxyPanel() const { return m_proxies; }
    CSchedulePanel* schedulePanel() const { return m_schedules; }
    CAlertPanel* alertPanel() const { return m_alerts; }

    // Replaces the "修改网址" dialog, e.g. for a caller with its own way of asking.
    void setModifyPrompt(ModifyPrompt prompt) { m_modifyPrompt = std::move(prompt); }

    CMyReportControl* siteList() const { return m_list; }
    QLineEdit* addressEdit() const { return m_edit; }
    CYButton* addButton() const { return m_addButton; }
    // The sites as the list shows them, top to bottom.
    const std::vector<PromotionSite>& listedSites() const { return m_rows; }
    // Changes waiting to be stored or being stored, one per user action.
    int runningSaves() const { return static_cast<int>(m_waiting.size()) + (m_storing ? 1 : 0); }

  public slots:
    // "添加": checks the typed address and adds it enabled.
    void onAdd();

  signals:
    // A save stored the sites and the process-wide site list was reloaded from the store; the
    // keyword pages show the columns of the enabled sites. With `reloadRows` the addresses
    // changed, so their rows are loaded again.
    void sitesChanged(bool reloadRows);
    // Every save ends here, saved or not (a failure has shown "网址设置失败，请重试！").
    void saveFinished(bool saved);

  protected:
    void loadSkinImages() override;
    void layoutSkinControls() override;
    void drawExtras(QPainter& painter) override;
    void freeSkinImages() override;
    void showEvent(QShowEvent* event) override;

  private:
    // One change of the list as the user made it.
    struct SiteChange {
        enum class Kind { Add, Enable, Modify, Remove } kind;
        std::string url;      // the site changed, or the one added
        std::string newUrl;   // Modify: its new address
        bool enabled = true;  // Enable: the new state
    };

    QString cellText(int row, int column) const override;

    void onLinkClicked(int row, int column);
    void onCellDoubleClicked(int row, int column);
    void onSortRequested(int column, int direction);
    void toggleSite(int row);
    void modifySite(int row);
    void deleteSite(int row);

    // A failed first load is tried again before any change, so nothing is changed on a list
    // read from an unavailable store.
    bool ensureLoaded();
    // The stored list with the changes not yet stored applied, as the page shows it.
    std::vector<PromotionSite> shownSites() const;
    void rebuildList();
    void requestChange(SiteChange change);
    void storeNextChange();
    struct StoreOutcome;
    void onChangeStored(StoreOutcome outcome);

    std::string m_dbPath;
    ModifyPrompt m_modifyPrompt;

    bool m_loaded = false;
    std::vector<PromotionSite> m_stored;  // the list as last read from the store
    std::vector<SiteChange> m_unsaved;    // changes whose store failed, oldest first
    std::vector<SiteChange> m_waiting;    // changes not yet started, oldest first
    std::optional<SiteChange> m_storing;  // the change being stored
    std::vector<PromotionSite> m_rows;    // shownSites() as listed
    int m_sortDirection = 2;

    QLabel* m_addressLabel = nullptr;
    QLineEdit* m_edit = nullptr;
    CYButton* m_addButton = nullptr;
    QLabel* m_tip = nullptr;
    CMyReportControl* m_list = nullptr;
    CProxyPanel* m_proxies = nullptr;
    CSchedulePanel* m_schedules = nullptr;
    CAlertPanel* m_alerts = nullptr;
    QPixmap m_background;
};

}  // namespace velquist::ui
