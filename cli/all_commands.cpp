// Every command of velquist, for the library velquist-commands.so that the program loads when
// the arguments are not one of the commands it runs itself (see main.cpp). Only here do the
// network and the systemd libraries come in, and only here is the HTTP client initialised.

#include <iostream>

#include "cli/command_library.h"
#include "cli/program.h"
#include "net/http_client.h"

namespace velquist::cli {
namespace {

constexpr CommandDeclaration kAllCommands[] = {
    AddSitesCommand,    AddKeywordsCommand, AddTreeCommand,        AddSettingsCommand,
    AddQueryCommand,    AddImportCommand,   AddExportCommand,      AddLoginCommand,
    AddFeedbackCommand, AddHistoryCommand,  AddSerpCommand,        AddCompetitorsCommand,
    AddUpdateCommand,   AddNotifyCommand,   AddProxiesCommand,     AddScheduleCommand,
    AddHelpCommand,
};

}  // namespace
}  // namespace velquist::cli

extern "C" __attribute__((visibility("default"))) int VELQUIST_COMMAND_LIBRARY_ENTRY(
    int argc, char** argv) {
    using namespace velquist::cli;
    Program program(kAllCommands);
    if (const auto exitCode = program.parse(argc, argv, std::cout, std::cerr)) return *exitCode;
    velquist::CHttpClient::GlobalInit();
    velquist::CHttpClient::InstallTlsLocks();
    const int exitCode = program.run();
    velquist::CHttpClient::RemoveTlsLocks();
    return exitCode;
}
