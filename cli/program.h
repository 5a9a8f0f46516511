#pragma once

#include <iosfwd>
#include <optional>
#include <span>
#include <string>

#include "cli/cli_context.h"
#include "cli/commands.h"

namespace velquist::cli {

// Declares one command (or the group of them under one name) on the table.
using CommandDeclaration = void (*)(CommandTable&);

// The options every command takes, as given.
struct GlobalOptions {
    std::optional<std::string> dataDir;
    std::optional<std::string> format;
    std::optional<std::string> searchHost;
    std::optional<std::string> searchDomain;
    std::optional<std::string> uaHost;
    std::optional<std::string> timeout;
    std::optional<std::string> caFile;
};

// velquist's command line over a set of its commands: the global options, the commands'
// declarations, and the context the chosen command runs in. Single use: parse, then run.
class Program {
  public:
    explicit Program(std::span<const CommandDeclaration> commands);
    Program(const Program&) = delete;
    Program& operator=(const Program&) = delete;

    // nullopt: a command was chosen and run() runs it. Otherwise the exit code, once the help or
    // the version is on `out` (0) or a usage error on `err` (2).
    std::optional<int> parse(int argc, const char* const* argv, std::ostream& out,
                             std::ostream& err);
    // Runs the chosen command with its output on stdout and stderr; returns its exit code.
    int run();

  private:
    CommandLine m_line;
    GlobalOptions m_global;
    CliContext m_context;
    CommandTable m_table;
};

// "velquist help", the same text as "velquist --help".
void AddHelpCommand(CommandTable& table);

}  // namespace velquist::cli
