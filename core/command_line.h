#pragma once

#include <CLI/CLI.hpp>
#include <iosfwd>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace velquist {

// Checks for the parser's declarations. A usage error puts the option's name before their
// message: "--pages takes a number from 1 to 10", "--format: unknown format 'x' (text or tsv)".

// Plain decimal digits without a sign or a leading zero, from `low` to `high`; `unit` names what
// is counted ("seconds"). The parser's own conversion would read "010" as octal and " 5" as 5.
CLI::Validator WholeNumber(long long low, long long high, const std::string& unit = "");
// One of `values`, else "unknown WHAT 'x' (a, b or c)". A positional argument checked by it shows
// as "a|b|c" in the usage line.
CLI::Validator OneOf(std::vector<std::string> values, const std::string& what);
// Anything but the empty text, else "needs WHAT" ("needs a folder").
CLI::Validator NotEmpty(const std::string& what);

// One program's command line: its options and (sub)commands are declared once on the parser,
// which reads the arguments, and the help and the usage errors are written from those
// declarations.
//
// Options stand anywhere after the (sub)command that declares them, also after its
// subcommands. A "--" ends the options: every word after it is an argument, also one that starts
// with "-". A usage error is one line saying what is wrong and a pointer to the help:
//   velquist: query natural: --all cannot be combined with keywords
//   Run 'velquist query natural --help' for more.
// The help of a (sub)command: its usage lines, its text, its subcommands, its arguments and
// options with their descriptions (those of the commands above it that apply to it too), and its
// footer. Single-threaded; the object outlives every use of its parser.
class CommandLine {
  public:
    // `description`: the text under the usage line of the program's help.
    CommandLine(std::string program, std::string description);
    CommandLine(const CommandLine&) = delete;
    CommandLine& operator=(const CommandLine&) = delete;

    CLI::App& root() { return m_app; }
    const std::string& program() const { return m_program; }

    // A subcommand of `parent`. `summary` is its line in the parent's help, `text` the prose
    // under its usage lines in its own help.
    CLI::App* addCommand(CLI::App& parent, const std::string& name, const std::string& summary,
                         const std::string& text = "");
    // `option`, declared on a command for its subcommands as well, is not one `sub` takes: the
    // parser refuses the two together and the help of `sub` leaves it out.
    void notFor(CLI::Option* option, CLI::App* sub);
    // What the subcommands of `app` are called in messages and in its help ("command",
    // "action", "kind"); "command" by default.
    void nameChoices(const CLI::App& app, const std::string& noun);
    // The usage line of the program's own help (after "usage: "), instead of one line per
    // subcommand.
    void rootUsage(const std::string& text) { m_rootUsage = text; }
    // The description of "--" among the program's options.
    void describeEndOfOptions(const std::string& text) { m_endOfOptions = text; }

    // Reads the arguments (without the program's name). nullopt: the chosen command runs.
    // Otherwise the exit code, once the help or the version is on `out` (0) or a usage error on
    // `err` (2).
    std::optional<int> parse(std::vector<std::string> arguments, std::ostream& out,
                             std::ostream& err);
    std::optional<int> parse(int argc, const char* const* argv, std::ostream& out,
                             std::ostream& err);

    // The deepest (sub)command the arguments chose; the root when they chose none.
    const CLI::App& chosen() const;
    // Writes a usage error found after parsing, for the (sub)command `where`; returns 2.
    int usageError(const CLI::App& where, const std::string& problem, std::ostream& err) const;
    // The help of `app`, as --help prints it.
    std::string help(const CLI::App& app) const;

  private:
    std::string problemOf(const CLI::Error& error, const CLI::App*& where) const;
    std::string commandPath(const CLI::App& app) const;
    std::string choicesNoun(const CLI::App& app) const;
    std::vector<const CLI::Option*> optionsFor(const CLI::App& app) const;
    // A usage line: the program and the command, then the items of its synopsis.
    struct UsageLine {
        std::string head;
        std::vector<std::string> items;
    };
    std::vector<std::string> synopsis(const CLI::App& app) const;
    void usageLines(const CLI::App& app, std::vector<UsageLine>& lines) const;
    void markArguments(CLI::App& app);

    std::string m_program;
    std::string m_rootUsage;
    std::string m_endOfOptions = "ends the options: an argument after it may start with \"-\"";
    CLI::App m_app;
    std::map<const CLI::App*, std::string> m_texts;
    std::map<const CLI::App*, std::string> m_choiceNouns;
    std::map<const CLI::App*, std::set<const CLI::Option*>> m_notFor;
    bool m_marked = false;
};

}  // namespace velquist
