/*
 * Runs InventoryManager against a real child process, the fixture's shell script, and checks what
 * each ending leaves behind. A test sets the script's behaviour, calls taskAction, then reads the
 * log lines, the system row's LastInventoryScan, the visible inventory rows and the arguments the
 * script recorded. Clock and Logger are shared by the whole process, so SetUp sets both before
 * each test. Where a scan has to be interrupted, taskAction runs on a second thread while the test
 * thread waits for the script's pid.
 */
#include "Keelhold/Inventory/InventoryManager.h"

#include <signal.h>

#include <thread>

#include "Keelhold/Inventory/ScannerFixture.h"
#include "Platform/Clock/Clock.h"
#include "support/Eventually.h"
#include "support/LogLines.h"

using VL::Inventory::InventoryManager;
namespace E = VL::DBAdapter::Entities;
using VL::Test::eventually;
using VL::Test::LogLines;

namespace {

// The fixed clock's time in seconds; a successful scan must write exactly this value as its stamp.
constexpr std::int64_t kNow = 1765000000;

// Shortens the pause between compaction tries to 10 ms, which matters where a live reader makes
// all five tries fail.
InventoryManager::Timings fastCompaction()
{
    InventoryManager::Timings timings;
    timings.compactionPause = std::chrono::milliseconds(10);
    return timings;
}

class InventoryManagerTest : public VL::Test::ScannerFixture {
protected:
    void SetUp() override
    {
        ScannerFixture::SetUp();
        VL::Platform::Clock::setCurrent(VL::Platform::FixedClock::atSeconds(kNow));
        // These values come back in the expected command line as --logage 14, --logsize 5 and
        // --loglevel DEBUG.
        Logger::instance().settings(14, 5, L"DEBUG");
    }
    void TearDown() override { VL::Platform::Clock::setCurrent(nullptr); }

    // Signal 0 delivers nothing and only asks whether the pid exists. An ended child that nobody
    // has waited for still exists, so true also shows that the scanner was reaped.
    static bool processGone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }
};

}  // namespace

TEST_F(InventoryManagerTest, TheExitCodeDecidesStampSuccessAndCompaction)
{
    struct Case {
        const char* behaviour;
        bool success;
        const wchar_t* line;   // the line the end of the scan logs
    };
    // Of these endings only exit status 212 counts as success. The "signal" script kills itself
    // with SIGKILL, whose number 9 is the error code in the log line.
    const Case cases[] = {
        {"212 0", true, L"Finished maintaining Scan DB."},
        {"213 0", false, L"Siftwell.exe is INTERRUPTED. No success"},
        {"1 0", false, L"Siftwell.exe is failed at startup."},
        {"0 0", false, L"Siftwell.exe is failed at startup."},
        {"signal 0", false, L"Scan finished failed. Error Code = 9."},
    };
    addSystemRow(100);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.behaviour);
        // Puts the stamp back to 100, since the successful case leaves kNow there and would hide a
        // wrong write or a missing one in a later case.
        changeSystemRow([](E::SettingsEntity& row) { row.LastInventoryScan = 100; });
        behave(c.behaviour);
        InventoryManager task(fastCompaction());
        LogLines log;
        task.taskAction();
        EXPECT_EQ(c.success, task.succeeded());
        EXPECT_FALSE(task.isRunning());
        EXPECT_TRUE(log.has(c.line, c.success ? L"INFO" : L"WARN"));
        EXPECT_EQ(c.success ? kNow : 100, systemRow()->LastInventoryScan);
        EXPECT_EQ(c.success, log.has(L"Trying to free disk space occupied by Scan DB."));
    }
    // The table's exit codes arrive as the scanner's own numbers.
    behave("213 0");
    // Exit status 213 must show up in the log as 2005, so the process status is translated before
    // it is reported.
    LogLines log;
    InventoryManager().taskAction();
    EXPECT_TRUE(log.has(L"Siftwell.exe is terminated. Exit code = 2005."));
}

TEST_F(InventoryManagerTest, ASuccessfulScanMakesTheScannersRowsVisible)
{
    addSystemRow();
    // Alone: the store is compacted and reopened, whatever the size of its log.
    writeInventoryAsScanner(30);
    // The rows were committed through a separate ScanStore on the same file; the fixture's store
    // still shows its old version until the task reopens it.
    EXPECT_EQ(0, visibleInventoryRows());
    {
        InventoryManager task(fastCompaction());
        LogLines log;
        task.taskAction();
        EXPECT_TRUE(log.has(L"Finished maintaining Scan DB. Result = 1."));
        EXPECT_EQ(1u, log.count(L"Requested size limit = 0."));
        EXPECT_EQ(30, visibleInventoryRows());
    }
    // With a reader of the old rows alive all five tries fail; the new version comes all the same.
    writeInventoryAsScanner(20, 30);
    // This reader is opened before the scan and holds on to the version with 30 rows. The new rows
    // are numbered 30 to 49, so they overlap none of the first 30 and the total becomes 50.
    VL::Store::ScanStoreReader old(*scanStore, false);
    InventoryManager task(fastCompaction());
    LogLines log;
    task.taskAction();
    EXPECT_TRUE(log.has(L"Finished maintaining Scan DB. Result = 0."));
    // Each try logs the WAL size once, so five lines mean five tries. Result = 0 reports the
    // failed compaction, yet a new reader must see all 50 rows while the old one stays at 30.
    EXPECT_EQ(5u, log.count(L"WAL file size ="));
    EXPECT_EQ(30, old.countAll<E::InventoryEntity>());
    EXPECT_EQ(50, visibleInventoryRows());
}

TEST_F(InventoryManagerTest, TheCommandLineCarriesTheLogSettingsAndTheScanPath)
{
    const std::string program = (install / "vl_bin" / "Siftwell.exe").string();
    InventoryManager task(fastCompaction());
    // The comparison is exact: the two spaces after DEBUG and the one at the end belong to the
    // expected text, and an empty scan path adds no --scanpath.
    EXPECT_EQ(L"\"" + VL::Platform::Text::fromUtf8(program) + L"\" --loglevel DEBUG  --logage 14 --logsize 5 ",
              task.commandLine());

    // An install folder in Windows form goes through the drive map (C: is "/").
    std::wstring windowsForm = L"C:" + install.wstring();
    for (auto& c : windowsForm)
        if (c == L'/') c = L'\\';
    ASSERT_TRUE(VL::Platform::Registry::writeValue(kAgentKey, L"Application Path",
                                                   VL::Platform::Registry::Value::string(windowsForm + L"\\")));
    // Searching backwards from position 0 can match only at the start, so this checks the prefix
    // alone. The program path must come out the same as for the Unix form.
    EXPECT_EQ(0u, task.commandLine().rfind(L"\"" + VL::Platform::Text::fromUtf8(program) + L"\" ", 0));
    // Restores the Unix form for the scans that follow.
    ASSERT_TRUE(VL::Platform::Registry::writeValue(kAgentKey, L"Application Path",
                                                   VL::Platform::Registry::Value::string(install.wstring())));

    struct Case {
        std::wstring scanPath;
        std::vector<std::string> args;
    };
    const std::vector<std::string> logArgs = {"--loglevel", "DEBUG", "--logage", "14", "--logsize", "5"};
    auto with = [&](std::vector<std::string> tail) {
        std::vector<std::string> all = logArgs;
        all.insert(all.end(), tail.begin(), tail.end());
        return all;
    };
    const std::vector<Case> cases = {
        {L"", logArgs},
        {L"/srv/a;/srv/b c", with({"--scanpath", "/srv/a;/srv/b c"})},
        // A folder that ends in a backslash keeps it and does not take the quote with it.
        {L"C:\\temp\\", with({"--scanpath", "C:\\temp\\"})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(VL::Platform::Text::toUtf8(c.scanPath));
        // Removes the previous case's argv file, so the arguments compared below can only come
        // from this run.
        forgetRun();
        task.setScanPath(c.scanPath);
        task.taskAction();
        EXPECT_EQ(c.args, recordedArgs());
    }

    // A quote in the path would let it add options of its own: no scan at all.
    forgetRun();
    task.setScanPath(L"/srv\" --messagepath \"x");
    LogLines log;
    task.taskAction();
    EXPECT_FALSE(scannerRan());
    EXPECT_FALSE(task.succeeded());
    EXPECT_FALSE(task.isRunning());
    EXPECT_TRUE(log.has(L"The scan path holds a double quote", L"ERROR"));

    // The Logger's level names pass as they are; a Logger without a level passes INFO.
    task.setScanPath(L"");
    Logger::instance().settings(14, 5, L"WARN");
    EXPECT_NE(std::wstring::npos, task.commandLine().find(L" --loglevel WARN "));
    Logger::instance().resetForTests();
    // Confirms that the reset really left no level, the state in which INFO is to be passed.
    ASSERT_EQ(-1, Logger::instance().level());
    forgetRun();
    task.taskAction();
    // Guards the index below: entry 0 is --loglevel and entry 1 its value.
    ASSERT_GE(recordedArgs().size(), 2u);
    EXPECT_EQ("INFO", recordedArgs()[1]);
}

TEST_F(InventoryManagerTest, ClearingTheRunningFlagKillsTheScannerAndRecordsNothing)
{
    addSystemRow(100);
    behave("hang");
    InventoryManager task(fastCompaction());
    LogLines log;
    std::thread scan([&] { task.taskAction(); });
    // The scan runs on the other thread, so the pid file is the sign that the script has really
    // started; until then scannerPid returns 0.
    ASSERT_TRUE(eventually([&] { return scannerPid() > 0; }));
    const pid_t pid = scannerPid();
    ASSERT_TRUE(task.isRunning());

    // A second task while one runs starts nothing and leaves the running one alone.
    forgetRun();
    // Called on the test thread, so it has to return at once. The pid was saved above because
    // forgetRun deleted its file, and a new argv file would betray a second scanner.
    task.taskAction();
    EXPECT_TRUE(log.has(L"An instance of Siftwell.exe is running. This task is abort.", L"INFO"));
    EXPECT_TRUE(task.isRunning());
    EXPECT_FALSE(processGone(pid));
    EXPECT_FALSE(scannerRan());

    const auto cleared = std::chrono::steady_clock::now();
    task.clearRunning();
    // taskAction returns only after it has dealt with the child, so the checks below need the join
    // first. The hanging script would sleep for 60 seconds, so ending within 2.5 seconds shows
    // that it was killed.
    scan.join();
    // One supervision step, with room for a loaded machine.
    EXPECT_LT(std::chrono::steady_clock::now() - cleared, std::chrono::milliseconds(2500));
    EXPECT_TRUE(processGone(pid));
    EXPECT_FALSE(task.succeeded());
    EXPECT_EQ(100, systemRow()->LastInventoryScan);
    EXPECT_FALSE(log.has(L"Trying to free disk space"));
    EXPECT_FALSE(log.has(L"Siftwell.exe is terminated."));
}

TEST_F(InventoryManagerTest, AStoppedTaskStartsNothingAndAStopEndsARunningScan)
{
    addSystemRow(100);
    {
        InventoryManager task(fastCompaction());
        // A stop that comes before taskAction must hold: no scanner is started and the running
        // flag ends up clear.
        task.stop();
        task.taskAction();
        EXPECT_FALSE(scannerRan());
        EXPECT_FALSE(task.isRunning());
    }
    behave("hang");
    InventoryManager task(fastCompaction());
    std::thread scan([&] { task.taskAction(); });
    ASSERT_TRUE(eventually([&] { return scannerPid() > 0; }));
    const pid_t pid = scannerPid();
    // Here the stop arrives in mid-scan; it must kill the scanner and leave the stamp at 100.
    task.stop();
    scan.join();
    EXPECT_TRUE(processGone(pid));
    EXPECT_EQ(100, systemRow()->LastInventoryScan);
}

TEST_F(InventoryManagerTest, AScannerThatCannotStartIsLoggedWithItsErrorCode)
{
    addSystemRow(100);
    // With the program gone the start itself fails, and the log must carry code 2, file not found.
    std::filesystem::remove(install / "vl_bin" / "Siftwell.exe");
    InventoryManager task(fastCompaction());
    LogLines log;
    task.taskAction();
    EXPECT_TRUE(log.has(L"Siftwell was NOT started. ErrorCode=2.", L"ERROR"));
    EXPECT_FALSE(task.succeeded());
    EXPECT_FALSE(task.isRunning());
    EXPECT_EQ(100, systemRow()->LastInventoryScan);
}

TEST_F(InventoryManagerTest, TheStampNeedsASystemRowAndTouchesNoOtherRow)
{
    E::SettingsEntity user;
    user.UserUUID = L"user-uuid";
    user.UserSID = L"S-1-22-1-1000";
    user.LastInventoryScan = 7;
    writeRow(user);
    InventoryManager task(fastCompaction());
    // With only a user row present the update still returns true, and it must not create a system
    // row.
    EXPECT_TRUE(task.updateLastScanStamp(kNow));
    EXPECT_FALSE(systemRow());
    addSystemRow(5);
    EXPECT_TRUE(task.updateLastScanStamp(kNow));
    EXPECT_EQ(kNow, systemRow()->LastInventoryScan);
    VL::Store::MainStoreReader reader(*mainStore, false);
    // The user row keeps its 7 although the system row went from 5 to kNow, so the update is
    // limited to the system's row.
    EXPECT_EQ(7, reader.selectSettingsEntityByUUIDOrSID(L"user-uuid")->LastInventoryScan);
}
