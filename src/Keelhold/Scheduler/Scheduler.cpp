/*
 * Runs the service's periodic work as a loop of ticks on the thread that calls initialize(). That
 * method starts the proxy selector, loads the settings rows into counters and the schedule, and
 * enters Run(), which decides whether a first scan is needed and then repeats tick() while the
 * running flag is set. One ScanLoopState passes through the ticks and carries what the scan steps
 * and the exchanges need to know of each other. Another thread ends the loop with terminate(),
 * while an exception ends it through shutdown(), which leaves the scan and the selector to the
 * destructor.
 */
#include "Keelhold/Scheduler/Scheduler.h"

#include "Keelhold/Reporter/EventsHandler.h"
#include "Keelhold/Scheduler/SchedulerCore.h"
#include "Keelhold/Scheduler/TickWaiter.h"
#include "Keelhold/Transfer/ExchangeStop.h"
#include "Keelhold/Transfer/ProxySelector.h"
#include "Platform/Clock/Clock.h"
#include "VlAgentCommon/Logger/Logger.h"
#include "VlAgentCommon/Registry/RegistrySettings.h"

#include <cerrno>
#include <exception>

namespace VL::Scheduler {

using VL::Enums::LogLevel;

namespace E = VL::DBAdapter::Entities;

namespace {
constexpr std::chrono::milliseconds kPause{1000};
constexpr int kEmptyTableTries = 5;
constexpr std::int64_t kScanSettleSeconds = 5;
constexpr std::int64_t kFlushSeconds = 5;
constexpr const wchar_t* kLogLevelValue = L"LogLevel";

std::int64_t now() { return VL::Platform::Clock::current().nowSeconds(); }
}  // namespace

Scheduler::Scheduler(const SchedulerContext& context) : _context(context)
{
    // Set here and not in initialize(), so a terminate() that comes before initialize() is not
    // undone and the loop body never runs.
    _running.store(true);
}

Scheduler::~Scheduler()
{
    _registryWatch.stop();
    // After the exception path nobody called terminate(): the scan and the selector still run.
    _context.scans.stop();
    stopProxySelector();
}

std::shared_ptr<IntervalConuter> Scheduler::addCounter(const E::SettingsEntity& row)
{
    auto counter = std::make_shared<IntervalConuter>(row.PollingIntervalSeconds, row.PollingIntervalSeconds,
                                                     row.MinimumReportingIntervalSeconds, 0);
    _counters[row.UserUUID] = counter;
    return counter;
}

void Scheduler::addScheduleItem(const E::SettingsEntity& row)
{
    // Both -1 and 0 mean no start. Passed on as it is, -1 would count as a real time, one second
    // before 1970, and a short interval would turn it into a start in 2014.
    _schedule.addOrUpdateScheduleItem(row.UserUUID, row.InventoryScanFirstTime == -1 ? 0 : row.InventoryScanFirstTime,
                                      row.InventoryScanIntervalSeconds);
}

std::shared_ptr<IntervalConuter> Scheduler::counterOf(const std::wstring& userUuid) const
{
    auto it = _counters.find(userUuid);
    return it == _counters.end() ? nullptr : it->second;
}

std::int32_t Scheduler::confirmationsOf(const std::wstring& userUuid) const
{
    auto it = _confirmations.find(userUuid);
    return it == _confirmations.end() ? 0 : it->second;
}

void Scheduler::startProxySelector()
{
    std::lock_guard<std::mutex> lock(_selectorMutex);
    if (_selectorStarted || _selectorStopped) return;   // a terminate() that came first wins
    _context.proxySelector.start();
    // Set only once start() has returned, so if it throws, stopProxySelector() does not terminate
    // a selector that never started.
    _selectorStarted = true;
    _context.proxySelector.requestSearch();
}

void Scheduler::stopProxySelector()
{
    std::lock_guard<std::mutex> lock(_selectorMutex);
    const bool stop = _selectorStarted && !_selectorStopped;
    // Set even when the selector was never started; this is what blocks a later
    // startProxySelector(). The flags make a second call do nothing, so terminate() and the
    // destructor may both come here.
    _selectorStopped = true;
    if (stop) _context.proxySelector.terminate();
}

void Scheduler::initialize()
{
    VL::Transfer::ScopedExchangeStop exchangeStop(&_stopExchanges);
    try {
        startProxySelector();
        SettingsRows rows = VL::Store::MainStoreReader().select<E::SettingsEntity>();
        // Waits up to five times one second for the first rows and gives up early when the service
        // stops. If the table is still empty, the loop runs with the default schedule and no
        // counters from here.
        for (int tries = 0; rows.empty() && tries < kEmptyTableTries && _running.load(); ++tries) {
            _context.waiter.sleepFor(kPause);
            rows = VL::Store::MainStoreReader().select<E::SettingsEntity>();
        }
        for (const auto& row : rows) {
            addCounter(*row);
            addScheduleItem(*row);
        }
        _schedule.updateScheduleStartTime();
        Run();
    } catch (const std::exception& e) {
        VL_LOG(LogLevel::ERROR, LogCategory::SCHEDULER, L"Scheduler is interrupted. trigger shutdown. ErrorCode=%S",
               e.what());
        shutdown();
    }
}

void Scheduler::terminate()
{
    // The loop and any exchange in flight end first; joining the scan may take a moment.
    _running.store(false);
    // Raised after the running flag, so when a cancelled exchange returns, the loop already sees
    // that it must end.
    _stopExchanges.store(true);
    _context.scans.stop();
    stopProxySelector();
}

bool Scheduler::shutdown()
{
    VL_LOG(LogLevel::DEBUG, LogCategory::GENERAL, L"Scheduler has been shutdown.");
    return _running.exchange(false);
}

std::int64_t Scheduler::systemLastInventoryScan(const VL::Store::MainStoreReader& reader) const
{
    auto system = reader.selectSettingsEntityByUUIDOrSID(SystemSid);
    return system ? system->LastInventoryScan : 0;
}

void Scheduler::Run()
{
    VL_LOG(LogLevel::INFO, LogCategory::SCHEDULER, L"Scheduler is initialized.");
    ScanLoopState state;
    state.runStart = now();
    if (!_registryWatch.isArmed() && !_registryWatch.start(kDiagnosticRegistryKey, kLogLevelValue)) {
        VL_LOG(LogLevel::WARN, LogCategory::SCHEDULER, L"RegistryNotify was not started. Error code = %d.", errno);
    }
    std::int64_t lastScan = 0;
    {
        // The block closes the reader before a scan is started and the long loop begins.
        VL::Store::MainStoreReader reader;
        lastScan = systemLastInventoryScan(reader);
    }
    if (lastScan > 0) {
        _schedule.setLastScanTime(lastScan);
        // Derived a second time because initialize() did it without a last scan time. No due time
        // has been computed yet, so a non-weekly policy can still be anchored to that scan's day.
        _schedule.updateScheduleStartTime();
        state.exchangeEnabled = true;
        state.firstScanPending = false;
    } else {
        _context.scans.triggerNewScan(_firstScan);
        // Without an inventory the loop starts with policy polls and reports switched off; the
        // scan steps receive this state and can change it.
        state.exchangeEnabled = false;
        state.firstScanPending = true;
    }
    _mainMaintenanceRequested = true;
    _monitorMaintenanceRequested = true;
    reportClientInformation();
    while (_running.load()) {
        tick(state);
    }
    VL_LOG(LogLevel::DEBUG, LogCategory::GENERAL, L"Exits running scheduler.");
}

void Scheduler::tick(ScanLoopState& state)
{
    if (_registrationCountdown > 0) --_registrationCountdown;
    // At 0 the registration step runs in each tick. A failure sets 120, the next tick makes it
    // 119, and the 120th tick after the failure tries again.
    if (_registrationCountdown == 0 && !initRegistration()) {
        VL_LOG(LogLevel::WARN, LogCategory::SCHEDULER,
               L"Server is not available or client is offline. Retry later after %d seconds", RetryInterval);
        _registrationCountdown = RetryInterval;
    }
    moveUsers();
    state.lockdownOn = _context.scans.isLockdownEnabled();
    const bool lockdownBefore = state.lockdownOn;
    // Read after moveUsers(), so the polls and reports below work with the rows as the moves left
    // them.
    SettingsRows rows = VL::Store::MainStoreReader().select<E::SettingsEntity>();
    // The comparison is strict and in whole seconds, so collection begins once the clock shows at
    // least 6 seconds since Run() began.
    if (now() - state.runStart > kScanSettleSeconds) {
        _context.scans.collectFinishedScan(state);
    }
    sendResultToServer();
    maintainMainDB(false);
    // The order of the two conditions matters: during lockdown the calculator is not asked, so a
    // due time is not used up and can still start a scan after lockdown ends.
    if (!state.lockdownOn && _schedule.isMeetNextScheduleTime()) {
        _context.scans.triggerNewScan(_scheduledScan);
        state.firstScanPending = false;
    }
    evaluatorManualUpdate();
    if (state.exchangeEnabled) triggerReportandUpdate(rows);
    _context.scans.handleLockdownRequest(state);
    // The state was copied before the scan steps ran, so this reports only a change they made
    // within this tick.
    if (state.lockdownOn != lockdownBefore) _context.core.verdictsChanged();
    if (state.exchangeEnabled) state.firstScanPending = false;
    reportClientInformation();
    detectTrakelModifications();
    _context.events.moveToDB(kFlushSeconds);
    // The monitor store gets its turn only when the forced call for the main store returns false,
    // which keeps both from being handled by this step in one tick.
    if (!maintainMainDB(true)) maintainMonitorDB();
    // fetch_add returns the old count, so the first tick reports 1. The hook comes last, and a
    // shutdown() called from it ends the loop before another tick starts.
    const std::uint64_t ticks = _ticks.fetch_add(1) + 1;
    if (_tickEnd) _tickEnd(ticks);
}

}  // namespace VL::Scheduler
