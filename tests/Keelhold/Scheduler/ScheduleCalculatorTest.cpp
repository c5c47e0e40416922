#include "Keelhold/Scheduler/ScheduleCalculator.h"

#include <gtest/gtest.h>

#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Platform/Clock/Clock.h"
#include "support/LogLines.h"
#include "support/TempDir.h"

namespace {

using VL::Platform::Clock;
using VL::Platform::FixedClock;
using VL::Scheduler::ScheduleCalculator;

// Seconds since 1970 (UTC) of the moments the cases use; local times are Europe/Berlin.
constexpr std::int64_t WinterNow = 1768471200;        // 2026-01-15 10:00 UTC, 11:00 CET
constexpr std::int64_t SummerNow = 1784109600;        // 2026-07-15 10:00 UTC, 12:00 CEST
constexpr std::int32_t Day = 86400;
constexpr std::int32_t Week = 604800;

// Berlin time (with its summer time) and a fixed clock for each test, both restored after.
class ScheduleCalculatorTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        _zone.emplace("TZ", "Europe/Berlin");
        ::tzset();
    }
    void TearDown() override
    {
        Clock::setCurrent(nullptr);
        _zone.reset();
        ::tzset();
    }
    void setNow(std::int64_t seconds)
    {
        if (!_clock) {
            _clock = FixedClock::atSeconds(seconds);
            Clock::setCurrent(_clock);
        } else {
            _clock->set(std::chrono::system_clock::time_point(std::chrono::seconds(seconds)));
        }
    }

private:
    std::optional<VL::Test::ScopedEnv> _zone;
    std::shared_ptr<FixedClock> _clock;
};

struct Item {
    const wchar_t* user;
    std::int64_t start;
    std::int32_t interval;
};

struct ScheduleCase {
    const char* name;
    std::int64_t now;
    std::vector<Item> items;
    std::int64_t lastScan;
    std::int64_t start;     // schedule start in force
    std::int32_t interval;  // scan interval in force
    bool dueAtOnce;         // answer of the first question
    std::int64_t next;      // next scan time after the first question
};

TEST_F(ScheduleCalculatorTest, MachineScheduleAndNextScanTime)
{
    const ScheduleCase cases[] = {
        // 2014-08-31 12:15 read with winter time (11:15 UTC) keeps 12:15 CET in winter.
        {"no sets, winter", WinterNow, {}, 0, 1409483700, Day, false, 1768475700},
        // ... and with summer time (10:15 UTC) keeps 12:15 CEST in summer.
        {"no sets, summer", SummerNow, {}, 0, 1409480100, Day, false, 1784110500},
        // The hourly set wins whatever its start and its key order; 09:30 CET moves to
        // 2014-08-31 09:30 winter time (08:30 UTC), due each hour at half past.
        {"hourly set first", WinterNow, {{L"a", 1764577800, 3600}, {L"b", 1764572400, Day}}, 0, 1409473800, 3600,
         false, 1768473000},
        {"hourly set last", WinterNow, {{L"a", 1764572400, Day}, {L"b", 1764577800, 3600}}, 0, 1409473800, 3600,
         false, 1768473000},
        // Daily sets at 08:00 and 06:00 CEST: 06:00 (04:00 UTC) wins, the next is tomorrow's.
        {"earliest daily start", SummerNow, {{L"a", 1780293600, Day}, {L"b", 1780286400, Day}}, 0, 1409457600, Day,
         false, 1784174400},
        // A weekly set keeps its whole date; in the future it is the next scan time.
        {"weekly, future", SummerNow, {{L"a", 1784530800, Week}}, 0, 1784530800, Week, false, 1784530800},
        // A weekly start of exactly now is due at once, the next one a week later.
        {"weekly, now", SummerNow, {{L"a", SummerNow, Week}}, 0, SummerNow, Week, true, SummerNow + Week},
        // Last scan 2024-03-05 14:37 CET, a daily set at 02:00 CEST: the start becomes
        // 2024-03-05 02:00 CET (01:00 UTC), the next scan the coming 02:00.
        {"anchored to the last scan", 1709647200, {{L"a", 1717977600, Day}}, 1709645820, 1709600400, Day, false,
         1709686800},
        // A weekly schedule is not anchored.
        {"weekly not anchored", SummerNow, {{L"a", 1784530800, Week}}, 1709645820, 1784530800, Week, false,
         1784530800},
        // Without a policy the default 12:15 stays, last scan or not.
        {"no sets, last scan", WinterNow, {}, 1768384800, 1409483700, Day, false, 1768475700},
        // Intervals below 1 second are ignored: the default applies (and nothing divides by 0).
        {"interval 0", WinterNow, {{L"a", 1764577800, 0}}, 0, 1409483700, Day, false, 1768475700},
        {"interval -1", SummerNow, {{L"a", 1780286400, -1}}, 0, 1409480100, Day, false, 1784110500},
        {"interval 0 beside a daily set", SummerNow, {{L"a", 1780286400, Day}, {L"b", 1764577800, 0}}, 0, 1409457600,
         Day, false, 1784174400},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        setNow(c.now);
        ScheduleCalculator calculator;
        for (const auto& item : c.items) calculator.addOrUpdateScheduleItem(item.user, item.start, item.interval);
        calculator.updateScheduleStartTime();
        if (c.lastScan != 0) {
            calculator.setLastScanTime(c.lastScan);
            calculator.updateScheduleStartTime();
        }
        EXPECT_EQ(calculator.scheduleStartTime(), c.start);
        EXPECT_EQ(calculator.scanInterval(), c.interval);

        EXPECT_EQ(calculator.isMeetNextScheduleTime(), c.dueAtOnce);
        EXPECT_EQ(calculator.nextScheduleScanTime(), c.next);
        EXPECT_FALSE(calculator.isScheduleChanged());

        // Not due a second before the next time; due at it, and then exactly one interval on,
        // whether or not a scan followed.
        setNow(c.next - 1);
        EXPECT_FALSE(calculator.isMeetNextScheduleTime());
        setNow(c.next);
        EXPECT_TRUE(calculator.isMeetNextScheduleTime());
        EXPECT_EQ(calculator.nextScheduleScanTime(), c.next + c.interval);
        EXPECT_FALSE(calculator.isMeetNextScheduleTime());
    }
}

TEST_F(ScheduleCalculatorTest, DailyStartsKeepTheirHourAndMinuteOnOneDay)
{
    setNow(SummerNow);
    ScheduleCalculator calculator;
    struct Case {
        const char* name;
        std::int32_t interval;
        std::int64_t start;
        std::int64_t expected;
    };
    const Case cases[] = {
        // 2026-06-01 08:00:45 CEST -> 2014-08-31 08:00:00 CEST.
        {"daily, seconds dropped", Day, 1780293645, 1409464800},
        {"just below a week", Week - 1, 1780293645, 1409464800},
        {"weekly keeps its date", Week, 1780293645, 1780293645},
        {"no start stays 0", Day, 0, 0},
    };
    for (const auto& c : cases) {
        std::int64_t start = c.start;
        calculator.reformatStartTime(c.interval, start);
        EXPECT_EQ(start, c.expected) << c.name;
    }
}

TEST_F(ScheduleCalculatorTest, UpdatesReplaceAUsersSetAndBadIntervalsChangeNothing)
{
    setNow(SummerNow);
    VL::Test::LogLines log;
    ScheduleCalculator calculator;
    calculator.addOrUpdateScheduleItem(L"user", 1784530800, Week);
    calculator.addOrUpdateScheduleItem(L"user", 1780286400, Day);
    ASSERT_EQ(calculator.sets().size(), 1u);
    EXPECT_EQ(calculator.sets().at(L"user")->interval, Day);
    EXPECT_EQ(calculator.sets().at(L"user")->startTime, 1409457600);
    EXPECT_TRUE(log.has(L"Updated schedule set: (UserUUID = user)", L"DEBUG"));

    for (std::int32_t bad : {0, -1}) {
        calculator.addOrUpdateScheduleItem(L"user", 1784530800, bad);
        calculator.addOrUpdateScheduleItem(L"other", 1784530800, bad);
        ASSERT_EQ(calculator.sets().size(), 1u) << bad;
        EXPECT_EQ(calculator.sets().at(L"user")->interval, Day) << bad;
        EXPECT_EQ(calculator.sets().at(L"user")->startTime, 1409457600) << bad;
    }
    EXPECT_EQ(log.count(L"ignored: scan interval", L"WARN"), 4u);
}

TEST_F(ScheduleCalculatorTest, AChangedScheduleIsRecomputedOnTheNextQuestion)
{
    setNow(SummerNow);
    ScheduleCalculator calculator;
    calculator.updateScheduleStartTime();
    EXPECT_FALSE(calculator.isMeetNextScheduleTime());
    EXPECT_EQ(calculator.nextScheduleScanTime(), 1784110500);   // today 12:15 CEST

    // A new hourly policy at 06:00 CEST takes over at once.
    calculator.addOrUpdateScheduleItem(L"user", 1780286400, 3600);
    calculator.updateScheduleStartTime();
    EXPECT_TRUE(calculator.isScheduleChanged());
    EXPECT_FALSE(calculator.isMeetNextScheduleTime());
    EXPECT_EQ(calculator.nextScheduleScanTime(), SummerNow + 3600);

    // The same policy again changes nothing: the next time stays.
    setNow(SummerNow + 1800);
    calculator.addOrUpdateScheduleItem(L"user", 1780286400, 3600);
    calculator.updateScheduleStartTime();
    EXPECT_FALSE(calculator.isScheduleChanged());
    EXPECT_FALSE(calculator.isMeetNextScheduleTime());
    EXPECT_EQ(calculator.nextScheduleScanTime(), SummerNow + 3600);
}

TEST_F(ScheduleCalculatorTest, DefaultsFollowTheSeasonOfConstruction)
{
    struct Case {
        const char* name;
        std::int64_t now;
        std::int64_t defaultStart;
        std::int64_t mark;
    };
    const Case cases[] = {
        {"winter", WinterNow, 1409483700, 2718900},   // 1970-02-01 12:15 CET = 11:15 UTC
        {"summer", SummerNow, 1409480100, 0},          // mark: whatever the runtime makes of it
    };
    for (const auto& c : cases) {
        setNow(c.now);
        VL::Test::LogLines log;
        ScheduleCalculator calculator;
        EXPECT_EQ(calculator.defaultScheduleStartTime(), c.defaultStart) << c.name;
        if (c.mark != 0) {
            EXPECT_EQ(calculator.noScheduleMark(), c.mark) << c.name;
        }
        EXPECT_EQ(calculator.scanInterval(), Day) << c.name;
        EXPECT_EQ(calculator.nextScheduleScanTime(), 0) << c.name;
        EXPECT_TRUE(log.has(L"Init defaultScheduleStartTime = Sun Aug 31 ", L"INFO")) << c.name;
        EXPECT_TRUE(log.has(L"(" + std::to_wstring(c.defaultStart) + L")", L"INFO")) << c.name;
    }
}

TEST_F(ScheduleCalculatorTest, AWeeklyNoScheduleMarkMeansTheDefault)
{
    setNow(WinterNow);
    ScheduleCalculator calculator;
    calculator.addOrUpdateScheduleItem(L"user", calculator.noScheduleMark(), Week);
    calculator.updateScheduleStartTime();
    EXPECT_EQ(calculator.scheduleStartTime(), calculator.defaultScheduleStartTime());
    EXPECT_EQ(calculator.scanInterval(), Day);
}

}  // namespace
