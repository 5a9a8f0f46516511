#pragma once

#include <string>

namespace velquist::testing {

// The problem a program's usage error names, once its form is checked: exit code 2, nothing on
// stdout, and on stderr one line "PROGRAM: COMMAND: PROBLEM" (no "COMMAND: " for the program
// itself) and the pointer "Run 'PROGRAM COMMAND --help' for more.". What came instead otherwise.
inline std::string UsageProblem(int exitCode, const std::string& out, const std::string& err,
                                const std::string& program, const std::string& command) {
    const std::string lead = program + ": " + (command.empty() ? "" : command + ": ");
    const std::string pointer =
        "\nRun '" + program + (command.empty() ? "" : " " + command) + " --help' for more.\n";
    const std::string came =
        "(exit " + std::to_string(exitCode) + ", stdout \"" + out + "\", stderr \"" + err + "\")";
    if (exitCode != 2 || !out.empty() || err.size() < lead.size() + pointer.size() ||
        err.compare(0, lead.size(), lead) != 0 ||
        err.compare(err.size() - pointer.size(), pointer.size(), pointer) != 0)
        return came;
    const std::string problem = err.substr(lead.size(), err.size() - lead.size() - pointer.size());
    return problem.find('\n') == std::string::npos ? problem : came;
}

}  // namespace velquist::testing
