/*
 * Checks that a log over its size limit is moved aside, compressed into a dated archive by a
 * background thread, and that no line is lost on the way. Tests shrink the limit after init, write
 * numbered lines, wait for the archiving and then reset the Logger before they look at the folder.
 * The size matters only at certain writes, so line counts are exact: the 102nd write may rotate,
 * and its line then opens the new file.
 */
#include <algorithm>
#include <cstdlib>
#include <map>
#include <string>
#include <thread>

#include "LoggerFixture.h"

using VL::Test::LoggerFixture;

namespace {

constexpr auto kArchiveWait = std::chrono::seconds(30);

// Lines at WARN under a WARN threshold: the background threads' INFO lines stay out of the
// file, so sizes and the write counter depend on these lines only.
void logLine(int i) {
    Logger::instance().Log(2, L"src\\R", L"Rotation::test", 1, 0, L"line %05d", i);
}

// Number of the "line NNNNN" in a log line, or -1.
int lineNumber(const std::string& line) {
    const std::size_t at = line.find("] line ");
    return at == std::string::npos ? -1 : std::atoi(line.c_str() + at + 7);
}

}  // namespace

TEST_F(LoggerFixture, RotatesOnThe102ndLineOnlyWhenTheFileExceedsTheLimit) {
    // The delta sets the limit relative to the file's size after 101 lines: a file of just that
    // size stays, one byte over the limit rotates.
    const struct {
        int delta;
        bool rotated;
    } cases[] = {{0, false}, {-1, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.delta);
        Logger::instance().resetForTests();
        Logger::instance().setStem(L"Keelhold");
        // folderNames returns a finished list, so removing files doesn't disturb a running
        // directory iteration.
        for (const auto& name : folderNames()) std::filesystem::remove(_dir.path() / name);
        fixClock();
        init(L"WARN");
        for (int i = 1; i <= 101; ++i) logLine(i);
        const std::string before = readFile(logFile());
        // The limit is set between measuring and the deciding write. A delta of -1 wraps around in
        // the unsigned sum and comes out as one byte less.
        Logger::instance().setSizeLimitBytesForTests(before.size() + c.delta);
        logLine(102);
        ASSERT_TRUE(Logger::instance().waitForArchiving(kArchiveWait));
        // Let the archiving thread finish (its END line comes before the flag is cleared).
        Logger::instance().resetForTests();

        auto names = folderNames();
        std::sort(names.begin(), names.end());
        if (!c.rotated) {
            EXPECT_EQ(names, std::vector<std::string>{"Keelhold.log"});
            EXPECT_EQ(fileLines().size(), 102u);
            continue;
        }
        EXPECT_EQ(names, (std::vector<std::string>{"Keelhold.log", "Keelhold_2016_07_15_08_00_01.log.gz"}));
        const auto live = fileLines();
        ASSERT_EQ(live.size(), 1u);
        EXPECT_EQ(lineNumber(live[0]), 102);
        // The archive holds the 101 earlier lines byte for byte; the line that set off the
        // rotation is only in the live file.
        EXPECT_EQ(gunzip(_dir.path() / "Keelhold_2016_07_15_08_00_01.log.gz"), before);
    }
}

TEST_F(LoggerFixture, SizeZeroTurnsRotationOff) {
    init(L"WARN");
    Logger::instance().setSizeLimitBytesForTests(1);
    Logger::instance().settings(14, 0, L"WARN");
    EXPECT_EQ(Logger::instance().maxSizeMegabytes(), 0);
    for (int i = 1; i <= 250; ++i) logLine(i);
    EXPECT_EQ(folderNames(), std::vector<std::string>{"Keelhold.log"});
    EXPECT_EQ(fileLines().size(), 250u);
}

TEST_F(LoggerFixture, RotationsWithinOneSecondKeepSeparateArchives) {
    fixClock();
    init(L"WARN");
    Logger::instance().setSizeLimitBytesForTests(1);
    for (int i = 1; i <= 400; ++i) {
        logLine(i);
        if (i % 102 == 0) {
            ASSERT_TRUE(Logger::instance().waitForArchiving(kArchiveWait));
        }
    }
    Logger::instance().resetForTests();

    const struct {
        const char* name;
        int first;
        int last;
    } expected[] = {
        {"Keelhold_2016_07_15_08_00_01.log.gz", 1, 101},
        {"Keelhold_2016_07_15_08_00_01_1.log.gz", 102, 203},
        {"Keelhold_2016_07_15_08_00_01_2.log.gz", 204, 305},
    };
    for (const auto& archive : expected) {
        SCOPED_TRACE(archive.name);
        const auto lines = splitLines(gunzip(_dir.path() / archive.name));
        ASSERT_EQ(lines.size(), static_cast<std::size_t>(archive.last - archive.first + 1));
        EXPECT_EQ(lineNumber(lines.front()), archive.first);
        EXPECT_EQ(lineNumber(lines.back()), archive.last);
    }
    const auto live = fileLines();
    ASSERT_EQ(live.size(), 95u);
    EXPECT_EQ(lineNumber(live.front()), 306);
    EXPECT_EQ(folderNames().size(), 4u);
}

TEST_F(LoggerFixture, ConcurrentWritersLoseNoLineAcrossRotations) {
    constexpr int kThreads = 8;
    constexpr int kLines = 400;
    init(L"WARN");
    // A small limit makes the 3200 lines cross several rotations while the other threads go on
    // writing.
    Logger::instance().setSizeLimitBytesForTests(16 * 1024);
    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; ++t) {
        writers.emplace_back([t] {
            for (int i = 0; i < kLines; ++i) {
                Logger::instance().Log(2, L"src\\R", L"Writer::run", 1, 0, L"writer %d line %05d", t, i);
            }
        });
    }
    for (auto& w : writers) w.join();
    ASSERT_TRUE(Logger::instance().waitForArchiving(kArchiveWait));
    Logger::instance().resetForTests();

    std::map<std::string, int> seen;
    int archives = 0;
    for (const auto& name : folderNames()) {
        std::string text;
        if (name == "Keelhold.log") {
            text = readFile(_dir.path() / name);
        } else {
            // A rotated file that was never compressed starts with an underscore and would fail
            // here.
            ASSERT_TRUE(name.starts_with("Keelhold_") && name.ends_with(".log.gz")) << name;
            text = gunzip(_dir.path() / name);
            ++archives;
        }
        for (const auto& line : splitLines(text)) {
            const std::size_t at = line.find("] writer ");
            ASSERT_NE(at, std::string::npos) << line;
            ++seen[line.substr(at + 2, line.find("  [", at) - at - 2)];
        }
    }
    EXPECT_GE(archives, 2);
    EXPECT_EQ(seen.size(), static_cast<std::size_t>(kThreads * kLines));
    for (const auto& [text, count] : seen) EXPECT_EQ(count, 1) << text;
}

TEST_F(LoggerFixture, AnArchiveThatCannotBeWrittenKeepsTheRotatedFile) {
    // The archive's name is two characters longer than the rotated file's: with this stem
    // only the archive exceeds the longest file name.
    const std::string stem(229, 's');
    Logger::instance().setStem(fromUtf8(stem));
    fixClock();
    init(L"WARN");
    Logger::instance().setSizeLimitBytesForTests(1);
    for (int i = 1; i <= 101; ++i) logLine(i);
    const std::string before = readFile(_dir.path() / (stem + ".log"));
    logLine(102);
    ASSERT_TRUE(Logger::instance().waitForArchiving(kArchiveWait));
    Logger::instance().resetForTests();

    const auto rotated = _dir.path() / ("_" + stem + "_2016_07_15_08_00_01.log");
    EXPECT_EQ(readFile(rotated), before);
    // fileLines can't be used here: it reads Keelhold.log and leaves out archiving lines, while
    // the second line expected here reports the failed archive.
    const auto live = splitLines(readFile(_dir.path() / (stem + ".log")));
    ASSERT_EQ(live.size(), 2u);
    EXPECT_EQ(lineNumber(live[0]), 102);
    EXPECT_NE(live[1].find("[ERROR]"), std::string::npos) << live[1];
    EXPECT_NE(live[1].find("couldn't be written"), std::string::npos) << live[1];
}

// The child uses a stem of its own, which keeps its files apart from the parent's log in the
// shared folder. It exits right after the rotating line without waiting for the archive.
TEST_F(LoggerFixture, ProcessExitWhileArchivingIsClean) {
    // The forked child writes into this test's folder; the exit handler finishes its archive.
    EXPECT_EXIT(
        {
            Logger::instance().resetForTests();
            Logger::instance().setStem(L"Exiting");
            LoggerSettings settings;
            settings.logFolder = fromUtf8(_dir.path().string()) + L"/";
            settings.level = L"INFO";
            Logger::instance().Init(settings);
            Logger::instance().setSizeLimitBytesForTests(1);
            for (int i = 1; i <= 102; ++i) logLine(i);
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
    int archives = 0;
    for (const auto& name : folderNames()) {
        // This prefix marks a rotated file not yet compressed; one left over would mean that the
        // exit cut the archiving short.
        EXPECT_FALSE(name.starts_with("_Exiting_")) << name;
        if (name.starts_with("Exiting_") && name.ends_with(".log.gz")) {
            ++archives;
            // The 102nd line set off the rotation and belongs to the new file, so the archive has
            // 101.
            EXPECT_EQ(splitLines(gunzip(_dir.path() / name)).size(), 101u);
        }
    }
    EXPECT_EQ(archives, 1);
}
