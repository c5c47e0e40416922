#include "Platform/Clock/Clock.h"

#include <gtest/gtest.h>

using VL::Platform::Clock;
using VL::Platform::FixedClock;

TEST(Clock, FixedClockReplacesTheProcessClockUntilRestored) {
    auto fixed = FixedClock::atSeconds(1468576801);
    Clock::setCurrent(fixed);
    EXPECT_EQ(Clock::current().nowSeconds(), 1468576801);
    fixed->set(std::chrono::system_clock::time_point(std::chrono::seconds(5)));
    EXPECT_EQ(Clock::current().nowSeconds(), 5);
    Clock::setCurrent(nullptr);
    EXPECT_GT(Clock::current().nowSeconds(), 1468576801);
}
