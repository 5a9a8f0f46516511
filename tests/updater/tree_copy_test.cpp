// The copy of an unpacked package over the program folder, and the clean-up of its leftovers.

#include "updater/tree_copy.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "temp_folder.h"

namespace velquist::updater {
namespace {

using velquist::testing::TempFolder;
namespace fs = std::filesystem;

// Reads the whole file as raw bytes into a string. A file that cannot be opened reads as an empty
// string, so the tests check for absence with fs::exists and never by comparing with "".
std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Creates the parent folders first, so deep paths such as "a/b/c/deep.txt" can be written in one
// call. Binary mode keeps the text byte for byte, and an empty text still leaves an empty regular
// file behind.
void Write(const std::string& path, const std::string& text) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

// Three separate temporary folders: the unpacked package (source), the installed program folder,
// and a data folder that holds only the del.txt marker. Keeping the marker out of the program
// folder means it can never be copied over or counted as a program file.
class TreeCopyTest : public ::testing::Test {
  protected:
    std::string source(const std::string& name) const { return m_source.file(name); }
    std::string program(const std::string& name) const { return m_program.file(name); }
    std::string marker() const { return m_data.file("del.txt"); }

    // Each call builds a fresh CopyReport, so its counts cover that call alone. The journal test
    // relies on this when it calls copy() once per file.
    CopyReport copy() {
        CopyReport report;
        CopyTree(m_source.path(), m_program.path(), marker(), report);
        return report;
    }

    TempFolder m_source;
    TempFolder m_program;
    TempFolder m_data;
};

TEST_F(TreeCopyTest, ReplacesProgramFilesButNeverDatabases) {
    Write(program("Morvane"), "old program");
    Write(program("main_360.db"), "the user's database");
    Write(program("database/main_360.db"), "the user's other database");
    Write(program("skin/keep.png"), "not in the package");

    Write(source("Morvane"), "new program");
    Write(source("main_360.db"), "an empty database from the packer");
    Write(source("database/main_360.db"), "another");
    Write(source("database/MAIN.DB"), "upper case is a database too");
    Write(source("Thumbs.db"), "picture cache");
    Write(source("skin/new.png"), "new image");
    Write(source("a/b/c/deep.txt"), "deep");

    const CopyReport report = copy();
    // The three moved files are Morvane, skin/new.png and a/b/c/deep.txt. None of the four .db
    // files is written, whatever its case and whether or not the program folder already had one.
    EXPECT_EQ(report.moved, 3);
    EXPECT_EQ(report.skipped.size(), 3u);
    EXPECT_TRUE(report.failed.empty());
    EXPECT_EQ(ReadFile(program("Morvane")), "new program");
    EXPECT_EQ(ReadFile(program("main_360.db")), "the user's database");
    EXPECT_EQ(ReadFile(program("database/main_360.db")), "the user's other database");
    EXPECT_FALSE(fs::exists(program("database/MAIN.DB")));
    EXPECT_FALSE(fs::exists(program("Thumbs.db")));
    EXPECT_EQ(ReadFile(program("skin/new.png")), "new image");
    // The copy lays the package over the program folder and does not mirror it: a file the package
    // lacks stays where it is.
    EXPECT_EQ(ReadFile(program("skin/keep.png")), "not in the package");
    EXPECT_EQ(ReadFile(program("a/b/c/deep.txt")), "deep");
    // No marker is written when every old file could simply be replaced.
    EXPECT_FALSE(fs::exists(marker()));
}

// SQLite's journal files belong to the database beside them: a package's copy of one would
// replay foreign pages into the user's database, or drop its unsaved ones.
TEST_F(TreeCopyTest, TheDatabasesJournalFilesAreNeverReplaced) {
    // The upper-case name shows that the journal suffixes, like ".db" itself, are matched without
    // regard to case.
    for (const char* name : {"main_360.db-wal", "main_360.db-shm", "main_360.db-journal",
                             "MAIN_360.DB-WAL"}) {
        SCOPED_TRACE(name);
        const std::string file = std::string("database/") + name;
        Write(program(file), "the user's journal");
        Write(source(file), "the packer's journal");
        const CopyReport report = copy();
        EXPECT_EQ(report.moved, 0);
        // skipped holds the program-folder path of the protected file, not the path of the
        // package's copy.
        EXPECT_EQ(report.skipped, std::vector<std::string>{program(file)});
        EXPECT_EQ(ReadFile(program(file)), "the user's journal");
        // The package copy is removed before the next round, so each copy() sees exactly one
        // journal file; otherwise skipped would also hold the earlier names.
        fs::remove(source(file));
    }
    // A name that only starts like a database's is a program file.
    Write(source("notes.db-walk"), "new");
    // Only notes.db-walk is in the package by now, so moved is 1 and the ".db-wal" rule does not
    // catch this name.
    EXPECT_EQ(copy().moved, 1);
    EXPECT_EQ(ReadFile(program("notes.db-walk")), "new");
}

// Only a folder of the package is a folder; an empty file is a file, and replaces its namesake.
TEST_F(TreeCopyTest, AnEmptyFileIsInstalledAsAnEmptyFile) {
    Write(source("plugins.cfg"), "");
    Write(source("logs/empty.log"), "");
    // The three moved entries are plugins.cfg, logs/empty.log and existing. The folders cache and
    // logs are created, but they are not counted in moved.
    fs::create_directories(source("cache"));
    Write(program("existing"), "an older version's content");
    Write(source("existing"), "");
    const CopyReport report = copy();
    EXPECT_EQ(report.moved, 3);
    EXPECT_TRUE(fs::is_regular_file(program("plugins.cfg")));
    EXPECT_EQ(fs::file_size(program("plugins.cfg")), 0u);
    EXPECT_TRUE(fs::is_regular_file(program("logs/empty.log")));
    EXPECT_TRUE(fs::is_directory(program("cache")));
    EXPECT_TRUE(fs::is_regular_file(program("existing")));
    EXPECT_EQ(ReadFile(program("existing")), "");
}

// The program has a folder "lib" with a file inside, and the package has a file "lib". The folder
// cannot be removed like a file, so it is renamed to lib.utmp. That takes the place of the older
// lib.utmp leftover, keptAside becomes 1, and del.txt is written so the next start cleans up.
TEST_F(TreeCopyTest, AFileThatCannotBeDeletedIsSetAsideForTheNextStart) {
    // A folder with things in it cannot be deleted like a file.
    Write(program("lib/inside.so"), "old library");
    Write(program("lib.utmp"), "leftover of an earlier install");
    Write(source("lib"), "the new library file");
    const CopyReport report = copy();
    EXPECT_EQ(report.keptAside, 1);
    EXPECT_EQ(ReadFile(program("lib")), "the new library file");
    EXPECT_EQ(ReadFile(program("lib.utmp/inside.so")), "old library");
    EXPECT_TRUE(fs::exists(marker()));

    // The clean-up run of the next start.
    Write(program("skin/old.png.utmp"), "another leftover");
    Write(program("skin/button.png"), "kept");
    // The result is 2: the lib.utmp folder counts once, not once per file inside it, and
    // skin/old.png.utmp shows that subfolders are searched too. Files without the suffix are left
    // alone.
    EXPECT_EQ(RemoveLeftovers(m_program.path()), 2);
    EXPECT_FALSE(fs::exists(program("lib.utmp")));
    EXPECT_FALSE(fs::exists(program("skin/old.png.utmp")));
    EXPECT_EQ(ReadFile(program("lib")), "the new library file");
    EXPECT_EQ(ReadFile(program("skin/button.png")), "kept");
}

// A symlinked folder inside the program folder is not followed, so a .utmp file behind it is
// neither removed nor counted.
TEST_F(TreeCopyTest, LeftoversAreNotLookedForBehindLinks) {
    TempFolder outside;
    Write(outside.file("notes.utmp"), "not ours");
    fs::create_directory_symlink(outside.path(), program("linked"));
    EXPECT_EQ(RemoveLeftovers(m_program.path()), 0);
    EXPECT_TRUE(fs::exists(outside.file("notes.utmp")));
}

// Everything inside the folder, subfolders included, is removed, but the folder itself stays and
// the call returns true.
TEST_F(TreeCopyTest, EmptyFolderKeepsTheFolderItself) {
    Write(source("a/b.txt"), "x");
    Write(source("c.txt"), "y");
    EXPECT_TRUE(EmptyFolder(m_source.path()));
    EXPECT_TRUE(fs::is_directory(m_source.path()));
    EXPECT_TRUE(fs::is_empty(m_source.path()));
}

}  // namespace
}  // namespace velquist::updater
