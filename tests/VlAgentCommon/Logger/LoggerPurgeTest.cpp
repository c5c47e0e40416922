/*
 * Runs purge passes by hand under a fixed clock and checks the date limit and the choice of files.
 * Zone and clock are set before init, the pass runs in the test's own thread, and the Logger is
 * reset before the log is read. The log is split directly, because fileLines would drop the very
 * RunPurge lines wanted here.
 */
#include <algorithm>
#include <string>

#include "LoggerFixture.h"

using VL::Test::LoggerFixture;

namespace {

// timegm reads the fields as UTC whatever TZ says, unlike mktime. tm counts years from 1900 and
// months from 0.
std::int64_t utc(int year, int month, int day, int hour, int minute) {
    std::tm tm{};
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    return timegm(&tm);
}

}  // namespace

TEST_F(LoggerFixture, PurgeThresholdIsLocalMidnightKeepDaysAgo) {
    // The limit is a calendar date, not a multiple of 24 hours. On 5 April CET zones have summer
    // time, on 22 March not yet: taking 14 times 24 hours from local midnight would end at 23:00
    // on 21 March.
    const struct {
        const char* tz;
        std::int64_t now;
        int keepDays;
        const char* threshold;
    } cases[] = {
        {"UTC0", utc(2016, 7, 15, 12, 0), 14, "2016_07_01_00_00_00.gz"},
        {"UTC0", utc(2016, 7, 15, 12, 0), 15, "2016_06_30_00_00_00.gz"},
        {"XST-02", utc(2016, 7, 15, 23, 30), 14, "2016_07_02_00_00_00.gz"},   // already the 16th locally
        {"UTC0", utc(2016, 3, 1, 0, 0), 1, "2016_02_29_00_00_00.gz"},
        // midnight on the day itself, also when daylight saving time differs from today
        {"CET-1CEST,M3.5.0,M10.5.0/3", utc(2016, 4, 5, 12, 0), 14, "2016_03_22_00_00_00.gz"},
        {"CET-1CEST,M3.5.0,M10.5.0/3", utc(2016, 11, 5, 12, 0), 14, "2016_10_22_00_00_00.gz"},
        {"UTC0", utc(2016, 7, 15, 12, 0), 0, "2016_07_01_00_00_00.gz"},       // 0 keeps the 14 days
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.threshold);
        Logger::instance().resetForTests();
        Logger::instance().setStem(L"Keelhold");
        std::filesystem::remove(logFile());
        setTimeZone(c.tz);
        fixClock(c.now);
        init(L"INFO", 5, c.keepDays);
        Logger::instance().runPurgePass(VL::Platform::Clock::current());
        Logger::instance().resetForTests();
        const std::string expected = "] Log Purge scheduler: Keep Days " + std::to_string(c.keepDays > 0 ? c.keepDays : 14) +
                                     ", files, purge < " + c.threshold + "  [RunPurge]";
        const auto lines = splitLines(readFile(logFile()));
        EXPECT_TRUE(std::any_of(lines.begin(), lines.end(),
                                [&](const std::string& line) { return line.find(expected) != std::string::npos; }))
            << readFile(logFile());
    }
}

TEST_F(LoggerFixture, PurgeDeletesOnlyOlderArchivesOfItsOwnStem) {
    // A file goes only if its name is the stem, a time and .log.gz, and that time lies before the
    // limit; exactly 2016_07_01_00_00_00 is kept.
    const struct {
        const char* name;
        bool kept;
    } files[] = {
        {"Keelhold_2016_06_30_23_59_59.log.gz", false},
        {"Keelhold_2016_01_01_00_00_00_1.log.gz", false},
        {"Keelhold_2016_07_01_00_00_00.log.gz", true},
        {"Keelhold_2016_07_14_10_00_00.log.gz", true},
        {"Keelhold_old.log.gz", true},
        {"Siftwell_2016_01_01_00_00_00.log.gz", true},
        {"_Keelhold_2016_01_01_00_00_00.log", true},
        {"Keelhold_2016_01_01_00_00_00.log", true},
    };
    // The files are all new, so their age can come only from their names.
    for (const auto& f : files) std::ofstream(_dir.path() / f.name) << "x";
    fixClock(utc(2016, 7, 15, 12, 0));
    init(L"INFO", 5, 14);
    Logger::instance().runPurgePass(VL::Platform::Clock::current());
    Logger::instance().resetForTests();

    for (const auto& f : files) EXPECT_EQ(std::filesystem::exists(_dir.path() / f.name), f.kept) << f.name;
    const auto lines = splitLines(readFile(logFile()));
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& line) {
        // The result 1 means that the limit sorts after the file's time, which makes the file old
        // enough to delete.
        return line.find("] Find: Keelhold_2016_06_30_23_59_59.log.gz, compare file time (2016_07_01_00_00_00.gz, "
                         "2016_06_30_23_59_59.log.gz) = 1  [RunPurge]") != std::string::npos;
    }));
}
