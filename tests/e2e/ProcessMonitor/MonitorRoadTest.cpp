// Execution control without the driver: the process-wide record's polling monitor over the
// whole machine, the real evaluation and stores. Its policy denies only the test program's
// own hash, lockdown off, so no other process of the machine is touched.
#include <gtest/gtest.h>

#include <thread>

#include "e2e/RoadWorld.h"

using namespace VL::Test::Road;

TEST(MonitorRoad, ADeniedProcessIsEnded)
{
    if (::geteuid() != 0) GTEST_SKIP() << "the monitor ends processes and reads every process: needs root";
    RoadRoot root;
    ASSERT_TRUE(root.opened);
    const auto file = root.path() / "denied-sleep";
    const std::wstring hash = uniqueProgram("/bin/sleep", file, "monitor");
    writePolicy(false, {{L"deny-rule", En::PolicyRuleType::DenyExecution, En::ExtendedTrust::Undefined, hash}});

    auto& monitor = *VL::Core::ServiceGlobals::instance().processMonitor;
    monitor.activate();
    monitor.start();
    std::thread loop([&] { monitor.waitOnEventLoop(); });
    Program denied({file.string(), "30"});
    Program other({"/bin/sleep", "30"});
    EXPECT_EQ(denied.execError(), 0);
    const int ended = denied.waitEnd(10000ms);
    const int otherEnded = other.waitEnd(0ms);
    monitor.shutdown();
    loop.join();
    monitor.stop();

    EXPECT_EQ(ended, 128 + SIGKILL);
    EXPECT_EQ(otherEnded, -1) << "a process that no rule denies runs on";
    bool recorded = false;
    for (const auto& row : storedEvents()) {
        if (row.FileHash != hash) continue;
        recorded = true;
        EXPECT_EQ(row.AppliedAction, En::ClientEventAction::DeniedExecution);
        EXPECT_EQ(row.AppliedRule, L"deny-rule");
    }
    EXPECT_TRUE(recorded);
}
