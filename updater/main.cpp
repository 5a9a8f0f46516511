// Tallowin: installs a downloaded update of Morvane while Morvane is closed, clears the
// leftovers of an earlier install, and starts Morvane again. Run in the program folder.

#include <functional>
#include <iostream>
#include <optional>
#include <string>

#include "core/command_line.h"
#include "core/crash_report.h"
#include "core/host_config.h"
#include "core/paths.h"
#include "updater/message_window.h"
#include "updater/updater.h"

// Parses the options, resolves the program and data folders, reads the trusted key, then runs
// RunUpdater with real hooks and returns the code ExitCode gives for its outcome.
int main(int argc, char** argv) {
    // Installed first, so a crash anywhere later, parsing included, is reported under this tool's
    // name.
    velquist::InstallCrashReport("Tallowin");
    velquist::CommandLine line(
        "Tallowin",
        "Run in Morvane's program folder (Morvane starts it there). When DIR (default: documents "
        "folder\n+ /Velquist) holds del.txt, deletes the *.utmp leftovers of the last update and "
        "ends. Otherwise\nwaits for Morvane to end, checks the package update.txt names against "
        "the signature note\nbeside it (PACKAGE.sig) and the trusted key (update_key in "
        "velquist.ini or VELQUIST_UPDATE_KEY,\nelse the vendor's), installs it over the program "
        "folder (never replacing *.db files), removes\nthe package, its note and update.txt, and "
        "starts Morvane again. A package that fails the check\nis removed unopened.");
    line.root().footer(
        "Exit codes: 0 done or nothing to do, 1 not installed (the reason is on stderr), 2 usage "
        "error.");
    std::optional<std::string> dataFolder;
    line.root()
        .add_option("--data-dir", dataFolder, "the data folder")
        ->option_text("DIR")
        ->check(velquist::NotEmpty("a folder"));
    // parse gives a code when the run should end there, such as after help or a usage error.
    if (const auto exitCode = line.parse(argc, argv, std::cout, std::cerr)) return *exitCode;
    const velquist::AppPaths paths = velquist::ResolvePaths(dataFolder);
    velquist::updater::UpdaterSettings settings;
    settings.programFolder = paths.programFolder;
    settings.dataFolder = paths.dataFolder;
    // The option as given (or nullopt) is kept beside the resolved folder.
    settings.dataFolderArgument = dataFolder;
    settings.updateKeyPath =
        velquist::HostConfig::Load(paths.programFolder, paths.dataFolder).updateKey;

    // The notifier keeps argc and argv because it makes its Qt application only when a window is
    // needed and a display is named.
    velquist::updater::MessageNotifier notifier(argc, argv);
    velquist::updater::UpdaterHooks hooks;
    hooks.notifier = &notifier;
    hooks.log = &std::cerr;
    // The install runs inside runShowing, so a progress window stays up while it works; with no
    // display it simply runs.
    hooks.whileInstalling = [&notifier](const std::function<void()>& install) {
        notifier.runShowing(velquist::updater::kUpdatingText, install);
    };
    const auto outcome =
        velquist::updater::RunUpdater(settings, velquist::updater::RealHooks(hooks, settings));
    return velquist::updater::ExitCode(outcome);
}
