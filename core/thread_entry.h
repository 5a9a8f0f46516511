#pragma once

// What runs at the top of a thread (a std::thread's function, a task of a pool, a query worker):
// an exception that leaves it ends the whole program, so nothing may. Whatever the work throws
// is caught there, written to the standard error (the journal, for the window) and turned into
// that work's failure.

#include <cxxabi.h>

#include <exception>
#include <string>
#include <string_view>
#include <utility>

namespace velquist {

// The text of a caught exception: what() of a standard one, a fixed text for anything else.
std::string DescribeException(const std::exception_ptr& error);

// Writes "velquist: <where> failed: <what>" to the standard error. Never throws.
void LogThreadFailure(std::string_view where, const std::exception_ptr& error) noexcept;

// Runs `work`; whatever it throws is logged under `where` and reported as false. A thread being
// cancelled unwinds on through it, as cancellation must.
template <typename Work>
bool RunCatchingAll(std::string_view where, Work&& work) {
    try {
        std::forward<Work>(work)();
        return true;
    } catch (abi::__forced_unwind&) {
        throw;
    } catch (...) {
        LogThreadFailure(where, std::current_exception());
        return false;
    }
}

}  // namespace velquist
