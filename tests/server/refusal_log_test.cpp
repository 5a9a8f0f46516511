#include "server/refusal_log.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

namespace velquist::service {
namespace {

using namespace std::chrono_literals;

struct Lines {
    std::mutex mutex;
    std::vector<std::string> lines;  // guarded by mutex

    RefusalLog::Sink sink() {
        return [this](const std::string& line) {
            const std::lock_guard lock(mutex);
            lines.push_back(line);
        };
    }
    std::vector<std::string> taken() {
        const std::lock_guard lock(mutex);
        return std::exchange(lines, {});
    }
};

// The interval is far beyond the test, so only the test's own flushes write counts.
TEST(RefusalLog, TheFirstOfALineGoesOutAtOnceAndItsRepeatsAsOneCount) {
    Lines written;
    {
        RefusalLog log(written.sink(), {1h, 3});
        for (int i = 0; i < 5000; ++i) log.write("login from 10.0.0.1 refused: waiting");
        log.write("login from 10.0.0.2 refused: waiting");
        EXPECT_EQ(written.taken(),
                  (std::vector<std::string>{"login from 10.0.0.1 refused: waiting",
                                            "login from 10.0.0.2 refused: waiting"}));
        log.flush();
        const auto counted = written.taken();
        ASSERT_EQ(counted.size(), 1u);
        EXPECT_TRUE(
            counted[0].starts_with("login from 10.0.0.1 refused: waiting (4999 more times within "))
            << counted[0];
        // A quiet interval ends the burst: the next one is written at once again.
        log.flush();
        EXPECT_TRUE(written.taken().empty());
        log.write("login from 10.0.0.1 refused: waiting");
        EXPECT_EQ(written.taken().size(), 1u);

        // Past the lines counted apart, the first newcomer is still written, the rest counted
        // together.
        for (const char* line : {"a", "b", "c", "c", "d"}) log.write(line);
        EXPECT_EQ(written.taken(), (std::vector<std::string>{"a", "b", "c"}));
        log.flush();
        const auto overflow = written.taken();
        ASSERT_EQ(overflow.size(), 1u);
        EXPECT_TRUE(overflow[0].starts_with("2 more refusals from other addresses")) << overflow[0];
        log.write("login from 10.0.0.1 refused: waiting");
        log.write("login from 10.0.0.1 refused: waiting");
    }
    // What is still counted when the log goes is written then.
    const auto last = written.taken();
    ASSERT_EQ(last.size(), 2u);
    EXPECT_TRUE(last[1].starts_with("login from 10.0.0.1 refused: waiting (1 more time within "))
        << last[1];
}

}  // namespace
}  // namespace velquist::service
