#include "server/address_rate_limit.h"

#include <gtest/gtest.h>

namespace velquist::service {
namespace {

using namespace std::chrono_literals;

TEST(AddressRateLimit, EachAddressGetsItsAllowanceWithinTheWindow) {
    AddressRateLimit::Clock::time_point now{};
    AddressRateLimit limit({2, 1h, 2}, [&now] { return now; });
    EXPECT_TRUE(limit.take("10.0.0.1"));
    now += 20min;
    EXPECT_TRUE(limit.take("10.0.0.1"));
    EXPECT_FALSE(limit.take("10.0.0.1"));
    EXPECT_TRUE(limit.take("10.0.0.2"));  // each address on its own

    // An attempt that came to nothing gives its share back.
    limit.giveBack("10.0.0.1");
    EXPECT_TRUE(limit.take("10.0.0.1"));
    EXPECT_FALSE(limit.take("10.0.0.1"));

    // The window slides: an hour after the first, one share is free again, and only one.
    now += 39min;
    EXPECT_FALSE(limit.take("10.0.0.1"));
    now += 1min;
    EXPECT_TRUE(limit.take("10.0.0.1"));
    EXPECT_FALSE(limit.take("10.0.0.1"));

    // No limit at all with 0.
    AddressRateLimit unlimited({0, 1h, 2});
    for (int i = 0; i < 1000; ++i) ASSERT_TRUE(unlimited.take("10.0.0.1"));
}

}  // namespace
}  // namespace velquist::service
