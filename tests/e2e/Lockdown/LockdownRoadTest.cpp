// Lockdown as the service reaches it: the Scheduler with its scan steps starts the real scanner
// on the watched demo folder for a machine that never scanned, the finished scan turns the
// requested lockdown on, and the execution road (stand-in driver, adapter, evaluation) then
// lets a program scanned before run and blocks one copied there afterwards. The inventory goes
// to the local management server on the way.
#include <atomic>
#include <memory>
#include <thread>

#include "Keelhold/Scheduler/Scheduler.h"
#include "Keelhold/Scheduler/SchedulerCore.h"
#include "Keelhold/Scheduler/SchedulerScans.h"
#include "Keelhold/Scheduler/TickWaiter.h"
#include "e2e/ExecutionControl/DriverRoad.h"
#include "vlserver/ManagementServer.h"

using namespace VL::Test::Road;

namespace {

// The Core's side: driver mode, nothing else asked of it here.
class QuietCore final : public VL::Scheduler::SchedulerCore {
public:
    bool driverMode() const override { return true; }
    void clearSwitchRequest() override {}
    void setSwitchRequest() override {}
    void configureLogger(const VL::Store::MainStoreReader&) override {}
};

std::string utf8(const std::wstring& text)
{
    return VL::Platform::Text::toUtf8(text);
}

class LockdownRoad : public DriverRoad {
protected:
    void SetUp() override
    {
        DriverRoad::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        // The real scanner in the install folder, where the service starts it from.
        const auto install = root->path() / "agent";
        std::filesystem::create_directories(install / "vl_bin");
        std::filesystem::copy_file(VL_SIFTWELL_PROGRAM, install / "vl_bin" / "Siftwell.exe",
                                   std::filesystem::copy_options::overwrite_existing);
        // The driver's watch covers the folder's own entries: the demo folder is the watched one.
        demo = watched;
        ASSERT_TRUE(Reg::writeValue(std::wstring(L"HKEY_LOCAL_MACHINE\\") + kDiagnosticRegistryKey, L"ScanPath",
                                    Reg::Value::string(demo.wstring())));
    }
    void TearDown() override { stopScheduler(); }

    // The SYSTEM user as a connected client of the test server that asks for lockdown and
    // never scanned.
    void writeConnectedSystemUser()
    {
        writePolicy(false, {});
        auto& globals = VL::Core::ServiceGlobals::instance();
        VL::Store::MainStoreWriter w(*globals.mainStore);
        auto row = std::make_unique<Ent::SettingsEntity>(
            *w.uncommittedReader().selectSettingsEntityByUUIDOrSID(L"S-1-5-18"));
        row->ClientState = En::ClientState::Connected;
        row->ServerHost = VL::Platform::Text::fromUtf8(server.apiBase());
        row->PrimaryServerEndpointURI = row->ServerHost;
        row->RequestedLockdownMode = En::ClientLockdownMode::Enabled;
        row->IsLockdownEnabled = false;
        row->LastInventoryScan = -1;
        row->LastInventoryReport = -1;
        row->PollingIntervalSeconds = 3600;
        row->InventoryScanIntervalSeconds = 0;
        ASSERT_GT(w.addOrUpdateEntity(row), 0);
        ASSERT_TRUE(w.commit());
    }

    void startScheduler()
    {
        auto& globals = VL::Core::ServiceGlobals::instance();
        scans = std::make_unique<VL::Scheduler::SchedulerScans>(
            waiter, [&globals](bool scan) { globals.uiHandler->setScanIconForAllUsers(scan); });
        const VL::Scheduler::SchedulerContext context{*globals.proxySelector, *globals.userContexts,
                                                      *globals.eventsHandler,  *globals.uiHandler,
                                                      *globals.manualUpdate,   core,
                                                      *scans,                  waiter};
        scheduler = std::make_unique<VL::Scheduler::Scheduler>(context);
        schedulerThread = std::thread([this] { scheduler->initialize(); });
    }
    void stopScheduler()
    {
        if (!scheduler) return;
        scheduler->terminate();
        if (schedulerThread.joinable()) schedulerThread.join();
        scheduler.reset();
        scans.reset();
    }

    std::shared_ptr<Ent::SettingsEntity> systemRow()
    {
        VL::Store::MainStoreReader reader(*VL::Core::ServiceGlobals::instance().mainStore, false);
        return reader.selectSettingsEntityByUUIDOrSID(L"S-1-5-18");
    }

    // The SYSTEM user's posts to its resource (client information and inventories) that name
    // `hash`.
    std::vector<VL::TestServer::ServerRequest> postsNaming(const std::wstring& hash)
    {
        std::vector<VL::TestServer::ServerRequest> posts;
        for (const auto& r : server.requestsOf(utf8(SystemUuid))) {
            if (r.request.method == "POST" && r.resource.empty() && r.request.body.find(utf8(hash)) != std::string::npos)
                posts.push_back(r);
        }
        return posts;
    }

    std::filesystem::path demo;
    VL::TestServer::ManagementServer server;
    QuietCore core;
    VL::Scheduler::SystemTickWaiter waiter;
    std::unique_ptr<VL::Scheduler::SchedulerScans> scans;
    std::unique_ptr<VL::Scheduler::Scheduler> scheduler;
    std::thread schedulerThread;
};

}  // namespace

TEST_F(LockdownRoad, AFirstScanTurnsRequestedLockdownOnAndOnlyScannedProgramsRunAfterIt)
{
    const std::wstring before = uniqueProgram("/bin/true", demo / "before", "before");
    writeConnectedSystemUser();
    // Not yet in lockdown: anything runs.
    {
        Program p({(demo / "before").string()});
        ASSERT_EQ(p.execError(), 0);
        EXPECT_EQ(p.waitEnd(), 0);
    }

    startScheduler();
    ASSERT_TRUE(eventually([&] { return systemRow()->IsLockdownEnabled; }, std::chrono::seconds(90)))
        << "lockdown never went on";
    const auto row = systemRow();
    EXPECT_GT(row->LastInventoryScan, 0);

    const std::wstring after = uniqueProgram("/bin/true", demo / "after", "after");
    ASSERT_NE(before, after);
    {
        Program p({(demo / "after").string()});
        EXPECT_EQ(p.execError(), EPERM) << "a program copied after the scan ran in lockdown";
        p.waitEnd();
    }
    {
        Program p({(demo / "before").string()});
        EXPECT_EQ(p.execError(), 0) << "a scanned program was blocked in lockdown";
        EXPECT_EQ(p.waitEnd(), 0);
    }

    // The scan's inventory reaches the server, with the scanned program in it.
    ASSERT_TRUE(eventually([&] { return !postsNaming(before).empty(); }, std::chrono::seconds(30)))
        << "no inventory with the scanned program reached the server";
    EXPECT_TRUE(postsNaming(after).empty());
    EXPECT_TRUE(eventually([&] { return systemRow()->LastInventoryReport >= row->LastInventoryScan; }));
}
