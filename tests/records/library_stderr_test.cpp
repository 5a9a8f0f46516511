// The filter that keeps libxlsxwriter's own complaints off standard error.

#include "records/library_stderr.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <optional>
#include <thread>

#include "workbook_test_support.h"

namespace velquist {
namespace {

using testing::FileText;

// What a child writes to standard error while filters come and go, other threads writing too.
TEST(LibraryErrorFilter, DropsOnlyTheLibrarysLinesAndDelaysTheRest) {
    char pattern[] = "/tmp/velquist-stderr-XXXXXX";
    const int file = mkstemp(pattern);
    ASSERT_GE(file, 0);
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(file, STDERR_FILENO);
        std::fprintf(stderr, "before\n");
        {
            std::optional<LibraryErrorFilter> outer(std::in_place);
            std::fprintf(stderr, "[ERROR][./src/packager.c:1532]: Error in writing member\n");
            std::thread other([] { std::cerr << "from another thread" << std::endl; });
            other.join();
            {
                const LibraryErrorFilter inner;
                std::fprintf(stderr, "[ERROR] workbook_close(): Zip ZIP_ERRNO error\n");
            }
            // Still held back: the outer filter lives on.
            std::fprintf(stderr, "[ERROR] after the inner one ended\n");
            std::fprintf(stderr, "a line of ours\n");
        }
        std::fprintf(stderr, "after\n");
        std::fflush(stderr);
        _exit(0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    close(file);
    EXPECT_EQ(FileText(pattern), "before\nfrom another thread\na line of ours\nafter\n");
    unlink(pattern);
}

}  // namespace
}  // namespace velquist
