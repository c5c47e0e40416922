/*
 * Checks that a settable clock can take the place of the process-wide one until a null pointer
 * brings the real one back, and that it can be moved while another thread reads it. The current
 * clock is shared by the whole program, so it is restored before the test ends.
 */
#include "Platform/Clock/Clock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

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

TEST(Clock, FixedClockMovesWhileOtherThreadsReadIt) {
    auto fixed = FixedClock::atSeconds(1000);
    std::atomic<bool> backwards{false};
    std::thread reader([&] {
        std::int64_t last = 0;
        for (int i = 0; i < 20000; ++i) {
            const std::int64_t now = fixed->nowSeconds();
            if (now < last) backwards = true;
            last = now;
        }
    });
    for (int i = 0; i < 20000; ++i) fixed->advance(std::chrono::seconds(1));
    reader.join();
    EXPECT_FALSE(backwards);
    // 1000 plus 20000 steps of one second.
    EXPECT_EQ(fixed->nowSeconds(), 21000);
}
