#pragma once
// The component that drives all periodic work of the service on one thread, in ticks of about
// a second: registration, moves to a new endpoint, policy polls and event reports per user,
// client information and inventories, the scans and lockdown (through ScanSteps), the
// diagnostic log-level watch, the event-queue flush and the upkeep of the main and monitor
// stores. The Core runs initialize() on a thread of its own, calls terminate() from its thread
// and builds a fresh Scheduler when initialize() has returned.
//
// Stores are the default stores. Every clock read goes through VL::Platform::Clock, every
// wait through the context's TickWaiter. Exchanges on the Scheduler thread take the
// Scheduler's stop flag, so terminate() also ends an exchange in flight.
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Keelhold/Core/ICoreComponent.h"
#include "Keelhold/Scheduler/IntervalConuter.h"
#include "Keelhold/Scheduler/RegistryNotify.h"
#include "Keelhold/Scheduler/ScanSteps.h"
#include "Keelhold/Scheduler/ScheduleCalculator.h"
#include "Keelhold/Scheduler/SchedulerContext.h"
#include "VlAgentCommon/DBAdapter/Entities/SettingsEntity.h"
#include "VlAgentCommon/Store/StoreReader.h"

namespace VL::Scheduler {

class Scheduler : public VL::ICoreComponent {
public:
    using SettingsRows = std::vector<std::shared_ptr<VL::DBAdapter::Entities::SettingsEntity>>;

    static constexpr std::int32_t RetryInterval = 120;
    static constexpr unsigned long long MonitorSizeLimit = 5242880;
    static constexpr unsigned long long MainSizeLimit = 0;
    static constexpr const wchar_t* SystemSid = L"S-1-5-18";

    explicit Scheduler(const SchedulerContext& context);
    ~Scheduler() override;
    Scheduler(const Scheduler&) = delete;
    Scheduler& operator=(const Scheduler&) = delete;

    void initialize() override;
    void terminate() override;
    // Clears the running flag and returns its previous value.
    bool shutdown();
    void Run();

    // --- the loop's own jobs ---
    bool initRegistration();
    void evaluatorManualUpdate();
    void detectTrakelModifications();
    bool maintainMainDB(bool force);
    bool maintainMonitorDB();

    // --- the server jobs ---
    void triggerReportandUpdate(const SettingsRows& rows);
    void reportClientInformation();
    void sendResultToServer();
    void moveUsers();
    void notifyKVRNewServerHost(const std::wstring& endpoint);
    void newPolicyReceived(const VL::Store::MainStoreReader& before, const VL::DBAdapter::Entities::SettingsEntity& row);

    // scheme://authority of an endpoint; "" when it has no "://" or no host.
    static std::wstring serverHostOf(const std::wstring& endpoint);

    // State, for tests and benchmarks (read on the Scheduler thread or after it ended).
    std::int32_t registrationCountdown() const { return _registrationCountdown; }
    std::int32_t moveCountdown() const { return _moveCountdown; }
    std::shared_ptr<IntervalConuter> counterOf(const std::wstring& userUuid) const;
    std::int32_t confirmationsOf(const std::wstring& userUuid) const;
    bool mainRebuildRequested() const { return _mainRebuildRequested; }
    bool monitorRebuildRequested() const { return _monitorRebuildRequested; }
    bool mainMaintenanceRequested() const { return _mainMaintenanceRequested; }
    bool monitorMaintenanceRequested() const { return _monitorMaintenanceRequested; }
    void requestMonitorRebuild() { _monitorRebuildRequested = true; }
    const ScheduleCalculator& scheduleCalculator() const { return _schedule; }
    const RegistryNotify& registryWatch() const { return _registryWatch; }
    // How many ticks ran.
    std::uint64_t ticks() const { return _ticks.load(); }
    // Called on the Scheduler thread after each tick with the number of ticks run so far (tests
    // and benchmarks stop after a given tick with shutdown()). Set before initialize().
    void setTickEndHook(std::function<void(std::uint64_t)> hook) { _tickEnd = std::move(hook); }

private:
    void tick(ScanLoopState& state);
    void startProxySelector();
    void stopProxySelector();
    std::shared_ptr<IntervalConuter> addCounter(const VL::DBAdapter::Entities::SettingsEntity& row);
    void addScheduleItem(const VL::DBAdapter::Entities::SettingsEntity& row);
    std::int32_t& confirmations(const std::wstring& userUuid) { return _confirmations[userUuid]; }
    // One user's step of triggerReportandUpdate.
    void pollAndReport(const VL::DBAdapter::Entities::SettingsEntity& row);
    void report(const VL::DBAdapter::Entities::SettingsEntity& row);
    void countRowsForRebuild(const VL::Store::MainStoreReader& before, const VL::Store::MainStoreReader& fresh);
    std::int64_t systemLastInventoryScan(const VL::Store::MainStoreReader& reader) const;

    SchedulerContext _context;

    RegistryNotify _registryWatch;
    std::int64_t _lastMainMaintenance = 0;
    std::int64_t _lastMonitorMaintenance = 0;
    std::int64_t _lastMonitorRebuild = 0;
    bool _mainMaintenanceRequested = false;
    bool _monitorMaintenanceRequested = false;
    bool _mainRebuildRequested = false;
    bool _monitorRebuildRequested = false;
    ScheduleCalculator _schedule;
    std::int32_t _registrationCountdown = 0;
    std::int32_t _moveCountdown = 0;
    std::map<std::wstring, std::shared_ptr<IntervalConuter>> _counters;
    const std::wstring _firstScan = L"First Scan";
    const std::wstring _lockdownScan = L"Lockdown Scan";
    const std::wstring _scheduledScan = L"Scheduled Scan";
    std::map<std::wstring, std::int32_t> _confirmations;
    std::map<std::wstring, std::int64_t> _clientInfoChecks;

    // Set by terminate(): every exchange on the Scheduler thread ends within about a second.
    std::atomic<bool> _stopExchanges{false};
    std::atomic<std::uint64_t> _ticks{0};
    std::function<void(std::uint64_t)> _tickEnd;
    // The selector is started once and stopped once, whoever comes first.
    std::mutex _selectorMutex;
    bool _selectorStarted = false;
    bool _selectorStopped = false;
};

}  // namespace VL::Scheduler
