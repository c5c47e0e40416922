/*
 * Drives the scan half of the scheduler loop tick by tick against a scanner that runs as a real
 * process, while the seconds of the loop come from a test clock. A test triggers a scan or lets
 * the lockdown step start one, waits for its task to end, and then checks what the collecting tick
 * writes to the system row and to the shared loop state. A scan that has ended is still held until
 * a tick collects it, and only that collection can turn a requested lockdown on or enable the
 * exchange. Stop and destruction must leave neither a scan thread nor a scanner process behind.
 */
#include "Keelhold/Scheduler/SchedulerScans.h"

#include <atomic>
#include <thread>
#include <vector>

#include "Keelhold/Inventory/ScannerFixture.h"
#include "Platform/Clock/Clock.h"
#include "support/Eventually.h"
#include "support/LogLines.h"

using VL::Enums::ClientLockdownMode;
using VL::Scheduler::ScanLoopState;
using VL::Scheduler::SchedulerScans;
using VL::Test::eventually;
using VL::Test::LogLines;
namespace E = VL::DBAdapter::Entities;

namespace {

constexpr std::int64_t kStart = 1765000000;

// The tick's waits move the test clock instead of sleeping.
class ClockWaiter final : public VL::Scheduler::TickWaiter {
public:
    explicit ClockWaiter(std::shared_ptr<VL::Platform::FixedClock> clock) : _clock(std::move(clock)) {}
    bool waitFor(VL::Platform::DeviceEvent&, std::chrono::milliseconds timeout) override
    {
        // The event is not looked at: the full timeout passes on the test clock and false reports
        // that nothing was signalled.
        _clock->advance(timeout);
        return false;
    }
    void sleepFor(std::chrono::milliseconds duration) override { _clock->advance(duration); }

private:
    std::shared_ptr<VL::Platform::FixedClock> _clock;
};

class SchedulerScansTest : public VL::Test::ScannerFixture {
protected:
    void SetUp() override
    {
        ScannerFixture::SetUp();
        VL::Platform::Clock::setCurrent(clock);
        // Collection is held back for the first five seconds after runStart. Starting 60 seconds
        // in the past puts that wait behind every test that does not set runStart itself.
        state.runStart = kStart - 60;
    }
    void TearDown() override
    {
        // Destroying the scans joins a scan thread that may still run, so it comes before the test
        // clock is taken away.
        scans.reset();
        VL::Platform::Clock::setCurrent(nullptr);
    }

    // Replaces any earlier instance. The short compaction pause keeps the real waiting small, and
    // every change of the scan icon is recorded in icons, true when a scan begins and false when
    // it is over.
    void makeScans(int backoffTicks = 3)
    {
        SchedulerScans::Options options;
        options.task.compactionPause = std::chrono::milliseconds(10);
        options.emptyInventoryBackoffTicks = backoffTicks;
        scans = std::make_unique<SchedulerScans>(waiter, [this](bool on) { icons.push_back(on); }, options);
    }

    // The scan steps of one tick in the Scheduler's order (3, 5, 9's wait, 11, 12); a due
    // schedule stands for step 8.
    void tick(bool scheduleDue = false)
    {
        state.lockdownOn = scans->isLockdownEnabled();
        // Collection comes before the lockdown step so that one tick can do both: a successful
        // scan turns lockdown on and no further scan is started, and after a failed one the next
        // lockdown scan starts at once.
        scans->collectFinishedScan(state);
        if (!state.lockdownOn && scheduleDue) {
            scans->triggerNewScan(scans->scheduledScanName);
            state.firstScanPending = false;
        }
        clock->advance(std::chrono::seconds(1));
        scans->handleLockdownRequest(state);
        // After the lockdown step, so within this tick that step still sees a first scan as
        // pending.
        if (state.exchangeEnabled) state.firstScanPending = false;
    }
    // Ticks (real time passes between them, the scanner is a real process) until the scan
    // thread has been collected; false when it was not within ten seconds.
    bool tickUntilCollected()
    {
        return eventually([&] {
            tick();
            return !scans->scanHeld();
        });
    }
    // Waits until the task has ended, without collecting it.
    bool waitForTaskEnd()
    {
        // This calls no tick, so a test can look at the state between the end of the task and its
        // collection.
        return eventually([&] { return scans->scanEnded(); });
    }
    void requestLockdown(ClientLockdownMode mode)
    {
        changeSystemRow([mode](E::SettingsEntity& row) { row.RequestedLockdownMode = mode; });
    }
    bool lockdownInRow() { return systemRow()->IsLockdownEnabled; }

    // The order of these members matters: the waiter is built from the clock, and the scans, which
    // use the waiter and record into icons, are declared last and so destroyed first.
    std::shared_ptr<VL::Platform::FixedClock> clock = VL::Platform::FixedClock::atSeconds(kStart);
    ClockWaiter waiter{clock};
    std::vector<bool> icons;
    ScanLoopState state;
    std::unique_ptr<SchedulerScans> scans;
};

}  // namespace

TEST_F(SchedulerScansTest, TheLockdownStepOfOneTick)
{
    // The first three values are the input to the lockdown step, the last two the expected result.
    // Example: requested, off and no first scan pending starts a scan but leaves lockdown off,
    // since only a collected success may turn it on.
    struct Case {
        const char* name;
        ClientLockdownMode mode;
        bool lockdownOn;
        bool firstScanPending;
        bool scans;          // a "Lockdown Scan" starts
        bool lockdownAfter;  // the row's IsLockdownEnabled after the tick
    };
    const Case cases[] = {
        {"not requested, on: off without a scan", ClientLockdownMode::Disabled, true, false, false, false},
        {"undefined counts as not requested", ClientLockdownMode::Undefined, true, false, false, false},
        {"not requested, off: nothing", ClientLockdownMode::Disabled, false, false, false, false},
        {"requested, off: a lockdown scan, still off", ClientLockdownMode::Enabled, false, false, true, false},
        {"reported as enabled counts as requested", ClientLockdownMode::ReportedAsEnabled, false, false, true, false},
        {"requested, on: nothing", ClientLockdownMode::Enabled, true, false, false, true},
        {"first scan pending, no success yet: wait", ClientLockdownMode::Enabled, false, true, false, false},
    };
    writeInventoryAsScanner(3);
    addSystemRow(kStart - 100);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        changeSystemRow([&](E::SettingsEntity& row) {
            row.RequestedLockdownMode = c.mode;
            row.IsLockdownEnabled = c.lockdownOn;
        });
        forgetRun();
        makeScans();
        LogLines log;
        state.lockdownOn = scans->isLockdownEnabled();
        EXPECT_EQ(c.lockdownOn, state.lockdownOn);
        state.firstScanPending = c.firstScanPending;
        // Called directly instead of through tick(), so neither a collection nor the clock can
        // affect the result.
        scans->handleLockdownRequest(state);
        EXPECT_EQ(c.scans, scans->scanHeld());
        EXPECT_EQ(c.scans, log.has(L"Lockdown Scan: No scan is runing. To Run a scan"));
        EXPECT_EQ(c.lockdownAfter, lockdownInRow());
        EXPECT_EQ(c.lockdownAfter, state.lockdownOn);
        scans.reset();   // stops and joins a scan it started
    }
}

TEST_F(SchedulerScansTest, RequestedLockdownGoesOnOnlyWithTheTickThatCollectsASuccessfulScan)
{
    writeInventoryAsScanner(4);
    addSystemRow(kStart - 100, ClientLockdownMode::Enabled);
    behave("212 0.3");
    makeScans();
    LogLines log;
    tick();
    ASSERT_TRUE(scans->scanHeld());
    EXPECT_EQ((std::vector<bool>{true}), icons);
    // Ticks while the scan runs change nothing.
    tick();
    // The request alone does not turn lockdown on: the row stays off while the scan runs and even
    // after it has ended, until the tick that collects it.
    EXPECT_FALSE(lockdownInRow());
    ASSERT_TRUE(waitForTaskEnd());
    EXPECT_TRUE(scans->scanHeld());   // ended, not collected
    EXPECT_FALSE(lockdownInRow());
    tick();
    EXPECT_FALSE(scans->scanHeld());
    EXPECT_TRUE(lockdownInRow());
    EXPECT_TRUE(state.lockdownOn);
    EXPECT_TRUE(state.exchangeEnabled);
    EXPECT_EQ((std::vector<bool>{true, false}), icons);
    // The four hashes are those written to the inventory at the start of the test.
    EXPECT_TRUE(log.has(L"Setting the lockdown mode of the machine to 'true'. Ret='true'; Num unique hashes in DB = 4."));
    // With lockdown on the following ticks start nothing.
    forgetRun();
    // The scanner record was cleared just before, so a scan started by any of these five ticks
    // would show.
    for (int i = 0; i < 5; ++i) tick();
    EXPECT_FALSE(scans->scanHeld());
    EXPECT_FALSE(scannerRan());

    // Withdrawn: off on the next tick, without a scan.
    requestLockdown(ClientLockdownMode::Disabled);
    tick();
    EXPECT_FALSE(lockdownInRow());
    EXPECT_FALSE(state.lockdownOn);
    EXPECT_FALSE(scans->scanHeld());
    EXPECT_FALSE(scannerRan());
}

TEST_F(SchedulerScansTest, AFailedLockdownScanLeavesLockdownOffAndIsRetried)
{
    writeInventoryAsScanner(4);
    addSystemRow(kStart - 100, ClientLockdownMode::Enabled);
    for (const char* failure : {"213 0", "1 0"}) {
        SCOPED_TRACE(failure);
        // The round before ended with a success that set exchangeEnabled and lockdownOn. Without a
        // fresh state the checks for a failed scan would see those old values.
        state = ScanLoopState();
        state.runStart = kStart - 60;
        behave(failure);
        forgetRun();
        makeScans();
        tick();
        ASSERT_TRUE(scans->scanHeld());
        ASSERT_TRUE(waitForTaskEnd());
        forgetRun();
        // The collecting tick leaves lockdown off and starts the next lockdown scan.
        LogLines log;
        // One tick collects the failed scan and starts its successor, so scanHeld is true before
        // and after it, though for two different scans.
        tick();
        EXPECT_FALSE(lockdownInRow());
        EXPECT_FALSE(state.exchangeEnabled);
        EXPECT_TRUE(log.has(L"Lockdown Scan: No scan is runing. To Run a scan"));
        EXPECT_TRUE(scans->scanHeld());
        behave("212 0");
        // The scan now held may have begun before the behaviour changed and fail as well. The tick
        // that collects a failure starts another scan, so scanHeld turns false only after one has
        // succeeded.
        ASSERT_TRUE(tickUntilCollected());
        EXPECT_TRUE(lockdownInRow());
        // Withdrawing the request for one tick switches lockdown off again, so the next round
        // starts as this one did: requested, but off.
        requestLockdown(ClientLockdownMode::Disabled);
        tick();
        requestLockdown(ClientLockdownMode::Enabled);
        scans.reset();
    }
}

TEST_F(SchedulerScansTest, LockdownRequestedDuringAScheduledScanWaitsForThatScan)
{
    writeInventoryAsScanner(2);
    addSystemRow(kStart - 100);
    behave("212 0.5");
    makeScans();
    // The scheduled scan starts while no lockdown is requested; the request arrives only while
    // that scan is held.
    tick(true);
    ASSERT_TRUE(scans->scanHeld());
    requestLockdown(ClientLockdownMode::Enabled);
    LogLines log;
    tick();
    tick();
    // One warning for each of the two ticks, as the lockdown step runs in both and starts nothing.
    EXPECT_EQ(2u, log.count(L"A scan is running. wait this scann to finish and use the inventory directly.", L"WARN"));
    EXPECT_FALSE(lockdownInRow());
    ASSERT_TRUE(tickUntilCollected());
    EXPECT_TRUE(lockdownInRow());
    EXPECT_EQ(0u, log.count(L"Lockdown Scan: No scan is runing"));
}

TEST_F(SchedulerScansTest, TheFirstScanEnablesTheExchangeAndIsAccountedForLockdown)
{
    writeInventoryAsScanner(2);
    addSystemRow(-1, ClientLockdownMode::Enabled);
    behave("212 0.2");
    makeScans();
    // Run's step 3 for a machine that never scanned.
    scans->triggerNewScan(scans->firstScanName);
    state.exchangeEnabled = false;
    state.firstScanPending = true;
    LogLines log;
    tick();
    // While the first scan runs, lockdown waits for it instead of starting a scan of its own.
    EXPECT_FALSE(log.has(L"Lockdown Scan"));
    EXPECT_FALSE(state.exchangeEnabled);
    ASSERT_TRUE(tickUntilCollected());
    EXPECT_TRUE(state.exchangeEnabled);
    EXPECT_FALSE(state.firstScanPending);
    EXPECT_TRUE(lockdownInRow());
    // The time of the last scan comes from the test clock, which starts at kStart and only moves
    // forward.
    EXPECT_GE(systemRow()->LastInventoryScan, kStart);
}

TEST_F(SchedulerScansTest, ASuccessfulScanWithoutARequestWritesLockdownOff)
{
    writeInventoryAsScanner(2);
    addSystemRow(kStart - 100, ClientLockdownMode::Disabled, true);
    makeScans();
    // Triggered before the first tick, because a tick without a request switches lockdown off by
    // itself and starts no scan that could be collected.
    scans->triggerNewScan(scans->scheduledScanName);
    LogLines log;
    ASSERT_TRUE(tickUntilCollected());
    EXPECT_FALSE(lockdownInRow());
    EXPECT_TRUE(log.has(L"Setting the lockdown mode of the machine to 'false'. Ret='true'; Num unique hashes in DB = 2."));
}

TEST_F(SchedulerScansTest, AnEmptyInventoryKeepsLockdownOffAndBacksOffItsRescans)
{
    addSystemRow(kStart - 100, ClientLockdownMode::Enabled);
    makeScans(3);
    LogLines log;
    tick();
    // This can only become true because the back-off holds: otherwise the collecting tick would
    // start the next lockdown scan and the scans would stay held.
    ASSERT_TRUE(tickUntilCollected());
    EXPECT_FALSE(lockdownInRow());
    EXPECT_TRUE(log.has(L"Num unique hashes in DB = 0."));
    EXPECT_EQ(1u, log.count(L"the inventory holds no file", L"WARN"));
    // Three ticks without a scan (the collecting one and two more), then the next lockdown scan.
    forgetRun();
    for (int i = 0; i < 2; ++i) {
        tick();
        EXPECT_FALSE(scans->scanHeld()) << i;
    }
    EXPECT_FALSE(scannerRan());
    // With a back-off of 3, the collecting tick counts as the first and the two in the loop as the
    // second and third, so this fourth tick starts the scan.
    tick();
    EXPECT_TRUE(scans->scanHeld());
    // Still empty: off again, and the warning is not repeated.
    ASSERT_TRUE(tickUntilCollected());
    EXPECT_FALSE(lockdownInRow());
    EXPECT_EQ(1u, log.count(L"the inventory holds no file"));

    // Once the inventory has files the next scan turns lockdown on.
    writeInventoryAsScanner(1);
    // Two of these ticks use up the back-off of the second empty scan and the third starts a scan,
    // which now finds one file.
    for (int i = 0; i < 3; ++i) tick();
    ASSERT_TRUE(tickUntilCollected());
    EXPECT_TRUE(lockdownInRow());
}

TEST_F(SchedulerScansTest, ASecondTriggerWhileAScanIsHeldStartsNothing)
{
    addSystemRow(kStart - 100);
    behave("212 0.3");
    makeScans();
    LogLines log;
    scans->triggerNewScan(scans->scheduledScanName);
    // Waits for the real scanner process, so that the second trigger meets a scan that is under
    // way.
    ASSERT_TRUE(eventually([&] { return scannerPid() > 0; }));
    const pid_t first = scannerPid();
    scans->triggerNewScan(scans->scheduledScanName);
    EXPECT_EQ(1u, log.count(L"Scheduled Scan: A scan is currently running", L"INFO"));
    // Ended but not collected still counts as running.
    ASSERT_TRUE(waitForTaskEnd());
    forgetRun();
    scans->triggerNewScan(scans->lockdownScanName);
    EXPECT_TRUE(log.has(L"Lockdown Scan: A scan is currently running"));
    EXPECT_FALSE(scannerRan());
    // Three triggers were made, but only the first got as far as starting a scan.
    EXPECT_EQ(1u, log.count(L"No scan is runing"));
    // A collection right after Run began waits for its first five seconds.
    state.runStart = VL::Platform::Clock::current().nowSeconds() - 5;
    scans->collectFinishedScan(state);
    EXPECT_TRUE(scans->scanHeld());
    // The clock stands still here, so the limit is tested exactly: five seconds since runStart are
    // not enough, six are.
    state.runStart -= 1;
    scans->collectFinishedScan(state);
    EXPECT_FALSE(scans->scanHeld());
    EXPECT_GT(first, 0);
}

TEST_F(SchedulerScansTest, StopEndsTheScanOnceWhoeverCallsAndNothingStartsAfterIt)
{
    addSystemRow(kStart - 100);
    behave("hang");
    makeScans();
    scans->triggerNewScan(scans->scheduledScanName);
    ASSERT_TRUE(eventually([&] { return scannerPid() > 0; }));
    const pid_t pid = scannerPid();
    // terminate (another thread) and the destruction race for one thread: each returns with
    // no scan thread left, the scanner killed.
    std::vector<std::thread> stoppers;
    for (int i = 0; i < 3; ++i) stoppers.emplace_back([&] { scans->stop(); });
    // Four callers compete, three threads and this one. The thread can be joined only once, yet
    // every caller may return only when it is gone.
    scans->stop();
    for (auto& t : stoppers) t.join();
    EXPECT_FALSE(scans->scanHeld());
    // Signal 0 only asks whether the process exists. ESRCH also proves that it was reaped, since a
    // zombie would still be found.
    EXPECT_TRUE(::kill(pid, 0) != 0 && errno == ESRCH);
    // A scan that was stopped does not count: the time of the last scan stays as it was.
    EXPECT_EQ(kStart - 100, systemRow()->LastInventoryScan);

    forgetRun();
    behave("212 0");
    LogLines log;
    // Being stopped is final for this instance: later triggers only log and leave no thread to
    // join.
    scans->triggerNewScan(scans->lockdownScanName);
    EXPECT_FALSE(scans->scanHeld());
    EXPECT_TRUE(log.has(L"No scan is started"));
    EXPECT_FALSE(scannerRan());

    // stop() before any scan: nothing to start later either.
    makeScans();
    scans->stop();
    scans->triggerNewScan(scans->firstScanName);
    EXPECT_FALSE(scans->scanHeld());
    EXPECT_FALSE(scannerRan());
}

TEST_F(SchedulerScansTest, DestructionStopsAndJoinsARunningScan)
{
    addSystemRow(kStart - 100);
    behave("hang");
    makeScans();
    scans->triggerNewScan(scans->scheduledScanName);
    ASSERT_TRUE(eventually([&] { return scannerPid() > 0; }));
    const pid_t pid = scannerPid();
    // No stop() comes first, so the destructor alone has to kill the hanging scanner and join its
    // thread.
    scans.reset();
    EXPECT_TRUE(::kill(pid, 0) != 0 && errno == ESRCH);
}

TEST_F(SchedulerScansTest, TheScanPathComesFromTheDiagnosticKeyWhenSet)
{
    addSystemRow(kStart - 100);
    makeScans();
    scans->inventory().setScanPath(L"/kept");
    // An empty value counts as not set, so the path given to the inventory before stays in force.
    ASSERT_TRUE(VL::Platform::Registry::writeValue(kDiagnosticKey, L"ScanPath",
                                                   VL::Platform::Registry::Value::string(L"")));
    scans->triggerNewScan(scans->scheduledScanName);
    ASSERT_TRUE(tickUntilCollected());
    auto args = recordedArgs();
    ASSERT_GE(args.size(), 2u);
    EXPECT_EQ("/kept", args.back());

    ASSERT_TRUE(VL::Platform::Registry::writeValue(kDiagnosticKey, L"ScanPath",
                                                   VL::Platform::Registry::Value::string(L"/srv/one;/srv/two")));
    forgetRun();
    scans->triggerNewScan(scans->scheduledScanName);
    ASSERT_TRUE(tickUntilCollected());
    args = recordedArgs();
    ASSERT_GE(args.size(), 2u);
    // The value reaches the scanner as one argument; the list is not split at the semicolon.
    EXPECT_EQ("--scanpath", args[args.size() - 2]);
    EXPECT_EQ("/srv/one;/srv/two", args.back());
}

TEST_F(SchedulerScansTest, AScanIsCollectedOnlyOnceItsTaskHasReturned)
{
    // The running flag is clear while the task still compacts the scan store: a reader of the
    // old scan keeps the compaction trying, and the tick must not wait for it.
    writeInventoryAsScanner(2);
    addSystemRow(kStart - 100, ClientLockdownMode::Enabled);
    SchedulerScans::Options options;
    options.task.compactionPause = std::chrono::milliseconds(400);
    scans = std::make_unique<SchedulerScans>(waiter, [this](bool on) { icons.push_back(on); }, options);
    // An open reader of the scan store holds up the compaction, which keeps the task alive after
    // the scan itself is finished.
    auto oldScan = std::make_unique<VL::Store::ScanStoreReader>(*scanStore, false);
    LogLines log;
    scans->triggerNewScan(scans->scheduledScanName);
    ASSERT_TRUE(log.waitFor(L"Trying to free disk space occupied by Scan DB."));
    EXPECT_FALSE(scans->inventory().isRunning());
    // The five seconds after runStart have long passed, so only the unfinished task can hold this
    // collection back.
    scans->collectFinishedScan(state);
    EXPECT_TRUE(scans->scanHeld()) << "the tick joined a task that was still compacting";
    EXPECT_FALSE(lockdownInRow());
    // Closing the reader lets the compaction finish and the task return; the same call then
    // collects the scan and turns lockdown on.
    oldScan.reset();
    ASSERT_TRUE(eventually([&] { return scans->scanEnded(); }));
    scans->collectFinishedScan(state);
    EXPECT_FALSE(scans->scanHeld());
    EXPECT_TRUE(lockdownInRow());
}
