#pragma once

// The library that holds every command of velquist, in the program's own folder, and the
// function it exports: the whole program's main, (argc, argv) as main got them.
#define VELQUIST_COMMAND_LIBRARY_ENTRY velquist_run_command_line
inline constexpr const char* kCommandLibraryName = "velquist-commands.so";
inline constexpr const char* kCommandLibraryEntry = "velquist_run_command_line";

namespace velquist::cli {

// Loads the library from the program's folder and runs the arguments there; its exit code, or
// 1 with a message on stderr when the library cannot be loaded.
int RunInCommandLibrary(int argc, char** argv);

}  // namespace velquist::cli
