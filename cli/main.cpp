#include <sstream>

#include "cli/command_library.h"
#include "cli/program.h"
#include "core/crash_report.h"

namespace velquist::cli {
namespace {

// The commands this program runs itself: those that work on the database and files alone.
// Their code links none of the network, systemd or workbook libraries, so a script that reads
// the lists does not wait for the dynamic loader to bring those in. Every other command, the
// help and every usage error come from the library that holds all commands.
constexpr CommandDeclaration kCommandsRunHere[] = {
    AddSitesCommand, AddKeywordsCommand, AddTreeCommand,        AddSettingsCommand,
    AddHistoryCommand, AddSerpCommand,   AddCompetitorsCommand,
};

}  // namespace
}  // namespace velquist::cli

int main(int argc, char** argv) {
    using namespace velquist::cli;
    velquist::InstallCrashReport("velquist");
    {
        Program program(kCommandsRunHere);
        // Whatever this narrower parser would print, the library's parser prints in full.
        std::ostringstream unused;
        if (!program.parse(argc, argv, unused, unused)) return program.run();
    }
    return RunInCommandLibrary(argc, argv);
}
