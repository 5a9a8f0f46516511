/*
 * Carries out one run of the updater. If the cleanup marker can be removed, it deletes the
 * leftovers and stops. Otherwise it waits for the main program to end, reads the update marker,
 * opens the package once, checks the signature on that open descriptor, and unpacks from the same
 * descriptor into a scratch folder before moving the files over the program folder. Afterwards it
 * removes the hand-off files and starts the program again. The hooks supply sleeping, the running
 * check, the start, the log and the messages; RealHooks fills any left empty, and ExitCode maps
 * the outcome to the process status.
 */
#include "updater/updater.h"

#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>

#include <filesystem>
#include <ostream>
#include <thread>

#include "core/paths.h"
#include "core/unique_fd.h"
#include "services/update_package.h"
#include "services/update_signature.h"
#include "updater/package_extract.h"
#include "updater/running_program.h"
#include "updater/tree_copy.h"

// Lets posix_spawn pass the updater's own environment to the restarted program.
extern char** environ;

namespace velquist::updater {

namespace {

namespace fs = std::filesystem;

// The time between two checks of whether the program still runs, and the step that is added to the
// waiting time.
constexpr std::chrono::milliseconds kRunningPoll{200};

// The arguments are copied because argv needs non-const char pointers. The program path becomes
// argv[0], and the child is neither waited for nor reaped; true only says the spawn succeeded.
bool StartDetached(const std::string& program, const std::vector<std::string>& arguments) {
    std::vector<std::string> copies;
    copies.push_back(program);
    copies.insert(copies.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (auto& argument : copies) argv.push_back(argument.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    return ::posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ) == 0;
}

// Only a package in the download folder is ours to delete; "update.txt" written by someone
// else may name any file.
bool InDownloadFolder(const std::string& package, const std::string& dataFolder) {
    std::error_code ec;
    // Both sides are canonicalised so that a name like "download/../x" or one reached through a
    // link is judged by where it really is; the parent test accepts only files directly in the
    // folder, not in subfolders.
    const fs::path folder = fs::weakly_canonical(DownloadFolder(dataFolder), ec);
    if (ec) return false;
    const fs::path file = fs::weakly_canonical(package, ec);
    return !ec && file.parent_path() == folder;
}

// Why the open package is not to be installed, or "" when the trusted key signed its bytes
// with the version and name of its note.
std::string SignatureProblem(int packageFd, const std::string& notePath,
                             const UpdaterSettings& settings) {
    // The checks run in order: the note is read first, then the key is loaded, then the bytes are
    // verified. The first one that fails gives the text.
    const auto note = ReadSignatureNote(notePath);
    if (!note) return "its signature note " + notePath + " is missing or unreadable";
    std::string keyProblem;
    const auto key = TrustedUpdateKey(settings.updateKeyPath, keyProblem);
    if (!key) return keyProblem;
    if (!VerifyUpdatePackage(*key, packageFd, *note))
        return "its signature does not match its bytes, version " + note->version + " and name";
    return {};
}

}  // namespace

// Only empty hooks are replaced, so a test can supply some and keep the real rest.
UpdaterHooks RealHooks(UpdaterHooks hooks, const UpdaterSettings& settings) {
    if (!hooks.sleep)
        hooks.sleep = [](std::chrono::milliseconds pause) { std::this_thread::sleep_for(pause); };
    if (!hooks.programRunning)
        hooks.programRunning = [folder = settings.programFolder] {
            return IsProgramRunning(folder, kMainProgramName);
        };
    if (!hooks.startProgram) hooks.startProgram = StartDetached;
    return hooks;
}

UpdaterOutcome RunUpdater(const UpdaterSettings& settings, const UpdaterHooks& hooks) {
    const auto log = [&hooks](const std::string& line) {
        if (hooks.log) *hooks.log << line << std::endl;
    };
    const auto tell = [&hooks, &log](const char* message) {
        if (hooks.notifier) {
            hooks.notifier->showMessage(message);
        } else {
            log(message);
        }
    };
    const std::string cleanupMarker = CleanupMarkerPath(settings.dataFolder);
    std::error_code ec;
    // Claimed by its removal: with both markers the program starts two of us at once, and only
    // the one that took "del.txt" cleans up; the other goes on to install.
    if (fs::remove(cleanupMarker, ec)) {
        const int removed = RemoveLeftovers(settings.programFolder);
        log("removed " + std::to_string(removed) + " leftover file(s) of the last update");
        return UpdaterOutcome::CleanedUp;
    }

    // With the defaults, there is one pause of 1000 ms, then checks at 0, 200, … 4800 ms each
    // followed by a 200 ms sleep; if the program still runs at 5000 ms, the message is shown and
    // nothing changes.
    hooks.sleep(settings.checkDelay);
    for (auto waited = std::chrono::milliseconds(0); hooks.programRunning();
         waited += kRunningPoll) {
        if (waited >= settings.closeWait) {
            tell(kProgramRunningMessage);
            return UpdaterOutcome::ProgramRunning;
        }
        hooks.sleep(kRunningPoll);
    }

    // The folder option is passed only when the updater was given one, so the restarted program
    // finds the same data.
    const auto restart = [&] {
        std::vector<std::string> arguments;
        if (settings.dataFolderArgument) arguments = {"--data-dir", *settings.dataFolderArgument};
        const std::string program = settings.programFolder + "/" + kMainProgramName;
        if (!hooks.startProgram(program, arguments)) log("cannot start " + program);
    };
    const auto package = ReadUpdateMarker(settings.dataFolder);
    // No restart here, unlike the other ways out below.
    if (!package) {
        log("no update is waiting");
        return UpdaterOutcome::NothingToInstall;
    }
    if (package->empty()) {
        // Left in place it would keep the program from ever opening its window again.
        fs::remove(UpdateMarkerPath(settings.dataFolder), ec);
        restart();
        return UpdaterOutcome::NothingToInstall;
    }
    const std::string notePath = SignatureNotePath(*package);
    const bool ownPackage = InDownloadFolder(*package, settings.dataFolder);
    // The marker always goes so that the next start does not try again; the package and its note
    // are deleted only when they are the updater's own download.
    const auto removeHandOff = [&] {
        std::error_code removeError;
        if (ownPackage) {
            fs::remove(*package, removeError);
            fs::remove(notePath, removeError);
        }
        fs::remove(UpdateMarkerPath(settings.dataFolder), removeError);
    };
    // Checked on the open file, which is the one unpacked below: a package swapped on disk
    // after the download, or after this check, is never installed.
    const UniqueFd packageFile = AdoptFd(::open(package->c_str(), O_RDONLY | O_CLOEXEC));
    if (!packageFile) {
        log("the package " + *package + " cannot be read");
        removeHandOff();
        tell(kPackageRefusedMessage);
        restart();
        return UpdaterOutcome::PackageRefused;
    }
    if (const std::string problem = SignatureProblem(packageFile.get().fd, notePath, settings);
        !problem.empty()) {
        log("the package " + *package + " was not installed: " + problem);
        removeHandOff();
        tell(kUpdateSignatureRefused);
        restart();
        return UpdaterOutcome::SignatureRefused;
    }

    log(kUpdatingText);
    const std::string scratch = UpdateScratchFolder(settings.dataFolder);
    ExtractResult extracted;
    CopyReport copied;
    // Captures everything by reference and may run on another thread through whileInstalling;
    // `extracted` and `copied` are read only after it has returned.
    const auto install = [&] {
        hooks.sleep(settings.installDelay);
        // Anything left from an earlier run must not be installed with this package.
        if (!EnsureFolder(scratch) || !EmptyFolder(scratch)) {
            extracted.problem = "cannot prepare the folder " + scratch;
        } else {
            extracted = ExtractPackage(packageFile.get().fd, *package, scratch);
        }
        if (extracted.ok) {
            CopyTree(scratch, settings.programFolder, cleanupMarker, copied);
            log("installed " + std::to_string(copied.moved) + " file(s) from " + *package);
            for (const auto& file : copied.failed) log("could not replace " + file);
        } else {
            log("the package " + *package + " was not installed: " + extracted.problem);
        }
        // Emptied and handed off whether or not the install worked, so a package that failed to
        // install is not offered again.
        EmptyFolder(scratch);
        removeHandOff();
    };
    if (hooks.whileInstalling) {
        hooks.whileInstalling(install);
    } else {
        install();
    }

    // The first problem decides: a failed unpack is reported before any files that failed to copy.
    UpdaterOutcome outcome = UpdaterOutcome::Installed;
    if (!extracted.ok) {
        tell(kPackageRefusedMessage);
        outcome = UpdaterOutcome::PackageRefused;
    } else if (!copied.failed.empty()) {
        tell(kCopyIncompleteMessage);
        outcome = UpdaterOutcome::CopyIncomplete;
    }
    restart();
    return outcome;
}

// The failing cases are listed and fall through to return 1 after the switch, which also covers
// any value outside the enum.
int ExitCode(UpdaterOutcome outcome) {
    switch (outcome) {
        case UpdaterOutcome::CleanedUp:
        case UpdaterOutcome::NothingToInstall:
        case UpdaterOutcome::Installed:
            return 0;
        case UpdaterOutcome::ProgramRunning:
        case UpdaterOutcome::PackageRefused:
        case UpdaterOutcome::CopyIncomplete:
        case UpdaterOutcome::SignatureRefused:
            break;
    }
    return 1;
}

}  // namespace velquist::updater
