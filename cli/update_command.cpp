/*
 * Runs the update command. It asks the download service whether a newer version exists, then
 * either prints the status, points to the package manager, or downloads the package on a worker
 * thread. While that download runs, the calling thread redraws a progress line on stderr.
 * RunUpdate settles every check outcome before it touches the database, so a check-only run or an
 * up-to-date answer never prepares it. The downloader object is shared between the async task and
 * the polling loop, which only reads its received and total counts. AddUpdateCommand registers the
 * command and a flag that the run callback reads after parsing.
 */
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <iostream>
#include <memory>
#include <string>

#include "cli/commands.h"
#include "cli/output.h"
#include "services/update_check.h"
#include "services/update_package.h"

namespace velquist::cli {

namespace {

// Polling period of the wait loop, and so also how often the terminal line is redrawn.
constexpr auto kProgressInterval = std::chrono::milliseconds(200);

// One line redrawn in place on a terminal; elsewhere a line for every tenth of the way.
class ProgressLine {
  public:
    // Whether to redraw in place depends on descriptor 2 (stderr) being a terminal, whichever
    // stream is passed in.
    explicit ProgressLine(std::ostream& out) : m_out(out), m_terminal(::isatty(2) == 1) {}

    // On a terminal every call rewrites the line after a carriage return, and the trailing spaces
    // cover what is left of a longer earlier text. Elsewhere a line is printed only when the
    // completed tenth changes: 450 of 1000 bytes is tenth 4, and nothing more prints until 500
    // bytes reach tenth 5.
    void show(std::uint64_t received, std::uint64_t total, double bytesPerSecond) {
        const std::string text = DownloadPercentText(received, total) + "  " +
                                 DownloadProgressText(received, total, bytesPerSecond);
        if (m_terminal) {
            m_out << '\r' << text << "   " << std::flush;
            m_drawn = true;
            return;
        }
        // An unknown total of 0 pins the tenth at 0, so only the first call prints. Because
        // m_lastTenth starts at -1, the first call always prints.
        const int tenth = total == 0 ? 0 : static_cast<int>(received * 10 / total);
        if (tenth == m_lastTenth) return;
        m_lastTenth = tenth;
        m_out << text << std::endl;
    }

    // Closes the redrawn line so that later stderr text starts on its own line; in line mode every
    // print already ended with a newline.
    void end() {
        if (m_drawn) m_out << std::endl;
    }

  private:
    std::ostream& m_out;
    bool m_terminal;
    bool m_drawn = false;
    int m_lastTenth = -1;
};

// Falls back to the folder exactly as given when no absolute path can be formed; lexically_normal
// removes "." and ".." without touching the disk.
std::string AbsoluteFolder(const std::string& folder) {
    std::error_code ec;
    const auto absolute = std::filesystem::absolute(folder, ec);
    return ec ? folder : absolute.lexically_normal().string();
}

// A one-row table whose package column is appended only when a path is given, so the up-to-date
// and available tables have five columns and the downloaded one has six.
Table StatusTable(const std::string& status, const UpdateOffer& offer,
                  const std::string& package = "") {
    Table table{{"status", "version", "newversion", "appname", "updateurl"},
                {{status, kVersionText, offer.newVersion, offer.appName, offer.updateUrl}}};
    if (!package.empty()) {
        table.headings.push_back("package");
        table.rows[0].push_back(package);
    }
    return table;
}

}  // namespace

int RunUpdate(CliContext& context, bool checkOnly) {
    using Outcome = UpdateCheckResult::Outcome;
    const UpdateCheckResult check =
        CheckForUpdate(context.hosts, kVersionText, context.hosts.httpTimeoutSeconds);
    switch (check.outcome) {
        case Outcome::Unreachable:
            return context.refuse("velquist: the download service at " +
                                  ServiceBaseUrl(context.hosts.downloadHost) +
                                  " could not be reached");
        case Outcome::Unreadable:
            return context.refuse("velquist: the download service gave no update check answer");
        case Outcome::UpToDate:
            // An empty offer leaves newversion, appname and updateurl blank.
            PrintTable(*context.out, StatusTable("up-to-date", {}), context.format);
            return kExitOk;
        case Outcome::Available:
            break;
    }
    if (checkOnly) {
        PrintTable(*context.out, StatusTable("available", check.offer), context.format);
        return kExitOk;
    }
    if (UpdatesThroughPackageManager(context.paths.programFolder)) {
        // A system package: the package manager installs the new version, not Tallowin.
        PrintTable(*context.out, StatusTable("available", check.offer), context.format);
        *context.err << ScreenText(PackageManagerUpdateText(check.offer.newVersion)) << '\n';
        return kExitOk;
    }
    // The database is prepared only here, just before a download, because the download step notes
    // the new version in it (see versionRecorded).
    if (!context.prepareDatabase()) return kExitRefused;

    // The downloader lives on this stack and is captured by reference in the task, so it must
    // outlive the task; that holds because running.get() is reached before any return below.
    CHttpDownFile downloader;
    auto running = std::async(std::launch::async, [&] {
        return DownloadUpdate(check.offer, context.paths, context.hosts.updateKey, downloader);
    });
    ProgressLine progress(*context.err);
    const auto started = std::chrono::steady_clock::now();
    // Bytes per second is received over elapsed seconds: 3,000,000 bytes after 1.5 s gives
    // 2,000,000. A zero elapsed time gives 0 instead of dividing by zero.
    const auto show = [&] {
        const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - started;
        const std::uint64_t received = downloader.received();
        progress.show(received, downloader.total(),
                      elapsed.count() > 0 ? static_cast<double>(received) / elapsed.count() : 0);
    };
    while (running.wait_for(kProgressInterval) != std::future_status::ready) show();
    const UpdateDownloadResult result = running.get();
    // One last draw on success, so the line shows the final count that the last poll may have
    // missed.
    if (result.download.ok()) show();
    progress.end();
    // A file that cannot be created is also reported through the notifier, besides the refusal
    // that follows.
    if (result.download.result == CHttpDownFile::Result::CreateFileFailed)
        context.notifier->showMessage(kDownloadCreateFileFailed);
    // Checked before the general failure below, so a refused signature gets its own message and
    // not the download error text.
    if (result.signatureRefused)
        return context.refuse(std::string("velquist: ") + kUpdateSignatureRefused + " (" +
                              result.download.detail + ")");
    if (!result.ok())
        return context.refuse(
            std::string("velquist: the update could not be downloaded: ") +
            DownloadResultText(result.download.result) +
            (result.download.detail.empty() ? "" : " (" + result.download.detail + ")"));
    // Only a warning: the package is still reported as downloaded and the exit code stays kExitOk.
    if (!result.versionRecorded)
        *context.err << "velquist: the new version could not be noted in "
                     << context.paths.databasePath << '\n';
    PrintTable(*context.out, StatusTable("downloaded", check.offer, result.download.path),
               context.format);
    *context.err << "The update " << ScreenText(check.offer.newVersion)
                 << " is ready. Close Morvane and start Tallowin in Morvane's program folder "
                    "to install it, e.g.: (cd PROGRAM_FOLDER && ./Tallowin --data-dir '"
                 << AbsoluteFolder(context.paths.dataFolder) << "')\n";
    return kExitOk;
}

void AddUpdateCommand(CommandTable& table) {
    CommandLine& line = table.line;
    CLI::App* update = line.addCommand(
        line.root(), "update", "download a newer version for the updater Tallowin",
        "Asks the vendor's download service (download_host) whether a newer version exists. When "
        "one\ndoes, downloads its package into DATA/download with a progress line on stderr, "
        "checks its\nsignature against the trusted key (update_key, else the vendor's built-in "
        "one; a package that\nfails is deleted: \"升级包签名校验失败，已放弃本次升级\", exit 1), "
        "notes the new version in the\ndatabase and leaves DATA/update.txt for the updater: then "
        "close Morvane and\nstart Tallowin in Morvane's program folder to install it (Morvane "
        "does this itself at its next\nstart). When the programs were installed by the system's "
        "package manager (their folder is not\nyours to write), nothing is downloaded: you are "
        "told the version and to upgrade the package.\nPrints status, version, newversion, "
        "appname and updateurl (and the package path once\ndownloaded). Exit 1 when the service "
        "cannot be asked or the download fails.");
    // The parser writes the flag after this function returns, so the bool lives in a shared_ptr
    // that the run callback also holds; a local bool would be gone by then.
    auto checkOnly = std::make_shared<bool>(false);
    update->add_flag("--check-only", *checkOnly, "only ask");
    table.runs(update,
               [&context = table.context, checkOnly] { return RunUpdate(context, *checkOnly); });
}

}  // namespace velquist::cli
