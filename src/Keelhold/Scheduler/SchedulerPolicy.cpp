// What a newly stored policy changes beyond the policy tables: the tray icon switches, the
// processing mode and log settings (SYSTEM), and whether the main store needs a rebuild.
#include "Keelhold/Scheduler/Scheduler.h"

#include "Keelhold/Scheduler/SchedulerCore.h"
#include "Keelhold/UIHandler/UIHandler.h"
#include "Platform/Clock/Clock.h"
#include "VlAgentCommon/Logger/Logger.h"
#include "VlAgentCommon/Store/Stores.h"

namespace VL::Scheduler {

using VL::Enums::LogLevel;

namespace E = VL::DBAdapter::Entities;

namespace {
std::int64_t now() { return VL::Platform::Clock::current().nowSeconds(); }
constexpr int kRebuildRowsPerUser = 10000;
constexpr double kRebuildKeptShare = 0.8;
}  // namespace

// Expects `before` to be a reader opened before the policy was stored, while `fresh` is opened
// here to see the result. The caller's `row` also predates the policy, so its settings are read
// again and only its identity is used.
void Scheduler::newPolicyReceived(const VL::Store::MainStoreReader& before, const E::SettingsEntity& row)
{
    _context.core.verdictsChanged();
    VL::Store::MainStoreReader fresh;
    if (row.UserSID != SystemSid) {
        if (auto current = fresh.selectSettingsEntityByUUIDOrSID(row.UserUUID)) {
            const bool hide = current->DisplaySystemTrayMenu == 0;
            const bool notify = current->DisplayNotifications != 0;
            _context.ui.setIconNotification(row.UserDomain + L"\\" + row.UserName, hide, notify);
        }
    } else if (auto system = fresh.selectSettingsEntityByUUIDOrSID(SystemSid)) {
        // An earlier request is dropped first, so a policy that matches the current mode again
        // cancels a pending switch. Equality means mismatch here: driverMode() true with the
        // setting at 1 gives true == true and requests a switch; with the setting at 0 nothing is
        // requested.
        _context.core.clearSwitchRequest();
        const bool noDriverWanted = system->DisablePreemptiveKernelModeAccessPrevention == 1;
        if (_context.core.driverMode() == noDriverWanted) _context.core.setSwitchRequest();
        _context.core.configureLogger(fresh);
    }
    // Lets the next maintainMainDB call run without waiting for its hour to pass.
    _mainMaintenanceRequested = true;
    countRowsForRebuild(before, fresh);
}

void Scheduler::countRowsForRebuild(const VL::Store::MainStoreReader& before, const VL::Store::MainStoreReader& fresh)
{
    const std::int64_t t0 = now();
    // A store at version 0 is not counted; the -1 ends the check below before any division.
    const long long oldCount = before.version() > 0 ? before.countAll<E::HashListsEntity>() : -1;
    const std::int64_t t1 = now();
    const long long newCount = fresh.countAll<E::HashListsEntity>();
    const std::int64_t t2 = now();
    const long long settingsCount = fresh.countAll<E::SettingsEntity>();
    const std::int64_t t3 = now();
    VL_LOG(LogLevel::DEBUG, LogCategory::SCHEDULER, L"Counting rows. Times: %lld, %lld, %lld.",
           static_cast<long long>(t1 - t0), static_cast<long long>(t2 - t1), static_cast<long long>(t3 - t2));
    if (_mainRebuildRequested) return;
    if (settingsCount <= 0 || newCount < 0 || oldCount <= 0) return;
    // Both conditions must hold. With 2 settings rows, 30000 old and 20000 new rows, 15000 exceeds
    // 10000 and 0.67 is below 0.8, so a rebuild is requested. The first division drops the
    // remainder: 20001 / 2 is 10000, which is not enough.
    if (oldCount / settingsCount > kRebuildRowsPerUser &&
        static_cast<double>(newCount) / static_cast<double>(oldCount) < kRebuildKeptShare) {
        _mainRebuildRequested = true;
    }
}

}  // namespace VL::Scheduler
