// The per-user exchanges of each tick: policy poll and event report, client information and
// the inventory upload.
#include "Keelhold/Scheduler/Scheduler.h"

#include "Keelhold/Reporter/EventsHandler.h"
#include "Keelhold/Reporter/Reporter.h"
#include "Keelhold/Transfer/Response.h"
#include "Keelhold/Updater/Updater.h"
#include "Keelhold/UserContextManager/UserContextManager.h"
#include "Keelhold/UserContextManager/UserSettingsHelper.h"
#include "Platform/Clock/Clock.h"
#include "VlAgentCommon/Logger/Logger.h"
#include "VlAgentCommon/Store/Stores.h"

#include <algorithm>

namespace VL::Scheduler {

using VL::Enums::LogLevel;

namespace E = VL::DBAdapter::Entities;
using VL::Enums::ClientState;
using VL::Updater::Updater;

namespace {
std::int64_t now() { return VL::Platform::Clock::current().nowSeconds(); }
constexpr std::int64_t kFlushSeconds = 5;
constexpr std::int32_t kConfirmationLimit = 2;
constexpr std::int64_t kClientInfoRecheckSeconds = 120;
}  // namespace

// The stop flag is checked between users, so an exchange already begun is completed first. Passing
// false keeps a requested rebuild out of this loop; only maintenance may run after each user.
void Scheduler::triggerReportandUpdate(const SettingsRows& rows)
{
    for (const auto& row : rows) {
        if (!_running.load()) return;
        pollAndReport(*row);
        maintainMainDB(false);
    }
}

// Polls for policy and then reports events, each when its countdown has run out. A user seen for
// the first time is polled at once, and a disabled user is polled only after a successful ping.
void Scheduler::pollAndReport(const E::SettingsEntity& row)
{
    bool counterIsNew = false;
    auto counter = counterOf(row.UserUUID);
    if (!counter) {
        counter = addCounter(row);
        counterIsNew = true;
    } else {
        counter->reportInterval = row.MinimumReportingIntervalSeconds;
        // A shortened interval takes effect at once: with 3600 left and a new interval of 300, the
        // countdown drops to 300. A longer interval leaves the remaining time unchanged.
        counter->reportCountdown = std::min(counter->reportCountdown, row.MinimumReportingIntervalSeconds);
        counter->updateInterval = row.PollingIntervalSeconds;
        counter->updateCountdown = std::min(counter->updateCountdown, row.PollingIntervalSeconds);
    }
    // The counter is created before this return, so initRegistration finds one to make due once
    // registration succeeds. Without that the first poll would not be immediate, because
    // counterIsNew is false by then.
    if (row.ClientState == ClientState::NeverConnected) return;

    // countdownUpdater / countdownReporter are true while the countdown still runs.
    bool updateDue = counterIsNew || (row.IsVLEnabled && !counter->countdownUpdater());
    bool reportDue = false;
    if (row.ClientState == ClientState::Connected) {
        // Asked before IsVLEnabled is looked at, so the report countdown is consulted for disabled
        // users too, unlike the update countdown above.
        const bool ranOut = !counter->countdownReporter();
        reportDue = ranOut && row.IsVLEnabled;
    }

    if (!updateDue) {
        if (reportDue) {
            report(row);
            return;
        }
        // The newer of failure and success counts as contact, so an unreachable server is not
        // pinged on every tick. With contact at 1000 and an interval of 600, the ping is skipped
        // up to 1599 and sent at 1600.
        const std::int64_t lastContact = std::max(row.LastConnectionFailure, row.LastServerConnection);
        if (lastContact + row.OnlineValidationIntervalSeconds > now()) return;
        bool reachable = false;
        {
            VL::Store::MainStoreReader reader;
            Updater::pingServer(reader, row.UserUUID, reachable);
        }
        // Only a disabled user whose server answers goes on to the poll, which gives it a way to
        // receive a policy that enables it. Enabled users wait for their own countdown.
        if (row.IsVLEnabled || !reachable) return;
        counter->updateInterval = row.PollingIntervalSeconds;
        counter->updateCountdown = row.PollingIntervalSeconds;
    }

    {
        // Opened before the poll because newPolicyReceived needs it as the old state to compare
        // row counts with.
        VL::Store::MainStoreReader reader;
        bool policyReceived = false;
        const std::int64_t start = now();
        const bool ok = Updater::receivePolicy(reader, row.UserUUID, policyReceived);
        VL_LOG(LogLevel::INFO, LogCategory::SCHEDULER, L"(UserUUID = %s) Policy pulling result = %d; Duration=%lld",
               row.UserUUID, ok ? 1 : 0, static_cast<long long>(now() - start));
        if (ok) {
            if (policyReceived) {
                std::shared_ptr<E::SettingsEntity> fresh;
                {
                    VL::Store::MainStoreReader freshReader;
                    fresh = freshReader.selectSettingsEntityByUUIDOrSID(row.UserUUID);
                }
                // The schedule is built from the row as stored after the poll; `row` still holds
                // the values from before it.
                if (fresh) {
                    addScheduleItem(*fresh);
                    _schedule.updateScheduleStartTime();
                }
                // A first poll that brings a policy is followed by a report in the same tick,
                // whatever the report countdown says.
                if (counterIsNew) reportDue = true;
                newPolicyReceived(reader, row);
            }
            // A successful poll, with or without a policy, lets reportClientInformation send again
            // for a user that had reached its limit.
            confirmations(row.UserUUID) = 0;
        }
    }
    if (reportDue) report(row);
}

void Scheduler::report(const E::SettingsEntity& row)
{
    // Comes before the monitor reader is opened, so that events still held by the handler can be
    // part of this report.
    _context.events.moveToDB(kFlushSeconds);
    bool ok = false;
    const std::int64_t start = now();
    {
        VL::Store::MainStoreReader mainReader;
        VL::Store::MonitorStoreReader monitorReader;
        ok = VL::Reporter::Reporter::reportEvents(mainReader, monitorReader, row.UserUUID);
    }
    VL_LOG(LogLevel::INFO, LogCategory::SCHEDULER, L"(UserUUID = %s) Report to server. result = %d; Duration=%lld",
           row.UserUUID, ok ? 1 : 0, static_cast<long long>(now() - start));
    if (ok) {
        // Both requests are served by maintainMonitorDB. Maintenance can run at its next call,
        // while the rebuild still waits until an hour has passed since the last one.
        _monitorMaintenanceRequested = true;
        _monitorRebuildRequested = true;
    }
}

// Sends when the driver state, applied lockdown mode or committed policy count differs from what
// the context holds, or else when the last logon time has changed. A policy in the answer can
// alter these values again, hence the limit on repeated confirmations.
void Scheduler::reportClientInformation()
{
    VL_LOG(LogLevel::DEBUG, LogCategory::SCHEDULER, L"Report client information to the server and maybe get policy.");
    VL::Store::MainStoreReader reader;
    for (const auto& row : reader.select<E::SettingsEntity>()) {
        if (!_running.load()) return;
        // At 2 unsettled confirmations the user is skipped until a successful policy poll or
        // inventory upload sets the count back to 0.
        if (row->ClientState != ClientState::Connected || confirmationsOf(row->UserUUID) >= kConfirmationLimit) continue;
        auto* context = _context.userContexts.getUserContext(row->UserSID);
        if (!context) {
            VL_LOG(LogLevel::WARN, LogCategory::SCHEDULER, L"No user context for sid \"%s\".", row->UserSID);
            continue;
        }
        VL::UserContextManager::LockdownState current;
        VL::Transfer::Response::getLockdownState(current, reader, *row, context->committedPolicyCount());
        const VL::UserContextManager::LockdownState stored = context->lockdownState();
        if (current.driverEnabled == stored.driverEnabled && current.appliedLockdownMode == stored.appliedLockdownMode &&
            current.committedPolicies == stored.committedPolicies) {
            // With an unchanged state the logon time is looked up at most once in this period:
            // after a check at 1000, ticks up to 1120 skip the user and 1121 checks again.
            std::int64_t& checked = _clientInfoChecks[row->UserUUID];
            if (checked + kClientInfoRecheckSeconds >= now()) continue;
            const std::int64_t lastLogon = VL::UserContextManager::UserSettingsHelper::getLastLogonTime(*row, context);
            checked = now();
            if (lastLogon == context->lastLogonTimeSent()) continue;
        }
        VL_LOG(LogLevel::INFO, LogCategory::SCHEDULER, L"Prepare to send client(%s) report", row->UserUUID);
        // For SYSTEM without a token, a successful send does not renew the check time, so it does
        // not put off the next logon check.
        const bool stamp = context->getToken() != nullptr || row->UserSID != SystemSid;
        bool policyReceived = false;
        const std::int64_t start = now();
        const bool ok = Updater::sendClientInfoAndReceivePolicy(reader, row->UserUUID, policyReceived);
        VL_LOG(LogLevel::INFO, LogCategory::SCHEDULER, L"Sending client info result = %d; Duration=%lld", ok ? 1 : 0,
               static_cast<long long>(now() - start));
        // Counted before the result is known, so failed sends use up the limit too. Two answers in
        // a row that each bring a policy take it from 0 to 2: the second logs the warning and
        // later ticks skip the user. An answer without a policy resets it.
        std::int32_t& count = confirmations(row->UserUUID);
        ++count;
        if (!ok) continue;
        if (policyReceived) {
            newPolicyReceived(reader, *row);
            if (count > 1) {
                VL_LOG(LogLevel::WARN, LogCategory::SCHEDULER,
                       L"The server is giving us new policy on each policy confirmation for user \"%s\". We reached the "
                       L"limit of %d confirmations and won't confirm the last policy.",
                       row->UserUUID, kConfirmationLimit);
            }
        } else {
            count = 0;
        }
        if (stamp) _clientInfoChecks[row->UserUUID] = now();
    }
}

// Uploads the inventory for each enabled, connected user whose last report is older than the last
// SYSTEM scan. With a scan at 5000, a report stamped 4999 leads to an upload and one stamped 5000
// does not. A failed upload moves on to the next user and leaves the confirmation count as it was.
void Scheduler::sendResultToServer()
{
    VL::Store::MainStoreReader reader;
    VL::Store::ScanStoreReader scanReader;
    VL::Store::MonitorStoreReader monitorReader;
    const std::int64_t lastScan = systemLastInventoryScan(reader);
    for (const auto& row : reader.select<E::SettingsEntity>()) {
        if (!_running.load()) return;
        if (!row->IsVLEnabled || row->ClientState != ClientState::Connected || row->LastInventoryReport >= lastScan) {
            continue;
        }
        VL_LOG(LogLevel::INFO, LogCategory::SCHEDULER, L"Sending inventory data for user \"%s\"...", row->UserName);
        bool policyReceived = false;
        const std::int64_t start = now();
        const bool ok =
            Updater::sendInventory(reader, scanReader, monitorReader, row->UserUUID, lastScan, policyReceived);
        VL_LOG(LogLevel::INFO, LogCategory::SCHEDULER, L"Send inventory data. result = %d; Duration=%lld", ok ? 1 : 0,
               static_cast<long long>(now() - start));
        if (!ok) continue;
        // `reader` was opened before the upload, as newPolicyReceived requires of its first
        // argument.
        if (policyReceived) newPolicyReceived(reader, *row);
        confirmations(row->UserUUID) = 0;
    }
}

}  // namespace VL::Scheduler
