// The loop of the Scheduler over thousands of ticks: registration retry, manual update, the
// log-level watch, start-up and stop.
#include "SchedulerFixture.h"

#include <algorithm>

#include "VlAgentCommon/DBAdapter/TestDatabase.h"
#include "support/Eventually.h"

namespace {

using namespace VL::Test;
using VL::Enums::ClientState;

class SchedulerLoopTest : public SchedulerFixture {};

TEST_F(SchedulerLoopTest, FailedRegistrationIsRetriedEvery120TicksForEveryUnregisteredUser)
{
    put(systemRow());
    auto row = user(1);
    row.ClientState = ClientState::NeverConnected;
    put(row);
    users.logOn(row.UserSID);
    server.editScript("u-1", [](VL::TestServer::UserScript& s) { s.registrationStatus = 500; });
    // A second unregistered user appears after the first failure: it waits for the same retry.
    auto& s = runTicks(250, [&](std::uint64_t tick) {
        if (tick == 10) {
            auto late = user(2);
            late.ClientState = ClientState::NeverConnected;
            put(late);
            users.logOn(late.UserSID);
        }
    });
    EXPECT_EQ(3u, requestsOf("u-1", "PUT", "client").size());      // ticks 1, 121, 241
    ASSERT_EQ(1u, requestsOf("u-2", "PUT", "client").size());      // tick 121, which succeeds
    EXPECT_EQ(ClientState::Connected, stored(L"u-2")->ClientState);
    EXPECT_EQ(111, s.registrationCountdown());
}

TEST_F(SchedulerLoopTest, NoUnregisteredUserKeepsTheCountdownAtZero)
{
    put(systemRow());
    put(user(1));
    auto& s = runTicks(5);
    EXPECT_EQ(0, s.registrationCountdown());
    EXPECT_TRUE(requestsOf("u-1", "PUT", "client").empty());
    EXPECT_EQ(5u, s.ticks());
}

TEST_F(SchedulerLoopTest, EmptySettingsTableIsReadFiveMoreTimesThenTheLoopRuns)
{
    const struct {
        const char* name;
        bool withRow;
        int sleeps;
    } cases[] = {{"empty table", false, 5}, {"one row", true, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.withRow) put(systemRow());
        waiter.sleeps = 0;
        auto& s = runTicks(2);
        EXPECT_EQ(c.sleeps, waiter.sleeps.load());
        EXPECT_EQ(2u, s.ticks());
        EXPECT_EQ(c.withRow, s.counterOf(L"system") != nullptr);
    }
}

TEST_F(SchedulerLoopTest, WithoutInventoryAFirstScanRunsAndExchangesWaitForItsSuccess)
{
    put(systemRow(0));
    put(user(1, 3));
    scans.onCollect = [this](VL::Scheduler::ScanLoopState& state) {
        if (clock->nowSeconds() - state.runStart >= 20) state.exchangeEnabled = true;   // the scan succeeded
    };
    std::vector<std::uint64_t> polled;
    auto last = std::make_shared<std::size_t>(0);
    runTicks(30, [&](std::uint64_t tick) {
        if (polls("u-1") > *last) polled.push_back(tick);
        *last = polls("u-1");
    });
    ASSERT_FALSE(scans.triggered().empty());
    EXPECT_EQ(L"First Scan", scans.triggered().front());
    ASSERT_FALSE(polled.empty());
    // The collection at tick 21 enabled the exchanges; the poll countdown starts from there.
    EXPECT_EQ(23u, polled.front());
    // Collection starts once more than five seconds passed since the loop began (tick 7).
    EXPECT_EQ(24, scans.collects.load());
    EXPECT_EQ(30, scans.lockdownSteps.load());
}

TEST_F(SchedulerLoopTest, ScheduledScanRunsOnlyWhileLockdownIsOff)
{
    const struct {
        const char* name;
        bool lockdown;
    } cases[] = {{"lockdown off", false}, {"lockdown on", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto system = systemRow();
        system.InventoryScanIntervalSeconds = 60;
        system.InventoryScanFirstTime = kStart;
        put(system);
        scans.lockdownEnabled = c.lockdown;
        const std::size_t before = scans.triggered().size();
        runTicks(200);
        const auto triggered = scans.triggered();
        const auto scheduled = std::count(triggered.begin() + static_cast<std::ptrdiff_t>(before), triggered.end(),
                                          std::wstring(L"Scheduled Scan"));
        if (c.lockdown) {
            EXPECT_EQ(0, scheduled);
        } else {
            EXPECT_GE(scheduled, 3);
            EXPECT_LE(scheduled, 4);
        }
    }
}

TEST_F(SchedulerLoopTest, TerminateEndsAnExchangeInFlightAndStopsScansAndTheSelector)
{
    put(systemRow());
    put(user(1, 2));
    server.setHandler("u-1", [](const VL::TestServer::ServerRequest&) {
        VL::TestServer::Answer a;
        a.silent = true;   // the poll never gets an answer
        return a;
    });
    LogCapture log;
    std::atomic<bool> returned{false};
    auto& s = build();
    std::thread runner([&] {
        s.initialize();
        returned = true;
    });
    const bool asked = eventually([&] { return polls("u-1") > 0; });
    s.terminate();
    // The poll would wait two minutes for its answer; the stop flag ends it within about a second.
    const bool ended = eventually([&] { return returned.load(); }, std::chrono::seconds(10));
    runner.join();
    ASSERT_TRUE(asked);
    EXPECT_TRUE(ended);
    EXPECT_GE(scans.stops.load(), 1);
    EXPECT_EQ(1u, log.find(L"(UserUUID = u-1) Policy pulling result = 0").size());
    EXPECT_EQ(1u, log.find(L"Exits running scheduler.").size());
}

TEST_F(SchedulerLoopTest, ExceptionEndsTheSchedulerAndItsDestructionStopsScansAndSelector)
{
    put(systemRow());
    LogCapture log;
    scan.reset();   // no default scan store: the inventory job cannot open its reader
    auto& s = runTicks(100);
    EXPECT_EQ(0u, s.ticks());
    EXPECT_FALSE(s.isRunning());
    EXPECT_EQ(1u, log.find(L"Scheduler is interrupted. trigger shutdown. ErrorCode=The default store", L"ERROR").size());
    EXPECT_EQ(0, scans.stops.load());
    scheduler.reset();
    EXPECT_EQ(1, scans.stops.load());

    // A rebuilt Scheduler starts the selector again and asks it for a search.
    const auto searches = [&] { return log.find(L"ProxySelector was called to find working network settings").size(); };
    // The stopped selector searches no more (its first search may not have begun before the stop).
    const std::size_t before = searches();
    scan = makeStore<VL::Store::ScanStore>("scan.db");
    VL::Store::ScanStore::setDefaultStore(scan.get());
    auto& again = runTicks(3);
    EXPECT_EQ(3u, again.ticks());
    EXPECT_TRUE(eventually([&] { return searches() == before + 1; }));
}

}  // namespace
