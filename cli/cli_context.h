#pragma once

#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

#include "cli/output.h"
#include "core/command_line.h"
#include "core/host_config.h"
#include "core/paths.h"
#include "core/user_notifier.h"

namespace velquist::cli {

inline constexpr int kExitOk = 0;
inline constexpr int kExitRefused = 1;
inline constexpr int kExitUsage = 2;
inline constexpr int kExitStopped = 130;

// Shows the system's messages on the command line. Texts are held until the command knows its
// outcome: then they go to stderr for a refusal, else to the info stream, as ScreenText (they
// may quote a stored or typed text).
class CliNotifier final : public UserNotifier {
  public:
    using UserNotifier::showMessage;
    CliNotifier(std::ostream& info, std::ostream& error) : m_info(info), m_error(error) {}

    void showMessage(const std::string& text, const std::string& caption) override;
    // A command line has nobody to ask; confirmations are given by the command itself.
    bool askYesNo(const std::string&, const std::string&) override { return true; }

    // Writes the held texts out and forgets them.
    void flush(bool asErrors);
    const std::vector<std::string>& shown() const { return m_shown; }

  private:
    std::ostream& m_info;
    std::ostream& m_error;
    std::vector<std::string> m_pending;
    std::vector<std::string> m_shown;
};

// What every command gets: the folders, the hosts, the output form and the streams.
struct CliContext {
    AppPaths paths;
    HostConfig hosts;
    OutputFormat format = OutputFormat::Text;
    std::ostream* out = nullptr;
    std::ostream* err = nullptr;
    CliNotifier* notifier = nullptr;
    // The parser that read the arguments; its chosen command is the one running.
    const CommandLine* commandLine = nullptr;
    // The host flags as given ("--search-host", "HOST", ...), for a command that writes them
    // down for later runs.
    std::vector<std::string> hostFlags;

    // Creates the folders and brings the database up to date; false (message shown) when the
    // database cannot be opened.
    bool prepareDatabase();
    // Creates the data folder alone, for commands that keep files there but need no database;
    // false (message on stderr) when it cannot be made.
    bool prepareFolders();
    // Refuses with the system's message on stderr; returns the refusal exit code. The message
    // is one line and is shown as ScreenText, so it may quote any text.
    int refuse(const std::string& message);
    // Information for the user: stdout in text form, stderr when stdout carries data; one line,
    // shown as ScreenText.
    void inform(const std::string& message);
    // Writes the held system messages as the outcome says and returns `exitCode`.
    int finish(int exitCode);
    // A usage error the parser could not see (one line and the pointer to the command's help);
    // returns the usage exit code.
    int usageError(const std::string& problem);
};

// Names the first text that is not valid UTF-8 or holds a NUL byte, e.g. "line 3 is not valid
// UTF-8 text" for `what` "line"; nullopt when all are clean. Such text would be stored as it is
// and break every reader after it (JSON output among them).
std::optional<std::string> FindUnusableText(const std::vector<std::string>& texts,
                                            const std::string& what);

}  // namespace velquist::cli
