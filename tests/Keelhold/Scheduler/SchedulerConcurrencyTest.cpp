// The Scheduler's threads against each other: terminate() from the Core's thread while the
// Scheduler thread waits on a slow server or a scan runs, a job that throws (nothing may be left
// running, and the next Scheduler must work with the same proxy selector), and the one-file query
// of the evaluation workers beside the Scheduler's polls. Built for the thread sanitizer too.
#include "Keelhold/Scheduler/Scheduler.h"

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "Keelhold/Reporter/EventsHandler.h"
#include "Keelhold/Scheduler/ScanSteps.h"
#include "Keelhold/Scheduler/SchedulerCore.h"
#include "Keelhold/Scheduler/TickWaiter.h"
#include "Keelhold/Transfer/ProxySelector.h"
#include "Keelhold/Transfer/ServerUrls.h"
#include "Keelhold/UIHandler/UIHandler.h"
#include "Keelhold/Updater/Updater.h"
#include "Keelhold/UserContextManager/UserContextManager.h"
#include "Platform/DeviceChannel/DeviceEvent.h"
#include "Platform/Text/Utf.h"
#include "../Transfer/Proxy/ProxyWorld.h"
#include "support/Eventually.h"
#include "support/LogLines.h"
#include "support/PolicyReply.h"
#include "vlserver/ManagementServer.h"

namespace {

using namespace std::chrono_literals;
namespace E = VL::DBAdapter::Entities;
namespace En = VL::Enums;
using VL::Test::eventually;
using VL::Test::LogLines;
using VL::Test::ProxyProgram;

const std::wstring kUser = L"user-1";
const std::wstring kUserSid = L"S-1-5-21-10-20-30-1001";
const std::wstring kSystem = L"system-uuid";
const std::string kPolicy = "policy-1";

// The tick's wait, shortened: a tick takes about 20 ms instead of a second.
class ShortWaiter final : public VL::Scheduler::TickWaiter {
public:
    bool waitFor(VL::Platform::DeviceEvent& event, std::chrono::milliseconds timeout) override
    {
        return event.wait(static_cast<int>(std::min<std::chrono::milliseconds>(timeout, 20ms).count())) ==
               VL::Platform::DeviceEvent::WaitResult::Signalled;
    }
    void sleepFor(std::chrono::milliseconds duration) override { std::this_thread::sleep_for(std::min(duration, 20ms)); }
};

class QuietCore final : public VL::Scheduler::SchedulerCore {
public:
    bool driverMode() const override { return false; }
    void clearSwitchRequest() override {}
    void setSwitchRequest() override {}
    void configureLogger(const VL::Store::MainStoreReader&) override {}
};

// A scan stand-in with a thread of its own that runs until stop(), as the inventory task's does;
// the lockdown step can be made to throw.
class ThreadedScan final : public VL::Scheduler::ScanSteps {
public:
    ~ThreadedScan() override { stop(); }

    void triggerNewScan(const std::wstring&) override
    {
        std::lock_guard lock(_mutex);
        if (_stopped || _thread.joinable()) return;
        _thread = std::thread([this] {
            _running = true;
            while (!_stop.load()) std::this_thread::sleep_for(5ms);
            _running = false;
        });
        ++started;
    }
    bool isLockdownEnabled() override
    {
        if (throwOnLockdown.load()) throw std::runtime_error("lockdown state unreadable");
        return false;
    }
    void collectFinishedScan(VL::Scheduler::ScanLoopState&) override {}
    void handleLockdownRequest(VL::Scheduler::ScanLoopState&) override {}
    void stop() override
    {
        std::lock_guard lock(_mutex);
        _stopped = true;
        _stop = true;
        if (_thread.joinable()) _thread.join();
        ++stops;
    }

    bool scanRunning() const { return _running.load(); }
    // Stopped, and no scan thread left behind.
    bool stoppedAndJoined()
    {
        std::lock_guard lock(_mutex);
        return _stopped && !_thread.joinable() && !_running.load();
    }

    std::atomic<bool> throwOnLockdown{false};
    std::atomic<int> started{0};
    std::atomic<int> stops{0};

private:
    std::mutex _mutex;
    bool _stopped = false;
    std::atomic<bool> _stop{false};
    std::atomic<bool> _running{false};
    std::thread _thread;
};

// One Scheduler on its own thread, as the Core runs it.
class RunningScheduler {
public:
    RunningScheduler(const VL::Scheduler::SchedulerContext& context)
        : scheduler(std::make_unique<VL::Scheduler::Scheduler>(context))
    {
        std::packaged_task<void()> task([this] { scheduler->initialize(); });
        _ended = task.get_future();
        _thread = std::thread(std::move(task));
    }
    ~RunningScheduler()
    {
        if (_thread.joinable()) {
            scheduler->terminate();
            _thread.join();
        }
    }
    // Whether initialize() returned within `limit`; the thread is joined when it did.
    bool endsWithin(std::chrono::milliseconds limit)
    {
        if (_ended.wait_for(limit) != std::future_status::ready) return false;
        _thread.join();
        return true;
    }

    std::unique_ptr<VL::Scheduler::Scheduler> scheduler;

private:
    std::future<void> _ended;
    std::thread _thread;
};

class SchedulerConcurrency : public VL::Test::StoreFixture {
protected:
    void SetUp() override
    {
        main = makeStore<VL::Store::MainStore>("main.db");
        monitor = makeStore<VL::Store::MonitorStore>("monitor.db");
        scan = makeStore<VL::Store::ScanStore>("scan.db");
        VL::Store::MainStore::setDefaultStore(main.get());
        VL::Store::MonitorStore::setDefaultStore(monitor.get());
        VL::Store::ScanStore::setDefaultStore(scan.get());
        VL::Test::setAgentValue(L"ServerHost", VL::Test::wide(server.baseUrl()));
        VL::Transfer::setActiveProxySelector(&selector);
        VL::Transfer::setUserContextSource(&contexts);
        VL::TestServer::UserScript script;
        script.serverUuid = VL::Test::ServerUuid;
        server.setDefaultScript(script);
    }
    void TearDown() override
    {
        VL::Transfer::setUserContextSource(nullptr);
        VL::Transfer::setActiveProxySelector(nullptr);
    }

    VL::Scheduler::SchedulerContext context(ThreadedScan& scans)
    {
        return {selector, contexts, events, ui, *manualUpdate, core, scans, waiter};
    }

    E::SettingsEntity row(const std::wstring& uuid, const std::wstring& sid) const
    {
        E::SettingsEntity r;
        r.UserUUID = uuid;
        r.UserSID = sid;
        r.UserName = L"ann";
        r.UserDomain = L"HOST";
        r.MachineName = L"HOST";
        r.MachineUUID = L"machine-uuid";
        r.ServerHost = VL::Test::wide(server.apiBase());
        r.ServerUUID = VL::Test::wide(VL::Test::ServerUuid);
        r.PolicyUUID = VL::Test::wide(kPolicy);
        r.ClientState = En::ClientState::Connected;
        r.IsVLEnabled = true;
        r.PollingIntervalSeconds = 3600;
        r.MinimumReportingIntervalSeconds = 3600;
        r.OnlineValidationIntervalSeconds = 86400;
        r.LastServerConnection = VL::Platform::Clock::current().nowSeconds();
        r.LastInventoryScan = 1700000000;
        r.LastInventoryReport = 1700000000;
        r.InventoryScanIntervalSeconds = 0;
        return r;
    }
    void store(const E::SettingsEntity& r)
    {
        VL::Store::MainStoreWriter writer(*main);
        auto copy = std::make_unique<E::SettingsEntity>(r);
        ASSERT_GT(writer.addOrUpdateEntity(copy), 0);
        ASSERT_TRUE(writer.commit());
    }
    std::shared_ptr<E::SettingsEntity> stored(const std::wstring& uuid) const
    {
        VL::Store::MainStoreReader reader(*main, false);
        return reader.selectSettingsEntityByUUIDOrSID(uuid);
    }
    std::pair<std::string, std::string> proxySettings() const
    {
        std::pair<std::string, std::string> settings;
        selector.getProxySettings(settings.first, settings.second);
        return settings;
    }
    std::size_t answered(const std::string& method, const std::string& resource, int status) const
    {
        std::size_t n = 0;
        for (const auto& r : server.requests())
            if (r.request.method == method && r.resource == resource && r.status == status) ++n;
        return n;
    }

    VL::Test::NoProxyEnvironment noProxyEnvironment;
    VL::TestServer::ManagementServer server;
    std::unique_ptr<VL::Store::MainStore> main;
    std::unique_ptr<VL::Store::MonitorStore> monitor;
    std::unique_ptr<VL::Store::ScanStore> scan;
    VL::Transfer::ProxySelector selector{5, 2};
    VL::UserContextManager::UserContextManager contexts;
    std::shared_ptr<VL::Platform::DeviceEvent> manualUpdate = VL::Platform::DeviceEvent::create();
    VL::UIHandler::UIHandler ui{manualUpdate};
    VL::Reporter::EventsHandler events{nullptr};
    QuietCore core;
    ShortWaiter waiter;
};

// terminate() comes from the Core's thread while the Scheduler thread is busy: on an exchange
// the server answers only after 30 s (a registration), or beside a running scan. The Scheduler
// thread is back within about a second, the scan's thread joined.
TEST_F(SchedulerConcurrency, TerminateEndsADelayedExchangeOrARunningScanAtOnce)
{
    const struct {
        const char* name;
        bool scanning;  // no inventory yet: the first tick has a scan running
    } cases[] = {{"running scan", true}, {"delayed registration", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        {
            VL::Store::MainStoreWriter writer(*main);
            ASSERT_GE(writer.deleteAll<E::SettingsEntity>(), 0);
            ASSERT_TRUE(writer.commit());
        }
        E::SettingsEntity system = row(kSystem, L"S-1-5-18");
        if (c.scanning) system.LastInventoryScan = 0;
        store(system);
        E::SettingsEntity user = row(kUser, kUserSid);
        if (!c.scanning) user.ClientState = En::ClientState::NeverConnected;
        store(user);
        contexts.logOn(kUserSid);
        if (!c.scanning) {
            server.setHandler(VL::Platform::Text::toUtf8(kUser), [&](const VL::TestServer::ServerRequest&) {
                return VL::TestServer::Answer{.status = 201, .delayMs = 30000};
            });
        }

        ThreadedScan scans;
        LogLines log;
        RunningScheduler running(context(scans));
        if (c.scanning) {
            ASSERT_TRUE(eventually([&] { return scans.scanRunning(); }));
            ASSERT_TRUE(log.waitFor(L"Scheduler is initialized."));
        } else {
            ASSERT_TRUE(log.waitFor(L"Trying to register user \"ann\""));
        }
        std::this_thread::sleep_for(200ms);
        const auto start = std::chrono::steady_clock::now();
        running.scheduler->terminate();
        EXPECT_TRUE(running.endsWithin(2500ms));
        EXPECT_LT(std::chrono::steady_clock::now() - start, 2500ms);
        EXPECT_TRUE(scans.stoppedAndJoined());
        EXPECT_EQ(c.scanning ? 1 : 0, scans.started.load());
        if (!c.scanning) {
            EXPECT_EQ(En::ClientState::NeverConnected, stored(kUser)->ClientState);
        }
        EXPECT_TRUE(selector.stopFlag().load());
    }
}

// A job that throws ends initialize() by itself; destroying that Scheduler stops the scan and
// the proxy selector's thread. The Scheduler built next starts the same selector again and its
// first search finds the server behind the installer's proxy.
TEST_F(SchedulerConcurrency, AJobThatThrowsLeavesNothingRunningAndTheNextSchedulerSearchesAgain)
{
    if (!ProxyProgram::installed(ProxyProgram::TinyproxyPath)) {
        FAIL() << "tinyproxy is missing: run scripts/install-deps.sh";
    }
    E::SettingsEntity system = row(kSystem, L"S-1-5-18");
    system.LastInventoryScan = 0;  // the first tick has a scan running
    store(system);

    ThreadedScan failing;
    {
        LogLines log;
        RunningScheduler running(context(failing));
        ASSERT_TRUE(eventually([&] { return failing.scanRunning(); }));
        ASSERT_TRUE(eventually([&] { return !selector.searchPending(); }));  // the first search: direct
        EXPECT_EQ(std::make_pair(std::string(), std::string()), proxySettings());
        failing.throwOnLockdown = true;
        ASSERT_TRUE(running.endsWithin(5s));
        EXPECT_TRUE(log.has(L"Scheduler is interrupted. trigger shutdown. ErrorCode=lockdown state unreadable", L"ERROR"));
        // Nobody called terminate(): the scan and the selector still run until destruction.
        EXPECT_TRUE(failing.scanRunning());
        EXPECT_FALSE(selector.stopFlag().load());
        running.scheduler.reset();
        EXPECT_TRUE(failing.stoppedAndJoined());
        EXPECT_TRUE(selector.stopFlag().load());
    }

    auto tiny = ProxyProgram::tinyproxy("ann", "s3cret", 0);
    VL::Test::setAgentValue(L"ProxyHost", tiny->host());
    VL::Test::setAgentValue(L"ProxyMode", L"http");
    VL::Test::setAgentValue(L"ProxyAuth", L"ann:s3cret", VL::Test::SecretsKey);
    ThreadedScan next;
    RunningScheduler running(context(next));
    const auto wanted = std::make_pair("http://" + VL::Platform::Text::toUtf8(tiny->host()), std::string("ann:s3cret"));
    EXPECT_TRUE(eventually([&] { return proxySettings() == wanted; }, 15s));
    running.scheduler->terminate();
    EXPECT_TRUE(running.endsWithin(2500ms));
    EXPECT_TRUE(next.stoppedAndJoined());
}

// The evaluation workers' one-file queries run on their own threads while the Scheduler polls a
// policy that it stores on every tick: every query is answered for the stored policy, and the
// polls that came meanwhile are stored.
TEST_F(SchedulerConcurrency, OneFileQueriesRunBesideTheSchedulersPolls)
{
    store(row(kSystem, L"S-1-5-18"));
    E::SettingsEntity user = row(kUser, kUserSid);
    user.PollingIntervalSeconds = 1;
    store(user);
    contexts.logOn(kUserSid);

    VL::Test::PolicyReply policy;
    policy.setServerUuid(VL::Test::ServerUuid);
    policy.setPolicyUuid(kPolicy);
    policy.setIntervals(86400, 1, 3600);
    policy.rules = {{.uuid = "rule-1", .appliesTo = "list-1"}};
    policy.lists = {{.uuid = "list-1", .lines = {std::string(40, 'A'), std::string(40, 'B')}}};
    VL::Test::PolicyReply answer = policy;
    answer.lists = {{.uuid = "list-1", .lines = {std::string(40, 'C')}}};
    VL::TestServer::UserScript script = server.script(VL::Platform::Text::toUtf8(kUser));
    script.policy = policy.text();  // no validators: every poll brings the whole policy
    script.virtualPolicy = answer.text();
    server.setScript(VL::Platform::Text::toUtf8(kUser), script);

    ThreadedScan scans;
    RunningScheduler running(context(scans));
    ASSERT_TRUE(eventually([&] { return answered("GET", "", 200) >= 1; }));

    // The workers query until the Scheduler has stored three more polls meanwhile.
    constexpr int kWorkers = 3, kLeast = 10;
    std::atomic<bool> enough{false};
    std::atomic<int> good{0}, bad{0};
    std::vector<std::thread> workers;
    const std::size_t pollsBefore = answered("GET", "", 200);
    for (int w = 0; w < kWorkers; ++w) {
        workers.emplace_back([&, w] {
            for (int q = 0; q < kLeast || !enough.load(); ++q) {
                VL::Updater::VirtualPolicy out;
                VL::Store::MainStoreReader reader;
                const std::wstring hash(40, static_cast<wchar_t>(L'A' + (w + q) % 6));
                const bool ok = VL::Updater::Updater::sendVirtualInventory(reader, kUser, hash, out.rules, out.lists,
                                                                          out.certificateLists, out.hashLists,
                                                                          out.pathLists);
                (ok && out.rules.size() == 1 && out.hashLists.size() == 1 ? good : bad)++;
            }
        });
    }
    EXPECT_TRUE(eventually([&] { return answered("GET", "", 200) >= pollsBefore + 3; }, 20s));
    enough = true;
    for (auto& worker : workers) worker.join();
    EXPECT_GE(good.load(), kWorkers * kLeast);
    EXPECT_EQ(0, bad.load());
    EXPECT_EQ(static_cast<std::size_t>(good.load()), answered("POST", "inventory/virtual", 200));
    running.scheduler->terminate();
    ASSERT_TRUE(running.endsWithin(2500ms));
    VL::Store::MainStoreReader reader(*main, false);
    const auto stored = reader.selectSettingsEntityByUUIDOrSID(kUser);
    ASSERT_NE(nullptr, stored);
    EXPECT_EQ(2, reader.countAll<E::HashListsEntity>());
    EXPECT_NE(nullptr, reader.selectHashListsEntryIfExists(std::wstring(40, L'B'), stored->SettingsID));
    EXPECT_GT(stored->LastPolicyUpdate, 0);
}

}  // namespace
