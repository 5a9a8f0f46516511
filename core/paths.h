#pragma once

#include <optional>
#include <string>

namespace velquist {

// The build sets it (VELQUIST_VERSION_TEXT); a package of a newer version is built with another.
#ifndef VELQUIST_VERSION_TEXT
#define VELQUIST_VERSION_TEXT "1.0.2.2"
#endif
inline constexpr const char* kVersionText = VELQUIST_VERSION_TEXT;

// The folders and files every part of the program finds its data in. Fixed once at start and
// read-only afterwards.
struct AppPaths {
    std::string programFolder;   // the running program's own folder (links resolved)
    std::string dataFolder;      // documents folder + "/Velquist", or the program folder
    std::string settingsPath;    // dataFolder + "/RankSettings.ini"
    std::string databaseFolder;  // dataFolder + "/database"
    std::string databasePath;    // dataFolder + "/database/main_360.db"
};

// The user's documents folder: XDG_DOCUMENTS_DIR from user-dirs.dirs, else $HOME/Documents;
// empty when there is no home folder.
std::string DocumentsFolder();

// Fixes the paths. `dataFolderOverride`, when given, replaces the documents-folder rule.
AppPaths ResolvePaths(const std::optional<std::string>& dataFolderOverride = std::nullopt);

// Paths under a data folder given explicitly (the program folder is the running program's).
AppPaths PathsForDataFolder(const std::string& dataFolder);

// The absolute path of the running program, links resolved (/proc/self/exe); nullopt when it
// cannot be read.
std::optional<std::string> RunningProgramPath();

// The folder of the running program: where its skins, its helpers and its updater are, however
// it was started (from a menu, from another folder, through a link on the PATH). The current
// folder when the system does not say.
std::string ProgramFolder();

// Creates a folder and its missing parents; true when it exists afterwards.
bool EnsureFolder(const std::string& folder);
// The same for a folder that holds the user's own data (the data folder, its database folder):
// when it has to be made, it is made readable by its owner alone (0700; its missing parents get
// the usual mode). A folder that exists keeps its mode: the user may have chosen it.
bool EnsurePrivateFolder(const std::string& folder);

}  // namespace velquist
