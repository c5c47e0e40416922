#include "Siftwell/Scan/ScanProgress.h"

#include <gtest/gtest.h>

#include "Platform/Clock/Clock.h"
#include "support/LogLines.h"

namespace {

using namespace VL::Test;
using VL::Platform::Clock;
using VL::Platform::FixedClock;

class ScanProgressTest : public ::testing::Test {
protected:
    void SetUp() override { Clock::setCurrent(clock); }
    void TearDown() override { Clock::setCurrent(nullptr); }

    std::shared_ptr<FixedClock> clock = FixedClock::atSeconds(1'800'000'000);
    std::atomic<std::int32_t> applications{0};
};

// A line when the root begins, then one once the interval has passed, naming the folder the walk
// is in and what it visited; none in between, however many entries go by.
TEST_F(ScanProgressTest, OneLineAnIntervalWithTheFolderAndTheCounts)
{
    LogLines log;
    VL::Scan::ScanProgress progress(applications, std::chrono::seconds(10));
    progress.rootBegins("/r");
    EXPECT_EQ(1u, log.find(L"- Inventory walks '/r' (in '/r'): 0 folders and 0 files visited, 0 applications "
                           L"recorded.", L"INFO").size());
    progress.folderVisited("/r");
    progress.folderVisited("/r/a");
    for (int i = 0; i < 1000; ++i) progress.fileVisited();
    applications = 7;
    clock->advance(std::chrono::seconds(9));
    progress.fileVisited();
    EXPECT_EQ(1u, log.find(L"- Inventory walks").size());

    clock->advance(std::chrono::seconds(1));
    progress.fileVisited();
    EXPECT_EQ(1u, log.find(L"- Inventory walks '/r' (in '/r/a'): 2 folders and 1002 files visited, 7 applications "
                           L"recorded.", L"INFO").size());
    progress.fileVisited();
    EXPECT_EQ(2u, log.find(L"- Inventory walks").size());

    // A clock set back does not silence it.
    clock->advance(-std::chrono::seconds(60));
    progress.folderVisited("/r/b");
    EXPECT_EQ(1u, log.find(L"(in '/r/b'): 3 folders and 1003 files visited").size());

    progress.rootEnds();
    EXPECT_EQ(1u, log.find(L"- Inventory has walked '/r': 3 folders and 1003 files visited, 7 applications "
                           L"recorded.", L"INFO").size());
}

// A new run counts from zero.
TEST_F(ScanProgressTest, ResetStartsTheCountsAgain)
{
    VL::Scan::ScanProgress progress(applications);
    progress.rootBegins("/r");
    progress.folderVisited("/r");
    progress.fileVisited();
    progress.reset();
    EXPECT_EQ(0u, progress.folders());
    EXPECT_EQ(0u, progress.files());
    LogLines log;
    progress.rootBegins("/s");
    EXPECT_EQ(1u, log.find(L"- Inventory walks '/s' (in '/s'): 0 folders and 0 files visited").size());
}

}  // namespace
