#pragma once

#include <functional>
#include <map>

#include "cli/cli_context.h"
#include "core/command_line.h"

namespace velquist::cli {

// The commands' declarations on the parser, and what runs when the arguments choose each
// (sub)command.
struct CommandTable {
    CommandLine& line;
    CliContext& context;
    std::map<const CLI::App*, std::function<int()>> runners;

    // `run` runs when the arguments choose `command`.
    void runs(const CLI::App* command, std::function<int()> run) {
        runners[command] = std::move(run);
    }
};

void AddSitesCommand(CommandTable& table);
void AddKeywordsCommand(CommandTable& table);
void AddTreeCommand(CommandTable& table);
void AddSettingsCommand(CommandTable& table);
void AddQueryCommand(CommandTable& table);
void AddImportCommand(CommandTable& table);
void AddExportCommand(CommandTable& table);
void AddLoginCommand(CommandTable& table);
void AddFeedbackCommand(CommandTable& table);
void AddHistoryCommand(CommandTable& table);
void AddSerpCommand(CommandTable& table);
void AddUpdateCommand(CommandTable& table);
void AddNotifyCommand(CommandTable& table);
void AddProxiesCommand(CommandTable& table);
void AddScheduleCommand(CommandTable& table);
void AddCompetitorsCommand(CommandTable& table);

// A DATE option's check: YYYY-MM-DD or "YYYY-MM-DD HH:MM:SS" that ParseLocalTime reads.
CLI::Validator DateValidator();

}  // namespace velquist::cli
