#pragma once
// A Scheduler over real stores in a private root, the registry stand-in, a real UI handler,
// user-context manager, event queue and proxy selector, the scripted management server on
// 127.0.0.1, and recording stand-ins for the Core's side and the scan steps. Waits move a fixed
// clock instead of sleeping, so thousands of ticks run in moments.
//
// runTicks(n) runs a fresh Scheduler's initialize() on the calling thread for exactly n ticks;
// start(n)/join() run it on a thread of its own for tests that stop it from outside.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Keelhold/Reporter/EventsHandler.h"
#include "Keelhold/Scheduler/ScanSteps.h"
#include "Keelhold/Scheduler/Scheduler.h"
#include "Keelhold/Scheduler/SchedulerCore.h"
#include "Keelhold/Scheduler/TickWaiter.h"
#include "Keelhold/Transfer/ProxySelector.h"
#include "Keelhold/Transfer/ServerUrls.h"
#include "Keelhold/UIHandler/UIHandler.h"
#include "Keelhold/UserContextManager/UserContextManager.h"
#include "Platform/Clock/Clock.h"
#include "Platform/DeviceChannel/DeviceEvent.h"
#include "Platform/Registry/Registry.h"
#include "VlAgentCommon/Registry/RegistrySettings.h"
#include "VlAgentCommon/Store/StoreFixture.h"
#include "VlAgentCommon/Strings/StringHelpers.h"
#include "vlserver/ManagementServer.h"

namespace VL::Test {

// Scan steps that only record what the Scheduler asked for.
class RecordingScanSteps final : public VL::Scheduler::ScanSteps {
public:
    void triggerNewScan(const std::wstring& reason) override
    {
        std::lock_guard<std::mutex> lock(_mutex);
        _triggered.push_back(reason);
    }
    bool isLockdownEnabled() override { return lockdownEnabled.load(); }
    void collectFinishedScan(VL::Scheduler::ScanLoopState& state) override
    {
        collects.fetch_add(1);
        if (onCollect) onCollect(state);
    }
    void handleLockdownRequest(VL::Scheduler::ScanLoopState& state) override
    {
        lockdownSteps.fetch_add(1);
        if (onLockdownStep) onLockdownStep(state);
    }
    void stop() override { stops.fetch_add(1); }

    std::vector<std::wstring> triggered() const
    {
        std::lock_guard<std::mutex> lock(_mutex);
        return _triggered;
    }

    std::atomic<bool> lockdownEnabled{false};
    std::atomic<int> collects{0};
    std::atomic<int> lockdownSteps{0};
    std::atomic<int> stops{0};
    // Called on the Scheduler thread; set before the Scheduler runs.
    std::function<void(VL::Scheduler::ScanLoopState&)> onCollect;
    std::function<void(VL::Scheduler::ScanLoopState&)> onLockdownStep;

private:
    mutable std::mutex _mutex;
    std::vector<std::wstring> _triggered;
};

// The Core's side: a settable driver mode; records switch requests and logger configurations.
class RecordingCore final : public VL::Scheduler::SchedulerCore {
public:
    bool driverMode() const override { return driver.load(); }
    void clearSwitchRequest() override
    {
        switchRequest.store(false);
        clears.fetch_add(1);
    }
    void setSwitchRequest() override { switchRequest.store(true); }
    void configureLogger(const VL::Store::MainStoreReader& reader) override
    {
        EXPECT_GT(reader.version(), 0);
        loggerConfigurations.fetch_add(1);
    }

    std::atomic<bool> driver{false};
    std::atomic<bool> switchRequest{false};
    std::atomic<int> clears{0};
    std::atomic<int> loggerConfigurations{0};
};

// Each wait moves the clock by its full time unless the event is set; each tick's wait first
// calls onWait with its number (1 for the first tick), so a test acts at a given tick.
class FastTickWaiter final : public VL::Scheduler::TickWaiter {
public:
    explicit FastTickWaiter(std::shared_ptr<VL::Platform::FixedClock> clock) : _clock(std::move(clock)) {}

    bool waitFor(VL::Platform::DeviceEvent& event, std::chrono::milliseconds timeout) override
    {
        const std::uint64_t n = waits.fetch_add(1) + 1;
        if (onWait) onWait(n);
        if (event.tryConsume()) return true;
        _clock->advance(timeout);
        return false;
    }
    void sleepFor(std::chrono::milliseconds duration) override
    {
        sleeps.fetch_add(1);
        _clock->advance(duration);
    }

    std::atomic<std::uint64_t> waits{0};
    std::atomic<int> sleeps{0};
    std::function<void(std::uint64_t)> onWait;

private:
    std::shared_ptr<VL::Platform::FixedClock> _clock;
};

class SchedulerFixture : public StoreFixture {
protected:
    static constexpr std::int64_t kStart = 1'800'000'000;
    static constexpr const wchar_t* kSystemSid = L"S-1-5-18";

    void SetUp() override
    {
        VL::Platform::Clock::setCurrent(clock);
        main = makeStore<VL::Store::MainStore>("main.db");
        scan = makeStore<VL::Store::ScanStore>("scan.db");
        monitor = makeStore<VL::Store::MonitorStore>("monitor.db");
        VL::Store::MainStore::setDefaultStore(main.get());
        VL::Store::ScanStore::setDefaultStore(scan.get());
        VL::Store::MonitorStore::setDefaultStore(monitor.get());
        VL::Transfer::setUserContextSource(&users);
        VL::Transfer::setActiveProxySelector(&selector);
        events = std::make_unique<VL::Reporter::EventsHandler>(monitor.get());
        manualUpdate = VL::Platform::DeviceEvent::create();
        ASSERT_NE(nullptr, manualUpdate);
        ui = std::make_unique<VL::UIHandler::UIHandler>(manualUpdate);
        install = root.path() / "agent";
        std::filesystem::create_directories(install / "vl_logs");
        std::filesystem::create_directories(install / "vl_plugin");
        setAgentValue(L"Application Path", install.wstring());
        setAgentValue(L"ServerHost", toWide(server.baseUrl()));
        ASSERT_TRUE(VL::Platform::Registry::createKey(diagnosticKey()));
    }
    void TearDown() override
    {
        join();
        scheduler.reset();
        selector.terminate();
        server.stop();
        ui.reset();
        VL::Transfer::setActiveProxySelector(nullptr);
        VL::Transfer::setUserContextSource(nullptr);
        VL::Platform::Clock::setCurrent(nullptr);
    }

    static std::wstring agentKey() { return std::wstring(L"HKEY_LOCAL_MACHINE\\") + kAgentRegistryKey; }
    static std::wstring diagnosticKey() { return std::wstring(L"HKEY_LOCAL_MACHINE\\") + kDiagnosticRegistryKey; }
    static void setAgentValue(const std::wstring& name, const std::wstring& value)
    {
        ASSERT_TRUE(VL::Platform::Registry::writeValue(agentKey(), name, VL::Platform::Registry::Value::string(value)));
    }
    static void setDiagnosticValue(const std::wstring& name, const std::wstring& value)
    {
        ASSERT_TRUE(
            VL::Platform::Registry::writeValue(diagnosticKey(), name, VL::Platform::Registry::Value::string(value)));
    }

    // A registered, enabled user of the primary listener (UUID "u-<n>", SID "S-1-22-1-<1000+n>"),
    // polled every `polling` ticks, reporting every `reporting`; online validation hourly.
    E::SettingsEntity user(int n, std::int32_t polling = 300, std::int32_t reporting = 7200) const
    {
        E::SettingsEntity row;
        row.UserUUID = L"u-" + std::to_wstring(n);
        row.UserSID = L"S-1-22-1-" + std::to_wstring(1000 + n);
        row.UserName = L"user" + std::to_wstring(n);
        row.UserDomain = L"HOST";
        row.MachineName = L"HOST";
        row.MachineUUID = L"m-1";
        row.ServerHost = toWide(server.apiBase());
        row.PrimaryServerEndpointURI = row.ServerHost;
        row.ServerUUID = L"server-uuid";
        row.PolicyUUID = L"policy-uuid";
        row.ClientState = VL::Enums::ClientState::Connected;
        row.IsVLEnabled = true;
        row.PollingIntervalSeconds = polling;
        row.MinimumReportingIntervalSeconds = reporting;
        row.OnlineValidationIntervalSeconds = 3600;
        row.LastServerConnection = kStart;
        row.LastConnectionFailure = -1;
        row.LastInventoryReport = kStart;
        return row;
    }
    // The SYSTEM row: never registered and without a context, so no exchange is made for it;
    // it carries the last inventory scan (0 for none).
    E::SettingsEntity systemRow(std::int64_t lastInventoryScan = kStart - 100) const
    {
        E::SettingsEntity row;
        row.UserUUID = L"system";
        row.UserSID = kSystemSid;
        row.UserName = L"SYSTEM";
        row.UserDomain = L"NT AUTHORITY";
        row.LastInventoryScan = lastInventoryScan;
        return row;
    }
    void put(const E::SettingsEntity& row)
    {
        VL::Store::MainStoreWriter w(*main);
        std::unique_ptr<E::SettingsEntity> copy;
        if (auto existing = w.uncommittedReader().selectSettingsEntityByUUIDOrSID(row.UserUUID)) {
            copy = std::make_unique<E::SettingsEntity>(row);
            copy->SettingsID = existing->SettingsID;
        } else {
            copy = std::make_unique<E::SettingsEntity>(row);
        }
        ASSERT_GT(w.addOrUpdateEntity(copy), 0);
        ASSERT_TRUE(w.commit());
    }
    std::shared_ptr<E::SettingsEntity> stored(const std::wstring& uuid) const
    {
        VL::Store::MainStoreReader reader(*main, false);
        return reader.selectSettingsEntityByUUIDOrSID(uuid);
    }

    VL::Scheduler::SchedulerContext context()
    {
        return VL::Scheduler::SchedulerContext{selector, users, *events, *ui, *manualUpdate, core, scans, waiter};
    }
    // A fresh Scheduler (the previous one destroyed first, as the Core does).
    VL::Scheduler::Scheduler& build()
    {
        join();
        scheduler.reset();
        scheduler = std::make_unique<VL::Scheduler::Scheduler>(context());
        return *scheduler;
    }
    // Builds a Scheduler and runs it on this thread until `ticks` ticks have run; `afterTick`
    // (when given) runs after each tick on the Scheduler thread.
    VL::Scheduler::Scheduler& runTicks(std::uint64_t ticks, std::function<void(std::uint64_t)> afterTick = {})
    {
        auto& s = build();
        stopAfter(s, ticks, std::move(afterTick));
        s.initialize();
        return s;
    }
    // The same on a thread of its own; join() waits for it.
    VL::Scheduler::Scheduler& start(std::uint64_t ticks, std::function<void(std::uint64_t)> afterTick = {})
    {
        auto& s = build();
        stopAfter(s, ticks, std::move(afterTick));
        _thread = std::thread([&s] { s.initialize(); });
        return s;
    }
    void join()
    {
        if (_thread.joinable()) _thread.join();
    }

    // Requests of one user, optionally only those of one method and resource.
    std::vector<VL::TestServer::ServerRequest> requestsOf(const std::string& user, const std::string& method = "",
                                                          const std::string& resource = "-") const
    {
        std::vector<VL::TestServer::ServerRequest> out;
        for (auto& r : server.requestsOf(user)) {
            if (!method.empty() && r.request.method != method) continue;
            if (resource != "-" && r.resource != resource) continue;
            out.push_back(r);
        }
        return out;
    }
    std::size_t polls(const std::string& user) const { return requestsOf(user, "GET", "").size(); }

    std::shared_ptr<VL::Platform::FixedClock> clock = VL::Platform::FixedClock::atSeconds(kStart);
    std::unique_ptr<VL::Store::MainStore> main;
    std::unique_ptr<VL::Store::ScanStore> scan;
    std::unique_ptr<VL::Store::MonitorStore> monitor;
    std::filesystem::path install;
    VL::TestServer::ManagementServer server;
    VL::UserContextManager::UserContextManager users;
    std::unique_ptr<VL::Reporter::EventsHandler> events;
    std::shared_ptr<VL::Platform::DeviceEvent> manualUpdate;
    std::unique_ptr<VL::UIHandler::UIHandler> ui;
    VL::Transfer::ProxySelector selector{2, 1};
    RecordingCore core;
    RecordingScanSteps scans;
    FastTickWaiter waiter{clock};
    std::unique_ptr<VL::Scheduler::Scheduler> scheduler;

private:
    static void stopAfter(VL::Scheduler::Scheduler& s, std::uint64_t ticks, std::function<void(std::uint64_t)> afterTick)
    {
        s.setTickEndHook([&s, ticks, afterTick = std::move(afterTick)](std::uint64_t n) {
            if (afterTick) afterTick(n);
            if (n >= ticks) s.shutdown();
        });
    }
    std::thread _thread;
};

}  // namespace VL::Test
