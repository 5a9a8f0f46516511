/*
 * Obtains the browser identity in two ways. StartUserAgentDiscovery runs the server exchange on a
 * background task whose pauses wait on the window's mailbox, and it posts the outcome to the
 * mailbox instead of storing it. UserAgentDlg asks its page reader once, on its first showing,
 * stores the answer or a local fallback as the process's user agent and accepts.
 */
#include "ui/account/user_agent_dialog.h"

#include <QLabel>
#include <QTimer>

#include "core/process_state.h"
#include "net/sleeper.h"
#include "services/user_agent.h"
#include "ui/common/async_task.h"
#include "ui/common/message_box.h"
#include "ui/skin/skin.h"

namespace velquist::ui {

void StartUserAgentDiscovery(const HostConfig& hosts, const std::string& runId,
                             std::shared_ptr<WindowMailbox> mailbox) {
    RunInBackground([hosts, runId, mailbox = std::move(mailbox)] {
        // The window's closing ends the polling: a closed mailbox has nobody to tell.
        const Sleeper pause = [mailbox](std::chrono::milliseconds limit) {
            mailbox->waitForClose(limit);
        };
        std::string userAgent;
        // RunCatchingAll catches any exception from the exchange; userAgent then stays empty and
        // the outcome is posted as (1), the same as a refusal.
        RunCatchingAll("the browser identity's exchange", [&] {
            userAgent = UserAgentExchange(hosts, runId, false, pause,
                                          [mailbox] { return mailbox->closed(); });
        });
        // The GUI thread stores it, so the process's user agent has one writer.
        if (!userAgent.empty())
            mailbox->post(0, userAgent);
        else
            mailbox->post(1);
    });
}

UserAgentDlg::UserAgentDlg(QWidget* parent, PageReader reader)
    : CYUiEntity(parent), m_reader(std::move(reader)) {
    // Without a reader, LocalUserAgent is asked.
    if (!m_reader) m_reader = LocalUserAgent;
    setFixedSize(360, 140);
    setupSkin(Mode::Dialog);
    setCaptionText(QStringLiteral("获取浏览器信息"));
    auto* text = new QLabel(QStringLiteral("正在读取浏览器标识，请稍候……"), this);
    text->setFont(SkinFont(13));
    text->setAlignment(Qt::AlignCenter);
    text->setGeometry(20, 50, width() - 40, 60);
}

std::string UserAgentDlg::discover() {
    std::string userAgent = m_reader();
    if (userAgent.empty()) {
        Notifier().showMessage(kUserAgentReadError);
        userAgent = kUserAgentLocalFallback;
    }
    Process().setUserAgent(userAgent);
    // Returns what the process holds after storing, which is what later readers will see.
    return Process().userAgent();
}

void UserAgentDlg::showEvent(QShowEvent* event) {
    CYUiEntity::showEvent(event);
    if (m_started) return;
    m_started = true;
    // Queued so that the dialog appears before discovery runs; m_started keeps a second showing
    // from running it again.
    QTimer::singleShot(0, this, [this] {
        discover();
        accept();
    });
}

}  // namespace velquist::ui
