#include "Platform/Clock/PacedPause.h"

#include <sys/prctl.h>

#include <chrono>

#include <gtest/gtest.h>

using VL::Platform::PacedPause;
using namespace std::chrono_literals;

TEST(PacedPause, OnlyThePreviousOvershootComesOffAndATenthAlwaysStays)
{
    struct Case {
        std::chrono::nanoseconds overshoot;
        std::chrono::nanoseconds length;
    };
    const Case cases[] = {
        {0us, 500us},     // on time
        {120us, 380us},   // the oversleep is given back
        {450us, 50us},    // down to a tenth of the pause
        {10ms, 50us},     // a long stall still leaves a pause
        {-5us, 500us},    // an early wake adds nothing
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.overshoot.count());
        EXPECT_EQ(PacedPause::lengthAfter(500us, c.overshoot), c.length);
    }
}

TEST(PacedPause, EveryPauseSleepsAndIsCountedWithMinimalSlackMeanwhile)
{
    const int before = ::prctl(PR_GET_TIMERSLACK, 0, 0, 0, 0);
    {
        PacedPause pause(1ms);
        EXPECT_EQ(::prctl(PR_GET_TIMERSLACK, 0, 0, 0, 0), 1);
        for (int i = 0; i < 20; ++i) {
            const auto start = std::chrono::steady_clock::now();
            pause.pause();
            // However late a wake-up comes, the next pause still lasts a tenth of the nominal.
            EXPECT_GE(std::chrono::steady_clock::now() - start, 100us);
        }
        EXPECT_EQ(pause.count(), 20u);
        EXPECT_GE(pause.total(), 20 * 100us);
    }
    EXPECT_EQ(::prctl(PR_GET_TIMERSLACK, 0, 0, 0, 0), before);

    PacedPause none(0us);
    none.pause();
    EXPECT_EQ(none.count(), 0u);
    EXPECT_EQ(::prctl(PR_GET_TIMERSLACK, 0, 0, 0, 0), before);
}
