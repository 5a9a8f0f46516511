#pragma once

// What a program writes when it dies of a fatal signal (SIGSEGV, SIGBUS, SIGILL, SIGFPE,
// SIGABRT): one line naming the program and the signal, then the call stack, on the standard
// error, so that a report from a user (or a test's error file) says where it happened. The
// signal then ends the program as it would have without the report: same signal, same status.

namespace velquist {

// Installs the report for `programName` (kept as given: a string literal). Call once, early in
// main, before any thread starts. Safe to call again; the last name wins.
void InstallCrashReport(const char* programName) noexcept;

}  // namespace velquist
