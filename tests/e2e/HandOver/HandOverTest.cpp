// The switch from polling back to the driver, through the Core as the service runs it: the
// process-wide record, the real process monitor and the stand-in driver service over a private
// folder. A denied program that starts after the monitor's last regular poll, just before the
// switch, is ended: the driver's session opens first, then the monitor looks once more.
#include <gtest/gtest.h>

#include <future>

#include "Keelhold/Core/Core.h"
#include "Platform/Service/ServiceFixture.h"
#include "e2e/RoadWorld.h"
#include "support/DriverService.h"
#include "support/FanotifyCheck.h"

using namespace VL::Test::Road;

namespace {

// No server here: the Scheduler only waits to be terminated.
class IdleScheduler : public VL::ICoreComponent {
public:
    void initialize() override
    {
        while (!_stop) std::this_thread::sleep_for(5ms);
    }
    void terminate() override { _stop = true; }

private:
    std::atomic<bool> _stop{false};
};

constexpr VL::Core::CoreTimings Fast{50ms, 50ms, 10ms, 20ms, 20ms};

// The SYSTEM row asks for polling (or the driver), with one rule that denies `hash`.
void writeSystemPolicy(bool polling, const std::wstring& hash)
{
    auto row = systemUser(false);
    row.DisablePreemptiveKernelModeAccessPrevention =
        static_cast<std::int32_t>(polling ? En::Bool3::True : En::Bool3::False);
    writeMainPolicy(row, {{L"deny-rule", En::PolicyRuleType::DenyExecution, En::ExtendedTrust::Undefined, hash}});
}

bool listedByMonitor(pid_t pid)
{
    for (const auto& entry : VL::Core::ServiceGlobals::instance().processMonitor->listed())
        if (entry.info.pid == static_cast<std::uint32_t>(pid) && entry.info.submitted) return true;
    return false;
}

}  // namespace

TEST(HandOver, ADeniedProgramStartedJustBeforeTheSwitchToTheDriverIsEnded)
{
    if (::geteuid() != 0) GTEST_SKIP() << "the monitor and the driver need root";
    VL::Test::ServiceRoot services;
    const auto install = services.path() / "agent";
    const auto watched = services.path() / "watched";
    const auto outside = services.path() / "outside";
    for (const auto& dir : {install, watched, outside}) std::filesystem::create_directories(dir);
    const std::string why = VL::Test::fanotifyUnavailable(watched);
    if (!why.empty()) GTEST_SKIP() << "fanotify exec permission events are not available here (" << why << ")";
    ASSERT_TRUE(Reg::writeValue(std::wstring(L"HKEY_LOCAL_MACHINE\\") + kAgentRegistryKey, L"Application Path",
                                Reg::Value::string(install.wstring())));
    ASSERT_EQ(VL::Test::registerDriverService(VL_DRIVER_PROGRAM, watched, 3000), "");

    const std::wstring deniedHash = uniqueProgram("/bin/sleep", outside / "denied", "hand-over");
    uniqueProgram("/bin/sleep", outside / "marker", "marker");
    auto& globals = VL::Core::ServiceGlobals::instance();
    ASSERT_TRUE(globals.mainStore->initialize());
    writeSystemPolicy(true, deniedHash);
    globals.mainStore->terminate();

    VL::Core::Core core(L"Keelhold", Fast, [](VL::Core::Core&) { return std::make_unique<IdleScheduler>(); });
    auto result = std::async(std::launch::async, [&] { return core.run(); });
    // A failed assertion returns early: the core is shut down and the driver stopped all the
    // same, or the future's end would wait for a run that never stops.
    struct Stop {
        VL::Core::Core& core;
        std::future<int>& result;
        bool done = false;
        ~Stop()
        {
            if (done) return;
            core.shutdown();
            result.wait_for(60s);
            VL::Core::ServiceGlobals::instance().driverAdapter->stopDriver();
        }
    } stop{core, result};
    ASSERT_TRUE(eventually([&] { return core.hasProcessMonitorThread(); }, 30s));
    ASSERT_FALSE(core.driverMode());

    // The server wants the driver again. Then, right after a poll of the monitor, a denied
    // program starts outside the driver's folder and the switch comes before the next poll.
    writeSystemPolicy(false, deniedHash);
    Program marker({(outside / "marker").string(), "60"});
    ASSERT_TRUE(eventually([&] { return listedByMonitor(marker.pid()); }, 10s));
    Program denied({(outside / "denied").string(), "60"});
    core.setSwitchRequest();
    ASSERT_EQ(denied.execError(), 0);

    // Without the switch nothing below can hold: a driver that could not start or connect (its
    // own start refused or held by another agent's driver of the machine) leaves the monitor on.
    ASSERT_TRUE(eventually([&] { return core.driverMode() && core.hasDriverAdapterThread() && !core.switchRequested(); },
                           30s))
        << "the switch to the driver did not come: its session did not open (driver mode "
        << core.driverMode() << ", adapter thread " << core.hasDriverAdapterThread() << ", monitor thread "
        << core.hasProcessMonitorThread() << ")";
    EXPECT_EQ(denied.waitEnd(10s), 128 + SIGKILL) << "the program started before the switch runs on";
    EXPECT_FALSE(core.hasProcessMonitorThread());
    EXPECT_EQ(marker.waitEnd(0ms), -1) << "an allowed program runs on";
    // From now on the driver holds the starts.
    std::filesystem::copy_file(outside / "denied", watched / "denied");
    Program held({(watched / "denied").string(), "60"});
    EXPECT_EQ(held.execError(), EPERM) << (held.execError() == Program::NotDecided
                                               ? "the start got no verdict within the limit: a group of the machine "
                                                 "holds it that nobody answers"
                                               : "the driver let the denied start run");

    stop.done = true;
    EXPECT_EQ(core.shutdown(), 0);
    EXPECT_EQ(result.get(), 0);
    globals.driverAdapter->stopDriver();
}
