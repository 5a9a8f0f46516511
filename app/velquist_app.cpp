#include "app/velquist_app.h"

#include <QApplication>
#include <QDir>
#include <QProcess>
#include <cstdio>
#include <cstdlib>
#include <functional>

#include "core/database.h"
#include "core/host_config.h"
#include "core/schema.h"
#include "engine/query_run.h"
#include "net/http_client.h"
#include "services/update_check.h"
#include "services/update_package.h"
#include "ui/account/dialog_update_download.h"
#include "ui/common/async_task.h"
#include "ui/common/message_box.h"
#include "ui/common/qt_text.h"
#include "ui/service_hooks.h"
#include "ui/skin/skin.h"

namespace velquist::app {

QString UsageText() {
    return QStringLiteral(
        "usage: Morvane [--data-dir DIR] | --version\n"
        "\n"
        "Starts the Velquist window in the current folder (its skin folders are looked up there).\n"
        "  --data-dir DIR        data folder (default: documents folder + /Velquist)\n"
        "  --version             print the program's version and quit\n");
}

std::optional<StartupOptions> ParseArguments(const QStringList& arguments, QString* error) {
    StartupOptions options;
    for (int i = 1; i < arguments.size(); ++i) {
        const QString& argument = arguments[i];
        const auto value = [&]() -> std::optional<QString> {
            if (i + 1 >= arguments.size() || arguments[i + 1].isEmpty()) return std::nullopt;
            return arguments[++i];
        };
        if (argument == QLatin1String("--data-dir")) {
            const auto folder = value();
            if (!folder) {
                *error = QStringLiteral("--data-dir needs a folder");
                return std::nullopt;
            }
            options.dataFolder = ui::U8(*folder);
        } else {
            *error = QStringLiteral("unknown argument '%1'").arg(argument);
            return std::nullopt;
        }
    }
    return options;
}

PreparedStart PrepareStart(const StartupOptions& options, UserNotifier& notifier) {
    PreparedStart start;
    start.paths = ResolvePaths(options.dataFolder);
    ui::SetProgramFolder(ui::Q(start.paths.programFolder));
    start.databaseReady = PrepareDatabase(start.paths.dataFolder, start.paths.databaseFolder,
                                          start.paths.databasePath, notifier);
    return start;
}

namespace {

// What the end of the process waits for work the window's exit has seen end: its threads leaving.
constexpr std::chrono::milliseconds kLeftoverWait{1000};

void StartUpdater(const AppPaths& paths) {
    // Not waited for; it waits for this program to end before it installs anything. It is told
    // the data folder, which may not be the default one.
    QProcess::startDetached(
        ui::Q(paths.programFolder + "/" + kUpdaterProgramName),
        {QStringLiteral("--data-dir"), QDir(ui::Q(paths.dataFolder)).absolutePath()},
        ui::Q(paths.programFolder));
}

// Start-up's part of an update: the updater's own leftover goes, a newer version is fetched
// (unless a package already waits), and the updater is started for "del.txt" and for
// "update.txt". True when the window is not to open, because the updater is about to install.
bool HandOverToUpdater(const ui::MainWindowSettings& settings) {
    RemoveUpdaterLeftover(settings.paths.programFolder);
    if (PlanUpdaterHandOff(settings.paths.dataFolder).openWindow) {
        const UpdateCheckResult check = CheckForUpdate(settings.hosts, kVersionText);
        if (check.outcome == UpdateCheckResult::Outcome::Available) {
            if (UpdatesThroughPackageManager(settings.paths.programFolder)) {
                // Installed by the system: nothing is downloaded, the user is told how.
                ui::Notifier().showMessage(PackageManagerUpdateText(check.offer.newVersion));
            } else {
                ui::CDialogUpdateDownload download(check.offer, settings.paths);
                download.exec();
            }
        }
    }
    const UpdaterHandOff plan = PlanUpdaterHandOff(settings.paths.dataFolder);
    for (int i = 0; i < plan.updaterStarts; ++i) StartUpdater(settings.paths);
    return !plan.openWindow;
}

// Tallowin waits for this process to end before it installs anything, and nothing is left to
// save: the database was written in transactions, the package and its note renamed into place.
// So the process ends as soon as the download's last task has, without tearing the window system
// and the libraries down first: the install starts at once, and nothing of that teardown stands
// between the download and the install.
[[noreturn]] void EndForUpdater() {
    ui::WaitForBackgroundWork(kLeftoverWait);
    std::fflush(nullptr);
    std::_Exit(0);
}

}  // namespace

int RunPrepared(const StartupOptions& options,
                const std::function<int(const ui::MainWindowSettings&)>& body) {
    CHttpClient::GlobalInit();
    CHttpClient::InstallTlsLocks();
    int exitCode = 1;
    const PreparedStart start = PrepareStart(options, ui::Notifier());
    // Held for the whole run: every operation opens its own connection, this one only proves
    // that the database stayed reachable from start to end.
    DbConnection startupConnection;
    if (start.databaseReady && startupConnection.open(start.paths.databasePath)) {
        ui::MainWindowSettings settings;
        settings.paths = start.paths;
        settings.hosts = HostConfig::Load(start.paths.programFolder, start.paths.dataFolder);
        exitCode = body(settings);
    }
    // The window's exit has waited, within its bound, for the run, the exit report and its
    // background work; what has ended is leaving its threads now. Work still going after that
    // (a request stuck in a connect) is not waited for again: the libraries below would be torn
    // down under it, so the process ends at once instead. Every write of the program is a
    // transaction or a file renamed into place, so nothing is left half-written.
    const bool settled =
        ui::WaitForBackgroundWork(kLeftoverWait) && JoinWorkers(kLeftoverWait);
    if (!settled) {
        std::fflush(nullptr);
        std::_Exit(exitCode);
    }
    CHttpClient::RemoveTlsLocks();
    startupConnection.close();
    return exitCode;
}

int RunVelquist(const StartupOptions& options, ui::MainWindowHooks hooks) {
    return RunPrepared(options, [&hooks](const ui::MainWindowSettings& settings) {
        if (HandOverToUpdater(settings)) EndForUpdater();
        // Kept until the window has gone: it holds the logged-in account's lock.
        const auto services = ui::PlugServiceHooks(hooks, settings);
        ui::CVelquistDlg window(settings, std::move(hooks));
        return window.run();
    });
}

}  // namespace velquist::app
