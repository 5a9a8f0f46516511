/*
 * Manages the promotion-site list page and, if added, the proxy, schedule and alert panels under
 * it. The list is m_stored, as last read from the store, with the pending changes replayed over it
 * in order: the failed ones, then the one being stored, then the waiting ones. User actions queue
 * a SiteChange and show it at once. storeNextChange sends one batch at a time to a background
 * task, and onChangeStored takes the reloaded store, keeps the unstored tail and starts the next
 * batch. The report control pulls each cell through cellText, indexing m_rows, which is rebuilt
 * from scratch whenever anything changes.
 */
#include "ui/settings/dialog_setting.h"

#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <algorithm>

#include "core/user_notifier.h"
#include "records/site_records.h"
#include "ui/common/async_task.h"
#include "ui/common/message_box.h"
#include "ui/common/qt_text.h"
#include "ui/common/report_control.h"
#include "ui/settings/alert_panel.h"
#include "ui/settings/dialog_modify.h"
#include "ui/settings/proxy_panel.h"
#include "ui/settings/schedule_panel.h"
#include "ui/skin/skin.h"
#include "ui/skin/ybutton.h"

namespace velquist::ui {

namespace {

constexpr int kMargin = 20;
constexpr int kHeadingHeight = 80;

// The default ModifyPrompt runs the dialog modally. It returns nullopt on cancel or close,
// otherwise the address the dialog has already checked against `others`.
std::optional<QString> AskWithModifyDialog(const QString& current,
                                           const std::vector<PromotionSite>& others,
                                           QWidget* parent) {
    CDialogModify dialog(current, others, parent);
    if (dialog.exec() != QDialog::Accepted) return std::nullopt;
    return dialog.address();
}

}  // namespace

CDialogSetting::CDialogSetting(std::string dbPath, QWidget* parent)
    : CYUiEntity(parent), m_dbPath(std::move(dbPath)), m_modifyPrompt(AskWithModifyDialog) {
    setObjectName(QStringLiteral("settingPage"));

    m_addressLabel = new QLabel(QStringLiteral("网址："), this);
    m_addressLabel->setFont(SkinFont(13));
    m_addressLabel->setAutoFillBackground(true);
    QPalette labelPalette = m_addressLabel->palette();
    labelPalette.setColor(QPalette::Window, Qt::white);
    m_addressLabel->setPalette(labelPalette);

    m_edit = new QLineEdit(this);
    m_edit->setObjectName(QStringLiteral("addressEdit"));
    m_edit->setFont(SkinFont(13));

    m_addButton = MakeSettingsButton(QStringLiteral("添加"), QStringLiteral("addButton"), this);
    connect(m_addButton, &CYButton::clicked, this, &CDialogSetting::onAdd);

    m_tip = new QLabel(this);
    m_tip->setFont(SkinFont(13));
    m_tip->setWordWrap(true);
    m_tip->setAttribute(Qt::WA_TranslucentBackground);
    m_tip->setStyleSheet(QStringLiteral("color: rgb(234,56,6); background: transparent;"));
    m_tip->setText(
        QStringLiteral("小贴士：您可以在编辑框内输入推广网址，点击“添加”按钮添加到列表中，"
                       "推广网址例如www.example.com。\n\n注:查排名时仅查询已勾选的网址。"));

    m_list = new CMyReportControl(this);
    m_list->setObjectName(QStringLiteral("siteList"));
    m_list->setRowSource(this);
    m_list->setEmptyText(QString());
    // The columns are added in the order of the Column enum, and cellText and the link handlers
    // rely on those indices.
    m_list->addReportColumn(QStringLiteral("序号"), 100, false, ReportColumnKind::Check);
    m_list->addReportColumn(QStringLiteral("推广网址"), 400, true);
    m_list->addReportColumn(QStringLiteral("网址状态"), 100, false);
    m_list->addReportColumn(QStringLiteral("启用网址"), 100, false, ReportColumnKind::Link);
    m_list->addReportColumn(QStringLiteral("修改网址"), 100, false, ReportColumnKind::Link);
    m_list->addReportColumn(QStringLiteral("删除网址"), 100, false, ReportColumnKind::Link);
    // The colour rules match the text that cellText gives the state column.
    m_list->addColorRule(QStringLiteral("已停用"), QColor(255, 0, 0), true);
    m_list->addColorRule(QStringLiteral("已启用"), QColor(7, 179, 144), true);
    connect(m_list, &CMyReportControl::linkClicked, this, &CDialogSetting::onLinkClicked);
    connect(m_list, &CMyReportControl::cellDoubleClicked, this,
            &CDialogSetting::onCellDoubleClicked);
    connect(m_list, &CMyReportControl::sortRequested, this, &CDialogSetting::onSortRequested);
    connect(m_list, &CMyReportControl::headerCheckToggled, this,
            [this](bool checked) { checked ? m_list->tickAll() : m_list->untickAll(); });

    // Escape would otherwise reject the page and hide it.
    setSwallowEnterEscape(true);
    setupSkin(Mode::Child);
    // If this first load fails, m_stored stays empty, so the list starts empty and ensureLoaded
    // tries again on the next change.
    ensureLoaded();
    rebuildList();
}

CDialogSetting::~CDialogSetting() = default;

void CDialogSetting::addUnattendedPanels(const AppPaths& paths, const HostConfig& hosts) {
    // Panels are made only once; a second call does nothing.
    if (m_proxies) return;
    m_proxies = new CProxyPanel(paths.dataFolder, hosts, this);
    m_schedules = new CSchedulePanel(paths, hosts, this);
    m_alerts = new CAlertPanel(paths.dataFolder, this);
    // A schedule that sends alerts says whether any are set.
    connect(m_alerts, &CAlertPanel::saved, m_schedules, &CSchedulePanel::alertsChanged);
    m_proxies->show();
    m_schedules->show();
    m_alerts->show();
    // Lays out again at once so the site list shrinks to make room for the panels.
    layoutSkinControls();
}

void CDialogSetting::loadSkinImages() { m_background = LoadSkin(QStringLiteral("peizhi_bg.png")); }

void CDialogSetting::freeSkinImages() { m_background = QPixmap(); }

void CDialogSetting::layoutSkinControls() {
    // Returns early for a layout that comes before the constructor has made the controls.
    if (!m_list) return;
    const int row = kHeadingHeight + 12;
    m_addressLabel->setGeometry(kMargin, row, 48, 28);
    m_edit->setGeometry(kMargin + 52, row, 380, 28);
    // Falls back to 60×26 when the button gives no usable size hint.
    const QSize button = m_addButton->sizeHint().isValid() && !m_addButton->sizeHint().isEmpty()
                             ? m_addButton->sizeHint()
                             : QSize(60, 26);
    // Centres the button in the 28 px row. A 26 px high button lands at y = 92 + 1 = 93, and at x
    // = 20 + 52 + 380 + 10 = 462.
    m_addButton->setGeometry(kMargin + 52 + 380 + 10, row + (28 - button.height()) / 2,
                             button.width(), button.height());
    const int tipTop = row + 28 + 10;
    m_tip->setGeometry(kMargin, tipTop, std::max(width() - 2 * kMargin, 100), 64);
    // The list starts at 92 + 28 + 10 + 64 + 8 = 202.
    const int listTop = tipTop + 64 + 8;
    const int inner = std::max(width() - 2 * kMargin, 100);
    int listBottom = height() - kMargin;
    if (m_proxies && m_schedules && m_alerts) {
        // The panels take the lower part side by side; the site list keeps room for a few rows
        // at least.
        const int panels = std::clamp(height() * 2 / 5, 250, 320);
        // For a page 700 high, panels = clamp(280, 250, 320) = 280. listBottom = max(302, 700 − 20
        // − 280 − 10) = 390, so the panels start at 400 and are 280 high.
        listBottom = std::max(listTop + 100, height() - kMargin - panels - 10);
        const int panelTop = listBottom + 10;
        const int panelHeight = std::max(height() - kMargin - panelTop, 120);
        // For inner = 960, the 940 px left after two 10 px gaps splits into 282 for proxies and
        // 329 each for schedules and alerts. The last one takes the rounding remainder, so the row
        // fills exactly 960.
        const int proxyWidth = (inner - 20) * 3 / 10;
        const int scheduleWidth = (inner - 20 - proxyWidth) / 2;
        const int alertWidth = inner - 20 - proxyWidth - scheduleWidth;
        int x = kMargin;
        for (const auto& [panel, panelWidth] :
             {std::pair<QWidget*, int>{m_proxies, proxyWidth}, {m_schedules, scheduleWidth},
              {m_alerts, alertWidth}}) {
            panel->setGeometry(x, panelTop, panelWidth, panelHeight);
            x += panelWidth + 10;
        }
    }
    // The list keeps at least 60 px even if the page is smaller than the layout wants.
    m_list->setGeometry(kMargin, listTop, inner, std::max(listBottom - listTop, 60));
}

void CDialogSetting::drawExtras(QPainter& painter) {
    // The heading image is stretched into the top 80 px strip, inside a 1 px border. The title is
    // drawn even when the image failed to load.
    if (!m_background.isNull())
        painter.drawPixmap(QRect(1, 1, width() - 2, kHeadingHeight), m_background);
    painter.setPen(QColor(44, 62, 80));
    painter.setFont(SkinFont(16, true));
    painter.drawText(QRect(kMargin, 24, width() - 2 * kMargin, 30),
                     Qt::AlignLeft | Qt::AlignVCenter, QStringLiteral("管理推广网址"));
}

void CDialogSetting::showEvent(QShowEvent* event) {
    CYUiEntity::showEvent(event);
    // Reapplies the pending changes and the sort each time the page is shown; this does not read
    // the store again.
    rebuildList();
}

QString CDialogSetting::cellText(int row, int column) const {
    // Any row outside m_rows gives empty text instead of indexing out of range.
    if (row < 0 || row >= static_cast<int>(m_rows.size())) return {};
    const PromotionSite& site = m_rows[static_cast<std::size_t>(row)];
    const bool enabled = site.selected != 0;
    switch (column) {
        // With 5 rows shown reversed, row 0 reads 5 and row 4 reads 1.
        case kNumberColumn:
            // The site's number in list order, as "velquist sites" takes it, also while the
            // list is shown the other way round.
            return QString::number(m_sortDirection == MyReportHeader::kOtherDirection
                                       ? static_cast<int>(m_rows.size()) - row
                                       : row + 1);
        case kAddressColumn:
            return Q(site.url);
        case kStateColumn:
            return enabled ? QStringLiteral("已启用") : QStringLiteral("已停用");
        // The link names the action that flips the current state, so an enabled site offers "停用".
        case kToggleColumn:
            return enabled ? QStringLiteral("停用") : QStringLiteral("启用");
        case kModifyColumn:
            return QStringLiteral("修改");
        case kDeleteColumn:
            return QStringLiteral("删除");
        default:
            return {};
    }
}

bool CDialogSetting::ensureLoaded() {
    // Once a load has succeeded it is not repeated; later reads come only with a store's outcome.
    if (m_loaded) return true;
    auto sites = LoadSitesForSettings(m_dbPath);
    if (!sites) return false;
    m_stored = std::move(*sites);
    m_loaded = true;
    return true;
}

namespace {

// Replays one change on a site list, matching it by exact address. Taking the change type as a
// template parameter lets this free function use the private SiteChange without naming it.
template <typename Change>
void ApplyChange(std::vector<PromotionSite>& sites, const Change& change) {
    using Kind = typename Change::Kind;
    const auto found = std::find_if(sites.begin(), sites.end(),
                                    [&change](const auto& site) { return site.url == change.url; });
    switch (change.kind) {
        case Kind::Add:
            // A repeated Add is ignored, and a new site always starts enabled, whatever
            // change.enabled holds.
            if (found == sites.end()) sites.push_back({change.url, 1});
            break;
        case Kind::Enable:
            // Enable, Modify and Remove do nothing when the address is no longer listed, for
            // example after another copy removed it.
            if (found != sites.end()) found->selected = change.enabled ? 1 : 0;
            break;
        case Kind::Modify:
            if (found != sites.end()) found->url = change.newUrl;
            break;
        case Kind::Remove:
            if (found != sites.end()) sites.erase(found);
            break;
    }
}

}  // namespace

std::vector<PromotionSite> CDialogSetting::shownSites() const {
    // The replay order matches the order in which the store applies these changes.
    std::vector<PromotionSite> sites = m_stored;
    for (const SiteChange& change : m_unsaved) ApplyChange(sites, change);
    if (m_storing) ApplyChange(sites, *m_storing);
    for (const SiteChange& change : m_waiting) ApplyChange(sites, change);
    // Sorting makes the shown order depend only on the addresses, never on the order of the
    // changes.
    SortSiteList(sites);
    return sites;
}

void CDialogSetting::rebuildList() {
    m_rows = shownSites();
    // m_rows holds the reversed list, so report rows index it directly in both directions.
    if (m_sortDirection == MyReportHeader::kOtherDirection)
        std::reverse(m_rows.begin(), m_rows.end());
    // The report is told only the count; it fetches each cell through cellText.
    m_list->setRows(static_cast<int>(m_rows.size()));
}

void CDialogSetting::onAdd() {
    if (!ensureLoaded()) {
        Notifier().showMessage(kSiteSaveFailed);
        return;
    }
    // Refused at once against the list shown; the store checks again when the change is made.
    SiteCheckResult check = CheckNewSite(U8(m_edit->text()), shownSites());
    if (!check.accepted) {
        Notifier().showMessage(check.message);
        return;
    }
    // The box is cleared only after acceptance, so refused text stays for correction.
    m_edit->clear();
    // "添加成功！" comes with the store, so a site that could not be stored is never announced.
    requestChange({SiteChange::Kind::Add, std::move(check.url), {}, true});
}

// `row` indexes m_rows, the list as shown, in either sort direction.
void CDialogSetting::onLinkClicked(int row, int column) {
    switch (column) {
        case kToggleColumn:
            toggleSite(row);
            break;
        case kModifyColumn:
            modifySite(row);
            break;
        case kDeleteColumn:
            deleteSite(row);
            break;
        default:
            break;
    }
}

void CDialogSetting::onCellDoubleClicked(int row, int column) {
    if (column == kAddressColumn) modifySite(row);
}

void CDialogSetting::onSortRequested(int column, int direction) {
    // Only the address column sorts; the direction is stored and applied by reversing in
    // rebuildList.
    if (column != kAddressColumn) return;
    m_sortDirection = direction;
    rebuildList();
}

void CDialogSetting::toggleSite(int row) {
    if (row < 0 || row >= static_cast<int>(m_rows.size()) || !ensureLoaded()) return;
    const PromotionSite& site = m_rows[static_cast<std::size_t>(row)];
    // The new state is the opposite of the shown one, which already includes pending changes. Two
    // quick clicks therefore queue enable then disable, not the same change twice.
    requestChange({SiteChange::Kind::Enable, site.url, {}, site.selected == 0});
}

void CDialogSetting::modifySite(int row) {
    if (row < 0 || row >= static_cast<int>(m_rows.size()) || !ensureLoaded()) return;
    // The address is copied because the modal prompt runs an event loop in which onChangeStored
    // may rebuild m_rows.
    const std::string current = m_rows[static_cast<std::size_t>(row)].url;
    // Leaves out the edited site itself, so keeping its own address is not refused as a duplicate.
    auto othersThan = [this, &current] {
        std::vector<PromotionSite> others = shownSites();
        std::erase_if(others,
                      [&current](const PromotionSite& site) { return site.url == current; });
        return others;
    };
    const std::optional<QString> typed = m_modifyPrompt(Q(current), othersThan(), window());
    if (!typed) return;
    // Checked again against the list as it is now: changes may have been stored meanwhile.
    SiteCheckResult check = CheckNewSite(U8(*typed), othersThan());
    if (!check.accepted) {
        Notifier().showMessage(check.message);
        return;
    }
    // An unchanged address queues nothing.
    if (check.url == current) return;
    requestChange({SiteChange::Kind::Modify, current, std::move(check.url), true});
}

void CDialogSetting::deleteSite(int row) {
    if (row < 0 || row >= static_cast<int>(m_rows.size()) || !ensureLoaded()) return;
    // Copied before the modal question for the same reason as in modifySite.
    const std::string url = m_rows[static_cast<std::size_t>(row)].url;
    if (!Notifier().askYesNo(kConfirmDeleteSite, kDefaultCaption)) return;
    requestChange({SiteChange::Kind::Remove, url, {}, true});
}

void CDialogSetting::requestChange(SiteChange change) {
    // The change is shown at once and its store starts at once if nothing is being stored.
    m_waiting.push_back(std::move(change));
    rebuildList();
    storeNextChange();
}

struct CDialogSetting::StoreOutcome {
    // Every change sent in this store, the earlier failed ones first.
    std::vector<SiteChange> batch;
    // Changes from failedAt on stay in m_unsaved; those before it are done or dropped.
    std::size_t failedAt = 0;  // batch.size() when nothing failed to be stored
    bool allSaved = true;      // every change stored (none refused or gone)
    bool anySaved = false;
    bool addressesChanged = false;
    std::vector<CollectingNotifier::Note> notes;
    // The list read back after the store, or empty if that read failed.
    std::optional<std::vector<PromotionSite>> stored;
};

void CDialogSetting::storeNextChange() {
    // Only one store runs at a time; the next starts from onChangeStored.
    if (m_storing || m_waiting.empty()) return;
    m_storing = std::move(m_waiting.front());
    m_waiting.erase(m_waiting.begin());
    // What failed before goes first, in order, so the user's changes are stored as made.
    std::vector<SiteChange> batch = m_unsaved;
    batch.push_back(*m_storing);
    // Kept for the fallback, because `batch` is moved into the background task.
    std::vector<SiteChange> unstored = batch;
    // The background task works only on copies of the path and the batch, never on the page.
    RunThenCallback(
        this,
        [db = m_dbPath, batch = std::move(batch)]() mutable {
            StoreOutcome outcome;
            CollectingNotifier notes;
            // Starts at "nothing failed"; the first SaveFailed lowers it.
            outcome.failedAt = batch.size();
            for (std::size_t i = 0; i < batch.size(); ++i) {
                const SiteChange& change = batch[i];
                // Preset to SaveFailed so that an exception from a store call counts as a failure.
                SiteEditStatus status = SiteEditStatus::SaveFailed;
                try {
                    switch (change.kind) {
                        case SiteChange::Kind::Add:
                            status = AddSite(db, change.url, notes);
                            break;
                        case SiteChange::Kind::Enable:
                            status = SetSiteEnabled(db, change.url, change.enabled, notes);
                            break;
                        case SiteChange::Kind::Modify:
                            status = ModifySite(db, change.url, change.newUrl, notes);
                            break;
                        case SiteChange::Kind::Remove:
                            status = RemoveSite(db, change.url, notes);
                            break;
                    }
                } catch (const std::exception&) {
                    notes.showMessage(kSiteSaveFailed);
                }
                // Stops at the first failure so that later changes are never stored ahead of an
                // earlier one.
                if (status == SiteEditStatus::SaveFailed) {
                    outcome.failedAt = i;
                    break;
                }
                // Any other status, such as a refusal, drops that change but still counts the save
                // as not complete.
                if (status != SiteEditStatus::Saved) outcome.allSaved = false;
                if (status == SiteEditStatus::Saved) outcome.anySaved = true;
                // Enabling leaves the addresses as they were, so only it keeps reloadRows false.
                if (status == SiteEditStatus::Saved && change.kind != SiteChange::Kind::Enable)
                    outcome.addressesChanged = true;
            }
            // The notes are gathered here and shown on the GUI thread in onChangeStored.
            outcome.notes = notes.takeNotes();
            outcome.stored = LoadSitesForSettings(db);
            outcome.batch = std::move(batch);
            return outcome;
        },
        [this](StoreOutcome outcome) { onChangeStored(std::move(outcome)); },
        [batch = unstored] {
            // Nothing counts as stored: every change of the batch waits for the next one.
            StoreOutcome failed;
            // failedAt stays 0 and stored stays empty, so onChangeStored keeps the whole batch
            // unsaved and leaves m_stored as it was.
            failed.batch = batch;
            failed.allSaved = false;
            failed.notes.push_back({kSiteSaveFailed, kDefaultCaption});
            return failed;
        });
}

void CDialogSetting::onChangeStored(StoreOutcome outcome) {
    // Cleared first so that storeNextChange at the end can start the next change.
    m_storing.reset();
    const bool failed = outcome.failedAt < outcome.batch.size();
    // With m_unsaved = [A] and new B, the batch is [A, B]. If A fails, [A, B] stay unsaved; if
    // only B fails, [B] stays.
    m_unsaved.assign(outcome.batch.begin() + static_cast<std::ptrdiff_t>(outcome.failedAt),
                     outcome.batch.end());
    // A failed reload keeps the previous m_stored, so the pending changes still replay over the
    // last known list.
    if (outcome.stored) m_stored = std::move(*outcome.stored);
    rebuildList();
    for (const auto& note : outcome.notes) Notifier().showMessage(note.text, note.caption);
    // The process-wide list was reloaded by the store; the keyword pages follow it.
    if (outcome.anySaved) emit sitesChanged(outcome.addressesChanged);
    // Reports true only when nothing failed and nothing was refused.
    emit saveFinished(!failed && outcome.allSaved);
    // Starts the oldest waiting change, if any.
    storeNextChange();
}

}  // namespace velquist::ui
