#include "core/thread_entry.h"

#include <cstdio>

namespace velquist {

std::string DescribeException(const std::exception_ptr& error) {
    try {
        if (error) std::rethrow_exception(error);
    } catch (const std::exception& caught) {
        return caught.what();
    } catch (...) {
        return "an exception of no standard type";
    }
    return "no exception";
}

void LogThreadFailure(std::string_view where, const std::exception_ptr& error) noexcept {
    try {
        const std::string line =
            "velquist: " + std::string(where) + " failed: " + DescribeException(error) + "\n";
        std::fputs(line.c_str(), stderr);
    } catch (...) {
        // Not even the line could be made (no memory left): the failure goes unwritten.
        std::fputs("velquist: a thread's work failed\n", stderr);
    }
}

}  // namespace velquist
