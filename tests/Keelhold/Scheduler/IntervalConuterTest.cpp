/*
 * Checks the update and report countdowns of IntervalConuter through the answers of successive
 * calls: true while steps remain, false on the call that runs the countdown out and starts it
 * again from its interval. One table drives both countdowns through the same start values and
 * watches that the idle one stays put. The other cases cover the immediate update and the progress
 * lines of a 900-step countdown, read back through LogLines.
 */
#include "Keelhold/Scheduler/IntervalConuter.h"

#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

#include "support/LogLines.h"

namespace {

using VL::Scheduler::IntervalConuter;

struct Countdown {
    const char* name;
    std::int32_t interval;
    std::int32_t start;
    // With interval 2 and start 4, the steps left go 3, 2, 1 (true), then 0 (false, back to 2), so
    // the next false comes two calls later.
    std::vector<bool> answers;   // of successive calls
};

// Both countdowns of a counter behave alike; each case runs on either one.
TEST(IntervalConuterTest, CountdownsRunOutOnTheIntervalthCallAndStartAgain)
{
    const Countdown cases[] = {
        {"created equal to its interval", 3, 3, {true, true, false, true, true, false}},
        {"created as 0 runs out at once", 2, 0, {false, true, false, true, false}},
        {"interval 1", 1, 1, {false, false, false}},
        {"interval 0", 0, 0, {false, false, false}},
        {"interval -1", -1, -1, {false, false, false}},
        {"lowest interval does not wrap", INT_MIN, INT_MIN, {false, false, false}},
        {"countdown above its interval", 2, 4, {true, true, true, false, true, false}},
    };
    for (const auto& c : cases) {
        // The 7s belong to the idle countdown. No case makes more than six calls, so a stray
        // decrement would leave 1 to 6 and could not wrap round to 7 unnoticed.
        IntervalConuter update(c.interval, c.start, 7, 7);
        IntervalConuter report(7, 7, c.interval, c.start);
        for (std::size_t i = 0; i < c.answers.size(); ++i) {
            EXPECT_EQ(update.countdownUpdater(), c.answers[i]) << c.name << ", update call " << i + 1;
            EXPECT_EQ(report.countdownReporter(), c.answers[i]) << c.name << ", report call " << i + 1;
        }
        // The other countdown of each counter was left alone.
        EXPECT_EQ(update.reportCountdown, 7) << c.name;
        EXPECT_EQ(report.updateCountdown, 7) << c.name;
        EXPECT_EQ(update.updateInterval, c.interval) << c.name;
    }
}

TEST(IntervalConuterTest, ImmediateUpdateRunsOutTheNextUpdateOnlyAndRestartsTheInterval)
{
    VL::Test::LogLines log;
    IntervalConuter counter(5, 5, 5, 5);
    // Leaves 4 steps, so the 5 found after the immediate update can only come from a restart.
    EXPECT_TRUE(counter.countdownUpdater());
    counter.SetImmediatelyUpdate();
    EXPECT_TRUE(log.has(L"Set next update interval to 0", L"DEBUG"));
    EXPECT_FALSE(counter.countdownUpdater());
    EXPECT_EQ(counter.updateCountdown, 5);
    std::vector<bool> answers;
    for (int i = 0; i < 5; ++i) answers.push_back(counter.countdownUpdater());
    EXPECT_EQ(answers, (std::vector<bool>{true, true, true, true, false}));
    // The report countdown is not made due.
    EXPECT_TRUE(counter.countdownReporter());
}

TEST(IntervalConuterTest, LongCountdownsLogEveryThirtyStepsDownToOne)
{
    struct Case {
        bool (IntervalConuter::*call)();
        const wchar_t* text;
    };
    const Case cases[] = {
        {&IntervalConuter::countdownUpdater, L"Updating will be done after "},
        {&IntervalConuter::countdownReporter, L"Reporting will be done after "},
    };
    std::vector<std::wstring> expected;
    // Logged remainders are one above a multiple of 30: 871, 841, ... 31, 1, which makes (871 - 1)
    // / 30 + 1 = 30 lines.
    for (int left = 871; left >= 1; left -= 30) expected.push_back(std::to_wstring(left) + L" more steps.");
    ASSERT_EQ(expected.size(), 30u);

    for (const auto& c : cases) {
        VL::Test::LogLines log;
        IntervalConuter counter(900, 900, 900, 900);
        int ranOut = 0;
        for (int i = 0; i < 900; ++i)
            if (!(counter.*c.call)()) ++ranOut;
        EXPECT_EQ(ranOut, 1) << "runs out on the 900th call only";
        const auto lines = log.matching(c.text);
        // Must stop here on a mismatch, because the loop below indexes expected by the line
        // number.
        ASSERT_EQ(lines.size(), expected.size()) << c.text;
        for (std::size_t i = 0; i < lines.size(); ++i) {
            EXPECT_NE(lines[i].find(c.text + expected[i]), std::wstring::npos) << lines[i];
            EXPECT_NE(lines[i].find(L"[SCHEDULER ]"), std::wstring::npos) << lines[i];
        }
    }
}

}  // namespace
