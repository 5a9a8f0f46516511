/*
 * Works out where the program and its data live: the running program's folder comes from
 * /proc/self/exe, else the current folder. The data folder is an override, else the XDG or $HOME
 * documents folder plus "/Velquist", else the program folder. The settings and database paths are
 * then derived from the data folder. The folder helpers create folders on demand, the private one
 * with mode 0700.
 */
#include "core/paths.h"

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <system_error>

#include "core/text.h"

namespace velquist {

namespace fs = std::filesystem;

namespace {

// An unset variable and an empty one both give "", so callers test only empty().
std::string EnvOrEmpty(const char* name) {
    const char* value = std::getenv(name);
    return value ? std::string(value) : std::string();
}

// Reads XDG_DOCUMENTS_DIR="$HOME/..." from the user-dirs file, expanding $HOME.
std::string XdgDocumentsFromUserDirs(const std::string& home) {
    std::string configHome = EnvOrEmpty("XDG_CONFIG_HOME");
    if (configHome.empty()) {
        if (home.empty()) return {};
        configHome = home + "/.config";
    }
    // A missing file leaves the stream failed, the loop never runs and the result is "".
    std::ifstream in(configHome + "/user-dirs.dirs");
    std::string line;
    while (std::getline(in, line)) {
        line = TrimWhitespace(line);
        const std::string key = "XDG_DOCUMENTS_DIR=";
        if (line.rfind(key, 0) != 0) continue;
        std::string value = line.substr(key.size());
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
            value = value.substr(1, value.size() - 2);
        if (value == "$HOME" || value.rfind("$HOME/", 0) == 0) {
            // Without a home, "$HOME/Documents" would become "/Documents" at the root.
            if (home.empty()) return {};
            // substr(5) keeps the slash: "$HOME/Docs" with home "/home/u" gives "/home/u/Docs",
            // and "$HOME" alone gives the home itself.
            value = home + value.substr(5);
        }
        // A relative value is skipped, and a later matching line may still supply an absolute one.
        if (!value.empty() && value.front() == '/') return value;
    }
    return {};
}

std::string CurrentFolder() {
    std::error_code ec;
    const auto cwd = fs::current_path(ec);
    return ec ? std::string(".") : cwd.string();
}

}  // namespace

std::optional<std::string> RunningProgramPath() {
    std::error_code ec;
    const fs::path path = fs::read_symlink("/proc/self/exe", ec);
    // A relative link target is rejected, since it would not locate the program.
    if (ec || !path.is_absolute()) return std::nullopt;
    return path.string();
}

std::string ProgramFolder() {
    if (const auto program = RunningProgramPath()) return fs::path(*program).parent_path().string();
    return CurrentFolder();
}

std::string DocumentsFolder() {
    const std::string home = EnvOrEmpty("HOME");
    std::string docs = XdgDocumentsFromUserDirs(home);
    if (docs.empty() && !home.empty()) docs = home + "/Documents";
    return docs;
}

AppPaths PathsForDataFolder(const std::string& dataFolder) {
    AppPaths paths;
    paths.programFolder = ProgramFolder();
    paths.dataFolder = dataFolder;
    paths.settingsPath = dataFolder + "/RankSettings.ini";
    paths.databaseFolder = dataFolder + "/database";
    paths.databasePath = paths.databaseFolder + "/main_360.db";
    return paths;
}

AppPaths ResolvePaths(const std::optional<std::string>& dataFolderOverride) {
    if (dataFolderOverride && !dataFolderOverride->empty())
        return PathsForDataFolder(*dataFolderOverride);
    // Backslashes become slashes so the "/Velquist" join gives one separator style.
    std::string docs = ReplaceAll(DocumentsFolder(), "\\", "/");
    const std::string data = docs.empty() ? ProgramFolder() : docs + "/Velquist";
    return PathsForDataFolder(data);
}

bool EnsureFolder(const std::string& folder) {
    std::error_code ec;
    fs::create_directories(folder, ec);
    return fs::is_directory(folder, ec);
}

bool EnsurePrivateFolder(const std::string& folder) {
    std::error_code ec;
    if (fs::is_directory(folder, ec)) return true;
    const fs::path path = fs::path(folder).lexically_normal();
    // A trailing slash leaves no filename, so it is dropped first: "/x/data/" gives the parent
    // "/x".
    const fs::path parent = (path.has_filename() ? path : path.parent_path()).parent_path();
    if (!parent.empty()) fs::create_directories(parent, ec);
    // mkdir with the mode, not a chmod after: the folder is never open to others, not even
    // for a moment. Another copy making it at the same time is no failure.
    ::mkdir(folder.c_str(), 0700);
    // The mkdir result is ignored; whether the folder exists now decides.
    return fs::is_directory(folder, ec);
}

}  // namespace velquist
