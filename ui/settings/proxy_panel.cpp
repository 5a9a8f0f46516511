/*
 * Shows and edits the proxy list kept in the data folder, plus the stored cap on query workers.
 * Every edit goes through EditProxyList with a callback and then reloads from the file, so the
 * widget follows the file rather than its own state. m_urls keeps the full addresses, row for row
 * with the masked text shown. The test probes each proxy on a background task and writes each
 * result back beside its own address, matched by text.
 */
#include "ui/settings/proxy_panel.h"

#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QSpinBox>
#include <algorithm>

#include "core/paths.h"
#include "core/settings.h"
#include "core/user_notifier.h"
#include "engine/proxy_rotation.h"
#include "net/http_client.h"
#include "net/proxy_list.h"
#include "ui/common/async_task.h"
#include "ui/common/message_box.h"
#include "ui/common/qt_text.h"
#include "ui/skin/skin.h"
#include "ui/skin/ybutton.h"

namespace velquist::ui {

namespace {

constexpr int kPad = 10;
constexpr int kRow = 28;

}  // namespace

CProxyPanel::CProxyPanel(std::string dataFolder, HostConfig hosts, QWidget* parent)
    : QGroupBox(QStringLiteral("代理"), parent),
      m_dataFolder(std::move(dataFolder)),
      m_settingsPath(PathsForDataFolder(m_dataFolder).settingsPath),
      m_hosts(std::move(hosts)) {
    setObjectName(QStringLiteral("proxyPanel"));
    setFont(SkinFont(13));
    m_note = new QLabel(QStringLiteral("列表不为空时，查排名的每个请求都经代理发出，每个代理最多 5 个线程；"
                                       "无法连接或遇到验证页面的代理会暂停一段时间。"),
                        this);
    m_note->setWordWrap(true);
    m_note->setFont(SkinFont(12));
    m_list = new QListWidget(this);
    m_list->setObjectName(QStringLiteral("proxyList"));
    m_list->setFont(SkinFont(12));
    m_edit = new QLineEdit(this);
    m_edit->setObjectName(QStringLiteral("proxyEdit"));
    m_edit->setFont(SkinFont(12));
    m_edit->setPlaceholderText(QStringLiteral("http://主机:端口 或 socks5h://用户:密码@主机:端口"));
    m_add = MakeSettingsButton(QStringLiteral("添加"), QStringLiteral("proxyAddButton"), this);
    m_remove =
        MakeSettingsButton(QStringLiteral("删除"), QStringLiteral("proxyRemoveButton"), this);
    m_test = MakeSettingsButton(QStringLiteral("测试"), QStringLiteral("proxyTestButton"), this);
    connect(m_add, &CYButton::clicked, this, &CProxyPanel::onAdd);
    connect(m_remove, &CYButton::clicked, this, &CProxyPanel::onRemove);
    connect(m_test, &CYButton::clicked, this, &CProxyPanel::onTest);
    // Enter in the address box adds the proxy, like the button.
    connect(m_edit, &QLineEdit::returnPressed, this, &CProxyPanel::onAdd);
    m_workerCapLabel = new QLabel(QStringLiteral("查询线程上限"), this);
    m_workerCapLabel->setFont(SkinFont(12));
    m_workerCap = new QSpinBox(this);
    m_workerCap->setObjectName(QStringLiteral("workerCapBox"));
    m_workerCap->setFont(SkinFont(12));
    m_workerCap->setRange(0, RankSettings::kMaxWorkerCap);
    // Qt shows the special text at the minimum, so 0 reads "不限".
    m_workerCap->setSpecialValueText(QStringLiteral("不限"));
    m_workerCap->setToolTip(
        QStringLiteral("每个代理最多 5 个线程，不用代理时 5 个；这里可再限制一次查询的线程总数。"
                       "每个代理的请求间隔与直接查询相同。"));
    // The stored value is set before valueChanged is connected, so loading it does not write it
    // back.
    m_workerCap->setValue(RankSettings(m_settingsPath).readWorkerCap());
    // Stored when the number is settled (Enter, leaving the box, the arrows), not per digit.
    m_workerCap->setKeyboardTracking(false);
    connect(m_workerCap, &QSpinBox::valueChanged, this, &CProxyPanel::onWorkerCapChanged);
    reload();
}

void CProxyPanel::resizeEvent(QResizeEvent* event) {
    QGroupBox::resizeEvent(event);
    const int top = 24;
    const int inner = std::max(width() - 2 * kPad, 100);
    const QSize button(60, 26);
    // For a panel 300 wide and high, inner = 280, the edit row is at 64 and the list at 100.
    m_note->setGeometry(kPad, top, inner, 36);
    // The address takes the whole row, so its example fits in a panel a third of the page wide;
    // the buttons stand beside the list.
    const int editRow = top + 40;
    m_edit->setGeometry(kPad, editRow, inner, kRow);
    const int listTop = editRow + kRow + 8;
    // With the 60 px buttons and a 6 px gap, that gives a list 214 wide and buttons at x = 230.
    const int listWidth = std::max(inner - button.width() - 6, 60);
    // The worker cap takes the bottom row.
    const int capRow = std::max(height() - kPad - kRow, listTop + 30 + 6);
    // With height 300, capRow = max(262, 136) = 262, so the list is 262 − 6 − 100 = 156 high.
    m_list->setGeometry(kPad, listTop, listWidth, std::max(capRow - 6 - listTop, 30));
    const int labelWidth = m_workerCapLabel->sizeHint().width();
    m_workerCapLabel->setGeometry(kPad, capRow, labelWidth, kRow);
    m_workerCap->setGeometry(kPad + labelWidth + 6, capRow,
                             std::max(m_workerCap->sizeHint().width(), 90), kRow);
    int y = listTop;
    // The buttons stack at y = 100, 132 and 164 beside the list.
    for (CYButton* b : {m_add, m_remove, m_test}) {
        b->setGeometry(kPad + listWidth + 6, y, button.width(), button.height());
        y += button.height() + 6;
    }
}

void CProxyPanel::reload() {
    const ProxyListRead read = ReadProxyList(ProxyListPath(m_dataFolder));
    m_list->clear();
    m_urls.clear();
    if (!read.ok) {
        // The error is the only row and m_urls stays empty, so Remove refuses and Test does
        // nothing.
        m_list->addItem(Q(read.error));
        return;
    }
    m_urls = read.urls;
    // Passwords are masked in the rows; m_urls keeps the full address used for edits and tests.
    for (const std::string& url : m_urls) m_list->addItem(Q(MaskProxyPassword(url)));
}

bool CProxyPanel::edit(const std::function<bool(std::vector<std::string>&, std::string&)>& change) {
    std::string error;
    const bool saved = EditProxyList(ProxyListPath(m_dataFolder), change, error);
    // Reloads even after a failure, so the list shows what the file now holds.
    reload();
    if (!saved) Notifier().showMessage(error);
    return saved;
}

void CProxyPanel::onAdd() {
    const std::string url = U8(m_edit->text().trimmed());
    // An empty box is ignored without a message.
    if (url.empty()) return;
    if (const auto problem = ProxyUrlProblem(url)) {
        Notifier().showMessage("代理地址不可用：" + *problem);
        return;
    }
    if (edit([&url](std::vector<std::string>& list, std::string&) {
            // An address already listed is not added twice, yet counts as a success and clears the
            // box.
            if (std::find(list.begin(), list.end(), url) == list.end()) list.push_back(url);
            return true;
        }))
        m_edit->clear();
}

void CProxyPanel::onRemove() {
    const int row = m_list->currentRow();
    if (row < 0 || row >= static_cast<int>(m_urls.size())) {
        Notifier().showMessage("请先选择要删除的代理");
        return;
    }
    // The proxy is removed by address, not by row, because the file may have changed since the
    // list was read.
    const std::string url = m_urls[static_cast<std::size_t>(row)];
    edit([&url](std::vector<std::string>& list, std::string& error) {
        const auto at = std::find(list.begin(), list.end(), url);
        if (at == list.end()) {
            error = "这个代理已不在列表中";
            return false;
        }
        list.erase(at);
        return true;
    });
}

void CProxyPanel::onWorkerCapChanged(int cap) {
    if (RankSettings(m_settingsPath).writeWorkerCap(cap)) return;
    Notifier().showMessage("无法保存查询线程上限：" + m_settingsPath);
    // The blocker stops the restoring setValue from firing valueChanged and writing again.
    const QSignalBlocker quiet(m_workerCap);
    // The box returns to the value actually stored.
    m_workerCap->setValue(RankSettings(m_settingsPath).readWorkerCap());
}

void CProxyPanel::onTest() {
    // The flag and the disabled button keep a second test from starting while one runs.
    if (m_testing || m_urls.empty()) return;
    m_testing = true;
    m_test->setEnabled(false);
    for (int row = 0; row < m_list->count(); ++row)
        m_list->item(row)->setText(
            Q(MaskProxyPassword(m_urls[static_cast<std::size_t>(row)]) + "  测试中…"));
    SearchEndpoints endpoints;
    endpoints.webHost = m_hosts.searchHost;
    endpoints.domain = m_hosts.searchDomain;
    // Uses the smaller of the configured timeout and the probe limit.
    const long timeout = std::min(m_hosts.httpTimeoutSeconds, kProxyProbeTimeoutSeconds);
    RunThenCallback(
        this,
        [urls = m_urls, endpoints, timeout, caFile = m_hosts.caFile] {
            // Each line is built in the same order as urls, so index i of both belongs to one
            // proxy.
            std::vector<std::string> lines;
            for (const std::string& url : urls) {
                const ProxyProbe probe =
                    ProbeProxy(url, endpoints, kProxyProbeKeyword, CHttpClient::kDefaultUserAgent,
                               timeout, caFile);
                std::string line = MaskProxyPassword(url) + "  " +
                                   ProxyProbeStateText(probe.state) + "  " +
                                   std::to_string(probe.elapsed.count()) + " ms";
                // Extra detail is appended only when the probe gave some.
                if (!probe.detail.empty()) line += "  " + probe.detail;
                lines.push_back(std::move(line));
            }
            return std::make_pair(urls, lines);
        },
        [this](std::pair<std::vector<std::string>, std::vector<std::string>> tested) {
            m_testing = false;
            m_test->setEnabled(true);
            // The list may have changed meanwhile: a result goes beside its own proxy only.
            for (std::size_t i = 0; i < tested.first.size(); ++i) {
                // A proxy removed meanwhile is skipped, and one moved to another row still gets
                // its own result.
                const auto at = std::find(m_urls.begin(), m_urls.end(), tested.first[i]);
                if (at != m_urls.end())
                    m_list->item(static_cast<int>(at - m_urls.begin()))
                        ->setText(Q(tested.second[i]));
            }
            // Emitted on both paths, whether the task produced results or the fallback marked
            // every proxy as failed.
            emit testFinished();
        },
        [urls = m_urls] {
            // The fallback marks every tested proxy as a failed fetch, so no row is left showing
            // "测试中…".
            std::vector<std::string> lines;
            for (const std::string& url : urls)
                lines.push_back(MaskProxyPassword(url) + "  " +
                                ProxyProbeStateText(ProxyProbeState::FetchFailed));
            return std::make_pair(urls, lines);
        });
}

}  // namespace velquist::ui
