#include "core/crash_report.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace velquist {
namespace {

std::string ReadText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

enum class Death { Abort, Fault, SentByParent };

struct Ended {
    int signal = 0;  // 0 when the child did not die of a signal
    std::string err;
    pid_t child = 0;
};

// A child with the report installed and its standard error in a file dies the given way.
Ended DieInChild(Death death) {
    char pathTemplate[] = "/tmp/velquist-crash-XXXXXX";
    const int errFd = mkstemp(pathTemplate);
    EXPECT_GE(errFd, 0);
    int ready[2];
    EXPECT_EQ(pipe(ready), 0);
    const pid_t child = fork();
    if (child == 0) {
        dup2(errFd, STDERR_FILENO);
        InstallCrashReport("crash-test");
        switch (death) {
            case Death::Abort:
                std::abort();
            case Death::Fault: {
                void* page = mmap(nullptr, 4096, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
                *static_cast<volatile char*>(page) = 1;
                break;
            }
            case Death::SentByParent:
                (void)!write(ready[1], "r", 1);
                for (;;) pause();
        }
        _exit(0);
    }
    if (death == Death::SentByParent) {
        char byte = 0;
        EXPECT_EQ(read(ready[0], &byte, 1), 1);
        kill(child, SIGABRT);
    }
    close(ready[0]);
    close(ready[1]);
    int status = 0;
    waitpid(child, &status, 0);
    close(errFd);
    Ended ended;
    ended.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    ended.err = ReadText(pathTemplate);
    ended.child = child;
    unlink(pathTemplate);
    return ended;
}

TEST(CrashReport, NamesTheProgramTheSignalAndWhoSentItThenDiesOfTheSameSignal) {
    struct Case {
        const char* name;
        Death death;
        int signal;
        const char* signalText;
        bool sent;  // by a process, rather than by a fault of the program's own code
    };
    const Case cases[] = {
        {"abort", Death::Abort, SIGABRT, "SIGABRT 6", true},
        {"write to a read-only page", Death::Fault, SIGSEGV, "SIGSEGV 11", false},
        {"sent by another process", Death::SentByParent, SIGABRT, "SIGABRT 6", true},
    };
    for (const Case& c : cases) {
        const Ended ended = DieInChild(c.death);
        EXPECT_EQ(ended.signal, c.signal) << c.name;
        EXPECT_NE(ended.err.find(std::string("crash-test: 程序异常终止（") + c.signalText),
                  std::string::npos)
            << c.name << ": " << ended.err;
        const pid_t sender = c.death == Death::SentByParent ? getpid() : ended.child;
        EXPECT_EQ(ended.err.find("由进程 " + std::to_string(sender) + " 发出") != std::string::npos,
                  c.sent)
            << c.name << ": " << ended.err;
        // The call stack follows the line: one frame per line, at least the handler's and ours.
        const auto firstLineEnd = ended.err.find('\n');
        ASSERT_NE(firstLineEnd, std::string::npos) << c.name;
        EXPECT_GE(std::count(ended.err.begin() + firstLineEnd + 1, ended.err.end(), '\n'), 2)
            << c.name << ": " << ended.err;
    }
}

}  // namespace
}  // namespace velquist
