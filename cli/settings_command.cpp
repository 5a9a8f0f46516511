/*
 * Implements "settings pages", which shows or stores how many result pages a natural query reads.
 * RunSettings makes sure the data folder exists and writes the page count when one was given. It
 * then reads the count back from the settings file and copies it into the process state before
 * printing it, so showing and setting end with the same output.
 */
#include <iostream>
#include <memory>

#include "cli/commands.h"
#include "core/process_state.h"
#include "core/settings.h"
#include "core/text.h"

namespace velquist::cli {

// `pages`: the page count to store, checked by the parser; none: show it.
int RunSettings(CliContext& context, const std::optional<std::string>& pages) {
    // The folder is created before the settings file is opened, so a first run can write the file.
    if (!EnsurePrivateFolder(context.paths.dataFolder)) {
        *context.err << "velquist: cannot create the data folder "
                     << ScreenText(context.paths.dataFolder) << '\n';
        return kExitRefused;
    }
    RankSettings settings(context.paths.settingsPath);
    if (pages) {
        // The text has passed WholeNumber(1, 10), so it converts to a count from 1 to 10.
        if (!settings.writePageCount(DecimalToInt(*pages))) {
            *context.err << "velquist: could not write the settings file "
                         << ScreenText(context.paths.settingsPath)
                         << "; the page count is unchanged\n";
            return kExitRefused;
        }
    }
    // readPageCount is given the process's current count, and the value read is stored back so
    // later code in this process sees it.
    const int pageCount = settings.readPageCount(Process().pageCount.load());
    Process().pageCount = pageCount;
    PrintTable(*context.out, Table{{"PageNum"}, {{std::to_string(pageCount)}}, {{"pages", true}}},
               context.format);
    return kExitOk;
}

void AddSettingsCommand(CommandTable& table) {
    CommandLine& line = table.line;
    CLI::App* settings = line.addCommand(line.root(), "settings",
                                         "show or set how many result pages a natural query reads");
    settings->require_subcommand(1);
    line.nameChoices(*settings, "setting");
    CLI::App* pages = line.addCommand(
        *settings, "pages", "result pages a natural query reads",
        "Without N: shows how many result pages a natural query reads (1 to 10, default 5).\n"
        "With N: stores it in RankSettings.ini.");
    auto count = std::make_shared<std::optional<std::string>>();
    pages->add_option("n", *count, "the page count to store")->check(WholeNumber(1, 10));
    table.runs(pages, [&context = table.context, count] { return RunSettings(context, *count); });
}

}  // namespace velquist::cli
