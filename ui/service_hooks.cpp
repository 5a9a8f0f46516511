/*
 * Builds one shared login session and uses it, along with the feedback dialog and the
 * database-backed analysis loaders, to fill whichever main window hooks are still empty. Each
 * lambda holds its own copy of the session's shared_ptr, so the session lives as long as any hook
 * that uses it. Hooks that were already set are left alone.
 */
#include "ui/service_hooks.h"

#include "ui/account/dialog_feedback.h"
#include "ui/account/dialog_login.h"
#include "ui/analysis/analysis_loaders.h"

namespace velquist::ui {

ServiceSession::ServiceSession(const MainWindowSettings& settings)
    : m_loginSettings{settings.hosts, settings.paths.dataFolder, settings.paths.databasePath},
      m_reporter(settings.hosts, settings.paths.settingsPath) {}

// Gives nullopt when the dialog is cancelled or yields no result. Only on success are the account
// and the moved-in lock kept, and the account's user name returned.
std::optional<std::string> ServiceSession::login(QWidget* parent) {
    CLoginDialog dialog(m_loginSettings, parent);
    if (dialog.exec() != QDialog::Accepted) return std::nullopt;
    std::optional<LoginResult> result = dialog.takeResult();
    if (!result) return std::nullopt;
    m_account = result->account;
    m_lock = std::move(result->lock);
    return m_account.userName;
}

void ServiceSession::sendStartupReport() { m_reporter.sendLoginReport(); }

void ServiceSession::startExitReport(std::function<void()> done) {
    m_reporter.startExitReport(std::move(done));
}

std::shared_ptr<ServiceSession> PlugServiceHooks(MainWindowHooks& hooks,
                                                 const MainWindowSettings& settings) {
    auto session = std::make_shared<ServiceSession>(settings);
    // Each hook is filled only when it is empty, so a hook set before this call stays as it was.
    if (!hooks.login) hooks.login = [session](QWidget* parent) { return session->login(parent); };
    if (!hooks.startupReport) hooks.startupReport = [session] { session->sendStartupReport(); };
    if (!hooks.exitReport)
        hooks.exitReport = [session](std::function<void()> done) {
            session->startExitReport(std::move(done));
        };
    if (!hooks.feedback) hooks.feedback = FeedbackHook(settings);
    // The loaders are built once from the database path; each analysis hook takes its loader only
    // when that hook is unset.
    const AnalysisLoaders kept = MakeAnalysisLoaders(settings.paths.databasePath);
    if (!hooks.analysis.competitorPage) hooks.analysis.competitorPage = kept.competitorPage;
    if (!hooks.analysis.keptPage) hooks.analysis.keptPage = kept.keptPage;
    return session;
}

std::function<void(QWidget*)> FeedbackHook(const MainWindowSettings& settings) {
    return [hosts = settings.hosts, settingsPath = settings.paths.settingsPath](QWidget* parent) {
        CDialogFeedback dialog(hosts, settingsPath, parent);
        dialog.exec();
    };
}

}  // namespace velquist::ui
