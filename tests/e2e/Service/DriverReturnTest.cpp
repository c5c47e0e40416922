// The driver going away and coming back, with the service program run from the console and the
// stand-in driver service of the private root under its supervisor: a killed driver is
// restarted by its failure actions and the Core switches back to it by itself; a stop by
// command is not undone until an administrator turns the driver on again.
#include "e2e/Service/KeelholdWorld.h"

#include <cerrno>

#include "Keelhold/CommandPipe/CommandPipeClient.h"
#include "Keelhold/Core/CorePipeCommands.h"
#include "VlAgentCommon/Logger/Logger.h"
#include "VlAgentCommon/Store/StoreLock.h"
#include "VlAgentCommon/Store/Stores.h"
#include "e2e/RoadWorld.h"

using namespace VL::Test::Service;
namespace Road = VL::Test::Road;
namespace Ent = VL::DBAdapter::Entities;

namespace {

const std::string SwitchedAway = "Driver adapter is terminated unexpectedly. switch to non driver mode.";
const std::string ServesAgain = "The VlDriver serves again. switch back to driver mode.";
const std::string SwitchedBack = "Keelhold ProcessMonitor has been stopped by update.";
const std::string InitFailed = "The Driver Adapter could not be initialized.";

// The store of this install folder, through a record of the test's own: the process-wide one
// may be bound to another root.
class OwnMainStore {
public:
    explicit OwnMainStore(const std::filesystem::path& install)
        : _store(&::Logger::instance(), &_lock, (install / "vl_data" / "VlAgentMain.db").wstring())
    {
        std::filesystem::create_directories(install / "vl_data");
        opened = _store.initialize();
    }
    ~OwnMainStore()
    {
        if (opened) _store.terminate();
    }
    VL::Store::MainStore& store() { return _store; }
    bool opened = false;

private:
    VL::Store::StoreLock _lock;
    VL::Store::MainStore _store;
};

// The SYSTEM row wants the driver (its IsDriverEnabled not yet stored) and denies `hash`.
void writeDriverPolicy(const std::filesystem::path& install, const std::wstring& hash)
{
    OwnMainStore own(install);
    ASSERT_TRUE(own.opened);
    VL::Store::MainStoreWriter w(own.store());
    auto row = Road::systemUser(false);
    row.IsDriverEnabled = false;
    Road::addUserPolicy(w, row,
                        {{L"deny-rule", Road::En::PolicyRuleType::DenyExecution, Road::En::ExtendedTrust::Undefined, hash}});
    ASSERT_TRUE(w.commit());
}

// The SYSTEM row's IsDriverEnabled; nullopt without a row.
std::optional<bool> storedDriverMode(const std::filesystem::path& install)
{
    OwnMainStore own(install);
    if (!own.opened) return std::nullopt;
    VL::Store::MainStoreReader reader(own.store(), false);
    const auto row = reader.selectSettingsEntityByUUIDOrSID(L"S-1-5-18");
    if (!row) return std::nullopt;
    return row->IsDriverEnabled;
}

// How the denied program's start ends: EPERM from the driver, or the run that polling ends.
bool refusedByTheDriver(const std::filesystem::path& denied)
{
    Road::Program start({denied.string(), "60"});
    return start.execError() == EPERM;
}

int count(const std::string& text, const std::string& what, std::size_t from = 0)
{
    int n = 0;
    for (auto at = text.find(what, from); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

std::uint32_t driverStartType()
{
    std::uint32_t error = 0;
    const auto manager = Svc::Manager::open(error, Svc::Access::Query);
    const auto service = manager ? manager->openService(L"VlDriver", error) : std::nullopt;
    Svc::ServiceConfig config;
    if (!service || service->queryConfig(config) != 0) return 0xffffffff;
    return static_cast<std::uint32_t>(config.startType);
}

}  // namespace

class DriverReturn : public KeelholdWorld {
protected:
    void SetUp() override
    {
        KeelholdWorld::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        denied = world->watched / "denied";
        writeDriverPolicy(install, Road::uniqueProgram("/bin/sleep", denied, "denied"));
    }

    // Runs the vlsc tool as an administrator would; its exit code.
    int vlsc(const std::vector<std::string>& args)
    {
        ProgramRun run(VL_VLSC_PROGRAM, args, services->path() / "vlsc.out");
        return run.wait(30s).value_or(-1000);
    }

    std::filesystem::path denied;
};

TEST_F(DriverReturn, AKilledDriverIsRestartedAndTheCoreSwitchesBackToIt)
{
    // A restart delay of its own, so that the time in polling can be seen.
    {
        std::uint32_t error = 0;
        const auto manager = Svc::Manager::open(error);
        const auto driver = manager ? manager->openService(L"VlDriver", error) : std::nullopt;
        ASSERT_TRUE(driver);
        Svc::FailureActions actions;
        actions.actions.assign(3, Svc::FailureAction{Svc::FailureAction::Type::Restart, 3000});
        ASSERT_EQ(driver->setFailureActions(actions), 0u);
    }
    const auto out = services->path() / "console.out";
    ProgramRun run(program, {"--mode", "CMD"}, out);
    ASSERT_TRUE(eventually([&] { return log().find("DriverAdapter starts to handle driver events.") != std::string::npos; },
                           30s))
        << readFile(out);
    EXPECT_TRUE(eventually([&] { return refusedByTheDriver(denied); }, 30s));
    EXPECT_TRUE(eventually([&] { return storedDriverMode(install) == true; }, 30s)) << "driver mode was not stored";

    // The driver dies: the adapter's thread ends and the Core polls, with the SYSTEM row saying so.
    const auto first = Svc::Files::readStatus(L"VlDriver");
    ASSERT_TRUE(first && first->status.processId > 0);
    ASSERT_EQ(::kill(first->status.processId, SIGKILL), 0);
    const auto killed = std::chrono::steady_clock::now();
    EXPECT_TRUE(eventually([&] { return log().find(SwitchedAway) != std::string::npos; }, 30s));
    EXPECT_TRUE(eventually([&] { return storedDriverMode(install) == false; }, 30s)) << "polling was not stored";

    // Its supervisor starts it again after the failure action's delay, and the Core returns.
    ASSERT_TRUE(eventually([&] {
        const auto s = VL::Test::ServiceRoot::status(L"VlDriver");
        return s.currentState == Svc::State::Running && s.processId > 0 && s.processId != first->status.processId;
    }, 30s)) << "the killed driver was not restarted";
    EXPECT_GE(std::chrono::steady_clock::now() - killed, 3s) << "the restart did not wait for its delay";
    EXPECT_TRUE(eventually([&] { return log().find(SwitchedBack) != std::string::npos; }, 30s)) << log();
    EXPECT_TRUE(eventually([&] { return refusedByTheDriver(denied); }, 30s)) << "the driver does not judge again";
    EXPECT_TRUE(eventually([&] { return storedDriverMode(install) == true; }, 30s));
    run.write("exit\n");
    EXPECT_EQ(run.wait(60s), 0);

    const std::string text = log();
    EXPECT_EQ(count(text, ServesAgain), 1) << "one line for the return, none per look";
    // The switch came once the driver served: no initialisation was tried against a driver
    // that was not there, which would have ended driver mode for good.
    EXPECT_EQ(count(text, InitFailed), 0) << text;
}

TEST_F(DriverReturn, AStopByCommandKeepsPollingUntilTheDriverIsTurnedOnAgain)
{
    const auto out = services->path() / "console.out";
    {
        ProgramRun run(program, {"--mode", "CMD"}, out);
        ASSERT_TRUE(eventually([&] { return log().find("DriverAdapter starts to handle driver events.") != std::string::npos; },
                               30s))
            << readFile(out);
        const std::wstring stopText = VL::Core::loadStopText().value_or(L"");
        ASSERT_FALSE(stopText.empty());
        ASSERT_TRUE(eventually([&] { return VL::CommandPipe::sendRequest(L"corvane:ping") == 1; }, 30s));
        EXPECT_EQ(VL::CommandPipe::sendRequest(stopText), 1);
        EXPECT_TRUE(eventually([&] { return log().find("Keelhold has been stopped by external command.") != std::string::npos; },
                               30s));
        // The stop is a stop: the driver's failure actions do not bring it back.
        ASSERT_TRUE(eventually([] { return !Svc::Files::supervisorAlive(L"VlDriver"); }, 30s));
        EXPECT_EQ(VL::Test::ServiceRoot::status(L"VlDriver").currentState, Svc::State::Stopped);
        EXPECT_EQ(VL::Test::ServiceRoot::status(L"VlDriver").win32ExitCode, 0u);
        EXPECT_EQ(driverStartType(), static_cast<std::uint32_t>(Svc::StartType::Demand));
        run.write("exit\n");
        EXPECT_EQ(run.wait(60s), 0);
    }

    // The agent starts again: polling. An administrator starts the driver alone, its start
    // type still saying demand: the agent stays in polling, the driver holding nothing for it.
    const std::size_t mark = log().size();
    ProgramRun run(program, {"--mode", "CMD"}, out);
    ASSERT_TRUE(eventually([&] { return log().find("ProcessMonitor start.", mark) != std::string::npos; }, 30s))
        << readFile(out);
    ASSERT_EQ(vlsc({"start", "VlDriver"}), 0) << readFile(services->path() / "vlsc.out");
    ASSERT_EQ(VL::Test::ServiceRoot::status(L"VlDriver").currentState, Svc::State::Running);
    std::this_thread::sleep_for(3s);  // three looks of the controller
    EXPECT_EQ(log().find(ServesAgain, mark), std::string::npos);
    {
        Road::Program start({denied.string(), "60"});
        EXPECT_EQ(start.execError(), 0) << "the driver held a start without a session";
        EXPECT_EQ(start.waitEnd(30s), 128 + SIGKILL) << "polling did not end the denied program";
    }

    // Turned on again as the README tells: the start type back to system start.
    ASSERT_EQ(vlsc({"config", "VlDriver", "--start", "system"}), 0) << readFile(services->path() / "vlsc.out");
    EXPECT_TRUE(eventually([&] { return log().find(SwitchedBack, mark) != std::string::npos; }, 30s)) << log();
    EXPECT_TRUE(eventually([&] { return refusedByTheDriver(denied); }, 30s));
    run.write("exit\n");
    EXPECT_EQ(run.wait(60s), 0);
}
