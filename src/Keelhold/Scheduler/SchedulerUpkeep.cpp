// The loop's own jobs: registration of unregistered users, the manual update, the log-level
// watch and the upkeep of the main and monitor stores.
#include "Keelhold/Scheduler/Scheduler.h"

#include "Keelhold/Scheduler/SchedulerCore.h"
#include "Keelhold/Scheduler/TickWaiter.h"
#include "Keelhold/UIHandler/UIHandler.h"
#include "Keelhold/Updater/Updater.h"
#include "Keelhold/UserContextManager/UserContextManager.h"
#include "Platform/Clock/Clock.h"
#include "VlAgentCommon/Logger/Logger.h"
#include "VlAgentCommon/Registry/RegistrySettings.h"
#include "VlAgentCommon/Store/Stores.h"

#include <cerrno>

namespace VL::Scheduler {

using VL::Enums::LogLevel;

namespace E = VL::DBAdapter::Entities;
using VL::Enums::ClientState;

namespace {
std::int64_t now() { return VL::Platform::Clock::current().nowSeconds(); }
constexpr std::int64_t kHour = 3600;
constexpr std::int64_t kTenMinutes = 600;
}  // namespace

// Tries every eligible user even after a failure and returns false if at least one attempt failed.
// Users that are skipped, such as those without a context, do not count as failures.
bool Scheduler::initRegistration()
{
    int failures = 0;
    VL::Store::MainStoreReader reader;
    for (const auto& row : reader.select<E::SettingsEntity>()) {
        if (row->ClientState != ClientState::NeverConnected) continue;
        auto* context = _context.userContexts.getUserContext(row->UserSID);
        if (!context) continue;
        // A user who is neither active nor logged on is still registered if the context changed
        // after the last server connection. With a change at 500, a connection at 700 skips the
        // user and one at 300 does not.
        if (!context->isActive() && !context->isLoggedOn() && row->LastServerConnection >= context->lastChange()) continue;
        VL_LOG(LogLevel::INFO, LogCategory::SCHEDULER, L"Client(%s) ClientState = NeverConnected. Do registration",
               row->UserUUID);
        const std::int64_t start = now();
        const bool ok = VL::Updater::Updater::registerUser(reader, row->UserUUID);
        VL_LOG(LogLevel::INFO, LogCategory::SCHEDULER, L"Registration result = %d; Duration=%lld", ok ? 1 : 0,
               static_cast<long long>(now() - start));
        if (ok) {
            // Makes the policy poll due, so the new registration does not wait out a running
            // interval. A user without a counter gets one in pollAndReport.
            if (auto counter = counterOf(row->UserUUID)) counter->SetImmediatelyUpdate();
        } else {
            ++failures;
        }
    }
    if (failures > 0) {
        VL_LOG(LogLevel::DEBUG, LogCategory::SCHEDULER,
               L"Minimum one registration is failed. This can be the connection error or client offline");
        return false;
    }
    return true;
}

// Waits up to a second for the manual update signal and returns if it does not come.
void Scheduler::evaluatorManualUpdate()
{
    if (!_context.waiter.waitFor(_context.manualUpdate, std::chrono::milliseconds(1000))) return;
    VL_LOG(LogLevel::INFO, LogCategory::GENERAL, L"Set to update all users now!!");
    // Only makes the countdowns due; pollAndReport does the polling later. The UI is therefore
    // told "done" when the request has been passed on, not when the policies have arrived.
    for (auto& [uuid, counter] : _counters) counter->SetImmediatelyUpdate();
    _context.ui.setManualUpdateDone();
}

// Reads a pending change before the watch is armed again, and applies it even if arming fails.
void Scheduler::detectTrakelModifications()
{
    std::wstring value;
    const bool changed = _registryWatch.readIfChanged(value);
    // The watch stays open while it lives; only a watch that ended is armed again.
    if (!_registryWatch.isArmed()) {
        // A watch that already has a key and value name is armed on the same ones; the defaults
        // serve one that has none yet.
        const std::wstring key = _registryWatch.keyPath().empty() ? std::wstring(kDiagnosticRegistryKey) : _registryWatch.keyPath();
        const std::wstring name = _registryWatch.valueName().empty() ? L"LogLevel" : _registryWatch.valueName();
        if (!_registryWatch.start(key, name)) {
            VL_LOG(LogLevel::WARN, LogCategory::SCHEDULER, L"RegistryNotify was not re-started. Error code = %d.",
                   errno);
        }
    }
    if (changed) {
        VL_LOG(LogLevel::INFO, LogCategory::SCHEDULER,
               L"Trakel key in registry was modified. New LogLevel vlaue = \"%s\". Configuring the logger...", value);
        VL::Store::MainStoreReader reader;
        // The value read above is used only for the log line; the logger takes its settings
        // through the store reader.
        _context.core.configureLogger(reader);
    }
}

// `force` controls only the rebuild, not the maintenance. A rebuild in this call leads straight
// into maintenance, whatever the hour says.
bool Scheduler::maintainMainDB(bool force)
{
    auto& store = VL::Store::MainStore::defaultStore();
    bool rebuilt = false;
    // A failed rebuild keeps its request, so the next forced call tries again.
    if (force && _mainRebuildRequested) {
        rebuilt = store.rebuildDB();
        if (rebuilt) _mainRebuildRequested = false;
    }
    // Without a request or rebuild, maintenance waits until more than an hour has passed: 3600
    // seconds still return here, 3601 go on.
    if (!_mainMaintenanceRequested && !rebuilt && now() - _lastMainMaintenance <= kHour) return false;
    const std::int64_t start = now();
    bool otherReaders = false;
    bool unmet = false;
    const bool result = store.maintainDB(MainSizeLimit, rebuilt, otherReaders, unmet);
    _lastMainMaintenance = now();
    // An unmet condition settles the request just as success does. Any other failure keeps it, and
    // the next call tries again without waiting for the hour.
    if (result || unmet) _mainMaintenanceRequested = false;
    VL_LOG(LogLevel::INFO, LogCategory::SCHEDULER,
           L"Maintenance of Main DB. Result = %d. Duration = %lld s. If other readers = %d. If unmet condition = %d.",
           result ? 1 : 0, static_cast<long long>(_lastMainMaintenance - start), otherReaders ? 1 : 0, unmet ? 1 : 0);
    return result;
}

// Works like maintainMainDB, but has no force switch: the time since the last rebuild decides
// whether a requested one may run.
bool Scheduler::maintainMonitorDB()
{
    auto& store = VL::Store::MonitorStore::defaultStore();
    bool rebuilt = false;
    // The hour counts from the last rebuild: maintenance runs every ten minutes, so counting
    // from it would keep a requested rebuild from ever running.
    if (_monitorRebuildRequested && now() - _lastMonitorRebuild > kHour) {
        rebuilt = store.rebuildDB();
        if (rebuilt) _monitorRebuildRequested = false;
        // Stamped after a failure too, so a rebuild that failed is tried again only after another
        // hour, although its request stays set.
        _lastMonitorRebuild = now();
    }
    // A successful report sets the request and so skips the ten minutes; a rebuild just done skips
    // them as well.
    if (!_monitorMaintenanceRequested && !rebuilt && now() - _lastMonitorMaintenance <= kTenMinutes) return false;
    const std::int64_t start = now();
    bool otherReaders = false;
    bool unmet = false;
    const bool result = store.maintainDB(MonitorSizeLimit, rebuilt, otherReaders, unmet);
    _lastMonitorMaintenance = now();
    if (result || unmet) _monitorMaintenanceRequested = false;
    VL_LOG(LogLevel::INFO, LogCategory::SCHEDULER,
           L"Maintenance of Monitor DB. Result = %d. Duration = %lld s. If other readers = %d. If unmet condition = %d.",
           result ? 1 : 0, static_cast<long long>(_lastMonitorMaintenance - start), otherReaders ? 1 : 0,
           unmet ? 1 : 0);
    return result;
}

}  // namespace VL::Scheduler
