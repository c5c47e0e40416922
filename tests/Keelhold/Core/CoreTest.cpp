// The Core controller over the process-wide record: component threads that end or throw are
// restarted, polling mode without a driver, the SYSTEM row's settings, and the command pipe's
// stop (from root only).
#include "Keelhold/Core/Core.h"

#include <gtest/gtest.h>

#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <deque>
#include <filesystem>
#include <future>
#include <mutex>

#include "Keelhold/CommandPipe/CommandPipeClient.h"
#include "Keelhold/Core/CorePipeCommands.h"
#include "Keelhold/Core/ServiceGlobals.h"
#include "Platform/Registry/Registry.h"
#include "VlAgentCommon/Registry/RegistrySettings.h"
#include "VlAgentCommon/Store/StoreReader.h"
#include "VlAgentCommon/Store/StoreWriter.h"
#include "support/Eventually.h"
#include "support/LogLines.h"
#include "ProcessAgentRoot.h"

namespace Reg = VL::Platform::Registry;
namespace Ent = VL::DBAdapter::Entities;
using VL::Enums::LogLevel;
using VL::Test::eventually;
using namespace std::chrono_literals;

namespace {

// What each new fake Scheduler does in initialize(), in order; then it runs until terminated.
enum class Turn { Return, Throw, Run };

// Shared by a test and the Core it runs. The mutex guards the turns, while the counters are atomic
// so that a test can poll them without the lock. Tests declare it before the Core, so it is
// destroyed after it.
struct SchedulerScript {
    std::mutex mutex;
    std::deque<Turn> turns;
    std::atomic<int> built{0};
    std::atomic<int> ended{0};
};

// Stands in for the real Scheduler. With Turn::Run, initialize() blocks its thread until
// terminate() is called from another one; with the other turns it leaves at once, which the Core
// sees as a component that ended or failed.
class FakeScheduler : public VL::ICoreComponent {
public:
    FakeScheduler(SchedulerScript& script, Turn turn) : _script(script), _turn(turn) {}
    void initialize() override
    {
        // Leaves before the counter below, so ended counts normal returns only and a throw shows
        // up just in built.
        if (_turn == Turn::Throw) throw std::runtime_error("scheduler job failed");
        if (_turn == Turn::Run) {
            while (!_stop) std::this_thread::sleep_for(5ms);
        }
        ++_script.ended;
    }
    void terminate() override { _stop = true; }

private:
    SchedulerScript& _script;
    Turn _turn;
    // Atomic because terminate() sets it while initialize() polls it. It is not reset, so a
    // terminate() that comes before initialize() still ends the loop.
    std::atomic<bool> _stop{false};
};

// The returned factory holds the script by reference and takes one turn from the front for each
// Scheduler it builds.
VL::Core::Core::SchedulerFactory factoryOf(SchedulerScript& script)
{
    return [&script](VL::Core::Core&) -> std::unique_ptr<VL::ICoreComponent> {
        std::lock_guard lock(script.mutex);
        // Once the turns are used up, or when a test gave none, the Scheduler keeps running, so no
        // further restarts happen by themselves.
        Turn turn = Turn::Run;
        if (!script.turns.empty()) {
            turn = script.turns.front();
            script.turns.pop_front();
        }
        // Counted after the turn is taken: a test that reads built as 3 knows that the third turn
        // is gone, though initialize() may not have started yet.
        ++script.built;
        return std::make_unique<FakeScheduler>(script, turn);
    };
}

// Short intervals, so that restarts and stops show up quickly. Where a test checks that nothing
// happens, it waits three ticks to give the Core time to act.
constexpr VL::Core::CoreTimings Fast{50ms, 50ms, 10ms, 20ms, 20ms};

// Opens a new reader for each call and releases it on return, so polling sees newly committed rows
// and no reader is left to hold up the closing of the store. The result is null when there is no
// SYSTEM row.
std::shared_ptr<Ent::SettingsEntity> systemRow()
{
    VL::Store::MainStoreReader reader;
    return reader.selectSettingsEntityByUUIDOrSID(L"S-1-5-18");
}

// The writer takes a unique_ptr, so the caller's row is copied first. A failed ASSERT leaves only
// this helper; the calling test goes on, marked as failed.
void writeRow(const Ent::SettingsEntity& row)
{
    VL::Store::MainStoreWriter writer;
    auto copy = std::make_unique<Ent::SettingsEntity>(row);
    ASSERT_GT(writer.addOrUpdateEntity(copy), 0);
    ASSERT_TRUE(writer.commit());
}

// A row with everything the tests need filled in. The machine UUID starts as "old-machine" so that
// a replacement can be noticed, and the name repeats the UUID so that a failure message tells
// which row it was.
Ent::SettingsEntity user(const std::wstring& uuid, const std::wstring& sid)
{
    Ent::SettingsEntity s;
    s.UserUUID = uuid;
    s.UserSID = sid;
    s.UserName = uuid;
    s.MachineUUID = L"old-machine";
    s.IsVLEnabled = false;  // every process of the machine is allowed
    s.PolicyTypeIfNoneMatch = VL::Enums::PolicyRuleType::AllowExecution;
    s.PolicyTypeIfNewContentAndOffline = VL::Enums::PolicyRuleType::AllowExecution;
    s.PolicyTypeIfAgentNoneOperational = VL::Enums::PolicyRuleType::AllowExecution;
    return s;
}

}  // namespace

// The program's one agent root, whose install folder the registry names; the record is built in it.
class CoreTest : public ::testing::Test {
protected:
    void SetUp() override { VL::Test::ProcessAgentRoot::instance().reset(); }

    // The SYSTEM row, written before the Core opens the store itself.
    void seedSystemRow(bool driverEnabled)
    {
        auto& globals = VL::Core::ServiceGlobals::instance();
        ASSERT_TRUE(globals.mainStore->initialize());
        auto row = user(L"system-uuid", L"S-1-5-18");
        row.IsDriverEnabled = driverEnabled;
        writeRow(row);
        // Closed again so that the Core's own start opens the store from the closed state.
        globals.mainStore->terminate();
    }

    // A null level removes the value. The result of the deletion is ignored, because there may be
    // nothing to delete.
    static void setRegistryLevel(const wchar_t* level)
    {
        const std::wstring key = std::wstring(L"HKEY_LOCAL_MACHINE\\") + kDiagnosticRegistryKey;
        if (level) {
            ASSERT_TRUE(Reg::writeValue(key, L"LogLevel", Reg::Value::string(level)));
        } else {
            Reg::deleteValue(key, L"LogLevel");
        }
    }

    static std::wstring stopText() { return VL::Core::loadStopText().value_or(L""); }

    // Read when the fixture is constructed, before SetUp() resets the root, so it relies on
    // reset() keeping the folder's path.
    const std::filesystem::path install = VL::Test::ProcessAgentRoot::instance().install();
};

TEST_F(CoreTest, RestartsEndedComponentsRunsThePollingModeAndStopsByThePipe)
{
    if (::geteuid() != 0) GTEST_SKIP() << "the process monitor reads every process: needs root";
    seedSystemRow(true);
    SchedulerScript script;
    // The first Scheduler returns and raises ended to 1, the second throws and leaves it there,
    // and the third runs. That gives built 3 and ended 1 until the running one is terminated,
    // which makes ended 2.
    script.turns = {Turn::Return, Turn::Throw, Turn::Run};
    VL::Core::Core core(L"Keelhold", Fast, factoryOf(script));
    // run() blocks until the Core stops, so it needs a thread of its own. The future is declared
    // after the Core, so its destructor waits for run() before the Core is destroyed.
    auto result = std::async(std::launch::async, [&] { return core.run(); });

    // An ended Scheduler and one that threw are both replaced.
    EXPECT_TRUE(eventually([&] { return script.built.load() >= 3; }));
    EXPECT_EQ(script.ended.load(), 1);
    // No driver here: polling mode, and the SYSTEM row says so.
    EXPECT_TRUE(eventually([&] { return core.hasProcessMonitorThread(); }));
    EXPECT_FALSE(core.driverMode());
    EXPECT_FALSE(core.hasDriverAdapterThread());
    // Seeded as true and changed by the Core on its own thread, so the row is polled until the new
    // value has been committed.
    EXPECT_TRUE(eventually([] {
        const auto row = systemRow();
        return row && !row->IsDriverEnabled;
    }));

    // Requests that are not the stop text change nothing.
    EXPECT_TRUE(eventually([] { return VL::CommandPipe::sendRequest(L"corvane:status") == 1; }));
    // A refused request answers 0. "corvane:status" above answers 1 because its prefix passes the
    // filter, yet it does not stop the Core.
    EXPECT_EQ(VL::CommandPipe::sendRequest(L"something else"), 0);
    std::this_thread::sleep_for(Fast.tick * 3);
    EXPECT_EQ(result.wait_for(0ms), std::future_status::timeout);
    EXPECT_EQ(script.built.load(), 3) << "a running Scheduler is left alone";

    // The stop text is found inside a longer request, so the word in front of it does no harm.
    EXPECT_EQ(VL::CommandPipe::sendRequest(L"please " + stopText()), 1);
    // Has to be an ASSERT: get() on a run() that has not finished would block without a time
    // limit.
    ASSERT_EQ(result.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(result.get(), 0);
    EXPECT_FALSE(core.isRunning());

    EXPECT_EQ(core.shutdown(), 0);
    EXPECT_EQ(script.ended.load(), 2) << "the running Scheduler was terminated";
    EXPECT_FALSE(core.hasProcessMonitorThread());
    EXPECT_TRUE(VL::Core::ServiceGlobals::instance().processMonitor->isStopped());
}

TEST_F(CoreTest, TheStopTextFromAClientWithoutRightsIsRefused)
{
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a client as nobody";
    // Read as root before the fork, so the child inherits the right text in memory. A refusal then
    // depends on who sends it, not on what is sent.
    const std::wstring text = stopText();
    ASSERT_FALSE(text.empty());
    // The client is forked before any thread exists and waits for a go from the pipe.
    int go[2];
    ASSERT_EQ(::pipe(go), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(go[1]);
        // Groups go first and the user last, because after setuid() the process no longer has the
        // right to change its groups. Exit code 100 marks a failure here.
        if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(100);
        char byte;
        // Blocks until the parent writes its byte. If the parent goes away instead, read() returns
        // 0, as the child has closed its own write end, and the child leaves with 101.
        if (::read(go[0], &byte, 1) != 1) ::_exit(101);
        ::_exit(VL::CommandPipe::sendRequest(text));
    }
    ::close(go[0]);

    seedSystemRow(false);
    SchedulerScript script;
    VL::Core::Core core(L"Keelhold", Fast, factoryOf(script));
    auto result = std::async(std::launch::async, [&] { return core.run(); });
    EXPECT_TRUE(eventually([] { return VL::CommandPipe::sendRequest(L"corvane:up") == 1; }));
    // Sent only after the pipe has answered a request from root, so the child cannot fail merely
    // because no server is listening yet.
    ASSERT_EQ(::write(go[1], "g", 1), 1);
    ::close(go[1]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_NE(WEXITSTATUS(status), 1) << "the stop text was taken from nobody";
    // Codes 100 and 101 come from the child's own preparation. A negative result of sendRequest()
    // would also be caught, since an exit status keeps eight bits and -1 arrives as 255.
    EXPECT_LT(WEXITSTATUS(status), 100);
    std::this_thread::sleep_for(Fast.tick * 3);
    EXPECT_EQ(result.wait_for(0ms), std::future_status::timeout);

    // The same text from root is accepted and ends run(), which shows that the child's request was
    // refused for its sender.
    EXPECT_EQ(VL::CommandPipe::sendRequest(text), 1);
    ASSERT_EQ(result.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(result.get(), 0);
    EXPECT_EQ(core.shutdown(), 0);
}

TEST_F(CoreTest, AMonitorStoreThatCannotOpenEndsTheStartAndClosesTheOthers)
{
    // A folder where the database file should be.
    std::filesystem::create_directories(install / "vl_data" / "VlAgentMonitor.db" / "blocked");
    SchedulerScript script;
    VL::Core::Core core(L"Keelhold", Fast, factoryOf(script));
    // Called directly on the test's thread, because a failed start returns by itself without a
    // stop request.
    EXPECT_EQ(core.run(), VL::Core::Core::MonitorStoreFailed);
    EXPECT_TRUE(core.isRunFinished());
    // The start gives up before the factory is called, so no component has to be taken down again.
    EXPECT_EQ(script.built.load(), 0);
    // Both others were closed again: they open afresh.
    auto& globals = VL::Core::ServiceGlobals::instance();
    EXPECT_TRUE(globals.mainStore->initialize());
    EXPECT_TRUE(globals.scanStore->initialize());
    globals.scanStore->terminate();
    globals.mainStore->terminate();
}

TEST_F(CoreTest, TheLogSettingsComeFromTheRegistryAndTheSystemRow)
{
    // The registry's level wins over the row's, and DEBUG applies when neither names one. Size and
    // days come from the row only if it names a level: with ERROR in the registry and an Undefined
    // row, 7 MB and 3 days are ignored and 5 and 14 stay. With WARN over a row at ERROR, the row's
    // 0 and 1 are still used.
    struct Case {
        const wchar_t* registry;  // nullptr: no value
        LogLevel row;             // Undefined: the row names no level
        int rowSize;
        int rowDays;
        LogLevel level;
        int size;
        int days;
    };
    // The Logger starts each case at 5 MB and 14 days.
    const Case cases[] = {
        {nullptr, LogLevel::WARN, 7, 3, LogLevel::WARN, 7, 3},
        {L"INFO", LogLevel::WARN, 7, 3, LogLevel::INFO, 7, 3},
        {L"ERROR", LogLevel::Undefined, 7, 3, LogLevel::ERROR, 5, 14},
        {nullptr, LogLevel::Undefined, 7, 3, LogLevel::DEBUG, 5, 14},
        {L"WARN", LogLevel::ERROR, 0, 1, LogLevel::WARN, 0, 1},
        // Sizes above 4095 MB and keep days below 1 keep what the Logger had.
        {nullptr, LogLevel::INFO, 4096, 0, LogLevel::INFO, 5, 14},
        {nullptr, LogLevel::INFO, -1, -5, LogLevel::INFO, 5, 14},
    };
    auto& globals = VL::Core::ServiceGlobals::instance();
    ASSERT_TRUE(globals.mainStore->initialize());
    // This Core is never run; the test calls configureLogger() itself, so it has to open the main
    // store beforehand.
    VL::Core::Core core(L"Keelhold", Fast);
    ::Logger& logger = ::Logger::instance();
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "registry " << (c.registry ? "set" : "none") << ", row level "
                                        << static_cast<int>(c.row) << ", size " << c.rowSize);
        // Days come first and the size second, so this is 14 days and 5 MB. Without it, a case
        // that keeps the old values would see those of the case before.
        logger.settings(14, 5, L"INFO");
        setRegistryLevel(c.registry);
        auto row = user(L"system-uuid", L"S-1-5-18");
        row.LogLevel = c.row;
        row.LogMaxSizeMegabytes = c.rowSize;
        row.LogMinAgeDays = c.rowDays;
        // Takes over the ID of the stored row so that the write updates it instead of adding a
        // second SYSTEM row. The first case finds none and adds it.
        if (auto old = systemRow()) row.SettingsID = old->SettingsID;
        writeRow(row);
        VL::Store::MainStoreReader reader;
        core.configureLogger(reader);
        EXPECT_EQ(logger.level(), static_cast<int>(c.level));
        EXPECT_EQ(logger.maxSizeMegabytes(), c.size);
        EXPECT_EQ(logger.keepDays(), c.days);
    }
    setRegistryLevel(nullptr);
    globals.mainStore->terminate();
}

TEST_F(CoreTest, TheSystemRowCarriesTheDriverModeAndEveryRowTheNewMachineUuid)
{
    auto& globals = VL::Core::ServiceGlobals::instance();
    ASSERT_TRUE(globals.mainStore->initialize());
    VL::Core::Core core(L"Keelhold", Fast);

    // Without a SYSTEM row: driver mode, nothing stored, no new machine UUID.
    core.readDriverModeSetting();
    EXPECT_TRUE(core.driverMode());
    EXPECT_FALSE(core.storeDriverModeSetting(true));
    EXPECT_EQ(core.setNewMachineUUID(), L"");

    auto system = user(L"system-uuid", L"S-1-5-18");
    // The mode is read from this field but stored in IsDriverEnabled, so storeDriverModeSetting()
    // below does not change what was asked for here.
    system.DisablePreemptiveKernelModeAccessPrevention = static_cast<std::int32_t>(VL::Enums::Bool3::True);
    writeRow(system);
    writeRow(user(L"alice-uuid", L"S-1-5-21-1"));
    core.readDriverModeSetting();
    EXPECT_FALSE(core.driverMode());
    EXPECT_TRUE(core.storeDriverModeSetting(true));
    EXPECT_TRUE(systemRow()->IsDriverEnabled);
    EXPECT_TRUE(core.storeDriverModeSetting(true)) << "an equal value is no failure";
    EXPECT_TRUE(core.storeDriverModeSetting(false));
    EXPECT_FALSE(systemRow()->IsDriverEnabled);

    const std::wstring uuid = core.setNewMachineUUID();
    // The text form of a UUID: 32 hexadecimal digits and four hyphens.
    ASSERT_EQ(uuid.size(), 36u);
    {
        // Released before the store closes, which would otherwise wait for it.
        VL::Store::MainStoreReader reader;
        const auto rows = reader.select<Ent::SettingsEntity>();
        // Checked before the loop, which would pass without comparing anything if no rows came
        // back.
        ASSERT_EQ(rows.size(), 2u);
        for (const auto& row : rows) EXPECT_EQ(row->MachineUUID, uuid) << row->UserName;
    }
    globals.mainStore->terminate();
}

TEST_F(CoreTest, ASwitchToADriverThatCannotStartFallsBackOnceAndIsNotTriedAgain)
{
    if (::geteuid() != 0) GTEST_SKIP() << "the process monitor reads every process: needs root";
    // Clears only IsDriverEnabled, the stored mode. The field that disables the driver stays
    // untouched, so a switch request still tries the driver.
    seedSystemRow(false);
    SchedulerScript script;
    VL::Core::Core core(L"Keelhold", Fast, factoryOf(script));
    auto result = std::async(std::launch::async, [&] { return core.run(); });
    ASSERT_TRUE(eventually([&] { return core.hasProcessMonitorThread(); }));
    ASSERT_FALSE(core.driverMode());

    // The SYSTEM row asks for the driver (not disabled), which is not there: its session does
    // not open, so polling never stops, not even for a moment.
    VL::Test::LogLines log;
    core.setSwitchRequest();
    // The Core clears the request once it has dealt with it, so the checks below see the outcome
    // and not a state in between.
    ASSERT_TRUE(eventually([&] { return !core.switchRequested(); }));
    EXPECT_FALSE(core.driverUsable());
    EXPECT_FALSE(core.driverMode());
    EXPECT_TRUE(eventually([&] { return core.hasProcessMonitorThread(); }));
    EXPECT_FALSE(VL::Core::ServiceGlobals::instance().processMonitor->isStopped());
    EXPECT_TRUE(log.matching(L"Keelhold ProcessMonitor has been stopped by update.").empty());
    EXPECT_TRUE(log.matching(L"ProcessMonitor stopped.").empty());

    // Later requests keep polling without stopping the monitor again.
    core.setSwitchRequest();
    ASSERT_TRUE(eventually([&] { return !core.switchRequested(); }));
    EXPECT_FALSE(core.driverMode());
    EXPECT_TRUE(core.hasProcessMonitorThread());
    std::this_thread::sleep_for(Fast.tick * 3);
    EXPECT_TRUE(core.hasProcessMonitorThread());
    EXPECT_TRUE(VL::Core::ServiceGlobals::instance().processMonitor->isActive());

    // No stop text is sent here, so shutdown() has to come before get(): it is what makes run()
    // return.
    EXPECT_EQ(core.shutdown(), 0);
    EXPECT_EQ(result.get(), 0);
}
