#include "cli/command_library.h"

#include <dlfcn.h>

#include <iostream>
#include <memory>
#include <string>

#include "cli/cli_context.h"
#include "core/paths.h"

namespace velquist::cli {
namespace {

struct LibraryCloser {
    void operator()(void* handle) const { dlclose(handle); }
};
using LibraryHandle = std::unique_ptr<void, LibraryCloser>;

}  // namespace

int RunInCommandLibrary(int argc, char** argv) {
    // By the program's own folder, never by the search path: the library comes with the program.
    const std::string path = ProgramFolder() + "/" + kCommandLibraryName;
    // Kept mapped after the close (RTLD_NODELETE): the libraries it brought in keep their global
    // state until the process ends, as in one program, and leak checkers still see it.
    const LibraryHandle library(dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE));
    if (!library) {
        const char* problem = dlerror();
        std::cerr << "velquist: cannot load " << path << ": " << (problem ? problem : "unknown")
                  << '\n';
        return kExitRefused;
    }
    using Entry = int (*)(int, char**);
    const auto entry = reinterpret_cast<Entry>(dlsym(library.get(), kCommandLibraryEntry));
    if (!entry) {
        std::cerr << "velquist: " << path << " has no " << kCommandLibraryEntry << '\n';
        return kExitRefused;
    }
    return entry(argc, argv);
}

}  // namespace velquist::cli
