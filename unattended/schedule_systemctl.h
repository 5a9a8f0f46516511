#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace velquist {

// How one systemctl call ended.
struct SystemctlCall {
    bool started = false;   // false: the program could not be started (e.g. not on PATH)
    bool finished = false;  // false: it was killed at the time limit, or died by a signal
    int exitCode = -1;      // when finished
    std::string errorText;  // what it wrote to stderr (the first 16 KB), or why it did not run

    bool succeeded() const { return started && finished && exitCode == 0; }
    // One line for a message: the program's own complaint when it gave one.
    std::string problem() const;
};

// Runs `program` (a bare name is looked up on PATH) with `args`, without a shell, stdin and
// stdout on /dev/null. A call still running at `timeout` is killed with its process group, so a
// hung user bus cannot hold the caller.
SystemctlCall RunSystemctl(const std::string& program, const std::vector<std::string>& args,
                           std::chrono::milliseconds timeout);

}  // namespace velquist
