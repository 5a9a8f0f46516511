/*
 * Carries out the shared command-line context. The notifier keeps each system message in two
 * lists: one that is written out by outcome and then emptied, and one that is kept for later
 * checks. The context's helpers flush the held messages around their own output, and refuse writes
 * its line after them.
 */
#include "cli/cli_context.h"

#include <ostream>

#include "core/paths.h"
#include "core/schema.h"
#include "core/text.h"

namespace velquist::cli {

// The caption is dropped. A text stays in m_shown after flush, so shown() tells whether any
// message came up during the run.
void CliNotifier::showMessage(const std::string& text, const std::string&) {
    m_shown.push_back(text);
    m_pending.push_back(text);
}

void CliNotifier::flush(bool asErrors) {
    for (const auto& text : m_pending) (asErrors ? m_error : m_info) << ScreenText(text) << '\n';
    m_pending.clear();
}

bool CliContext::prepareDatabase() {
    const bool ok =
        PrepareDatabase(paths.dataFolder, paths.databaseFolder, paths.databasePath, *notifier);
    // Flushed after the attempt, so the database's messages go to stderr only when preparing
    // failed.
    notifier->flush(!ok);
    return ok;
}

bool CliContext::prepareFolders() {
    if (EnsurePrivateFolder(paths.dataFolder)) return true;
    *err << "velquist: the data folder cannot be made: " << ScreenText(paths.dataFolder) << '\n';
    return false;
}

int CliContext::finish(int exitCode) {
    notifier->flush(exitCode != kExitOk);
    return exitCode;
}

int CliContext::refuse(const std::string& message) {
    // Held messages are flushed first, so the refusal is the last line on stderr.
    notifier->flush(true);
    *err << ScreenText(message) << '\n';
    return kExitRefused;
}

int CliContext::usageError(const std::string& problem) {
    return commandLine->usageError(commandLine->chosen(), problem, *err);
}

void CliContext::inform(const std::string& message) {
    (format == OutputFormat::Text ? *out : *err) << ScreenText(message) << '\n';
}

std::optional<std::string> FindUnusableText(const std::vector<std::string>& texts,
                                            const std::string& what) {
    for (std::size_t i = 0; i < texts.size(); ++i) {
        const std::string number = what + " " + std::to_string(i + 1);
        // Only the first bad text is named. UTF-8 is checked before NUL, so a text with both
        // faults is reported as not UTF-8.
        if (!IsValidUtf8(texts[i])) return number + " is not valid UTF-8 text";
        if (texts[i].find('\0') != std::string::npos) return number + " holds a NUL byte";
    }
    return std::nullopt;
}

}  // namespace velquist::cli
