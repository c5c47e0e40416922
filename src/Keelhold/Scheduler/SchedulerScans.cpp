/*
 * Runs at most one inventory scan at a time on its own thread and derives the machine's lockdown
 * flag from the outcome. A trigger puts a thread into the holder; a later tick takes it out, joins
 * it and, if the task succeeded, writes the flag to the SYSTEM row. After each write the flag is
 * read back, so the loop state follows what was stored, not what was asked for. The holder, the
 * stop flag and the joining count share one mutex, and no join happens while it is held.
 */
#include "Keelhold/Scheduler/SchedulerScans.h"

#include <chrono>
#include <exception>

#include "Platform/Clock/Clock.h"
#include "VlAgentCommon/DBAdapter/Entities/ScanEntities.h"
#include "VlAgentCommon/Enums/Enums.h"
#include "VlAgentCommon/Logger/Logger.h"
#include "VlAgentCommon/Registry/RegistrySettings.h"
#include "VlAgentCommon/Store/Stores.h"

namespace VL::Scheduler {

using VL::DBAdapter::Entities::InventoryEntity;
using VL::DBAdapter::Entities::SettingsEntity;
using VL::Enums::ClientLockdownMode;
using VL::Enums::LogLevel;

namespace {

constexpr const wchar_t* kSystemSid = L"S-1-5-18";

std::shared_ptr<SettingsEntity> systemRow(const VL::Store::MainStoreReader& reader)
{
    return reader.selectSettingsEntityByUUIDOrSID(kSystemSid);
}

bool requestsLockdown(const SettingsEntity& row)
{
    return row.RequestedLockdownMode == ClientLockdownMode::Enabled ||
           row.RequestedLockdownMode == ClientLockdownMode::ReportedAsEnabled;
}

const wchar_t* boolText(bool value)
{
    return value ? L"true" : L"false";
}

}  // namespace

SchedulerScans::SchedulerScans(TickWaiter& waiter, ScanIcon scanIcon) : SchedulerScans(waiter, std::move(scanIcon), Options())
{
}

SchedulerScans::SchedulerScans(TickWaiter& waiter, ScanIcon scanIcon, Options options)
    : _waiter(waiter), _scanIcon(std::move(scanIcon)), _options(options), _inventory(options.task)
{
}

SchedulerScans::~SchedulerScans()
{
    stop();
}

bool SchedulerScans::scanHeld() const
{
    std::lock_guard lock(_holderMutex);
    return _scanThread != nullptr;
}

bool SchedulerScans::scanEnded() const
{
    std::lock_guard lock(_holderMutex);
    return _scanThread != nullptr && _taskEnded.load();
}

// The stop check, the check for a held scan and the creation of the thread happen under one lock.
// stop() therefore either finds the new thread in the holder or has already set _stopped, and no
// thread slips past it. A scan that has ended but is not yet collected also blocks a new one.
void SchedulerScans::triggerNewScan(const std::wstring& reason)
{
    {
        std::lock_guard lock(_holderMutex);
        if (_stopped) {
            VL_LOG(LogLevel::INFO, LogCategory::SCHEDULER, L"%s: The scheduler is stopping. No scan is started.", reason);
            return;
        }
        if (_scanThread) {
            VL_LOG(LogLevel::INFO, LogCategory::SCHEDULER, L"%s: A scan is currently running", reason);
            return;
        }
        VL_LOG(LogLevel::INFO, LogCategory::SCHEDULER, L"%s: No scan is runing. To Run a scan", reason);
        const std::wstring scanPath = getScanPath();
        if (!scanPath.empty()) _inventory.setScanPath(scanPath);
        // Must be cleared before the thread starts: a true left by the previous scan would make
        // the new one look ended, and collecting it would block the tick in join.
        _taskEnded.store(false);
        _scanThread = std::make_shared<std::thread>([this] {
            _inventory.taskAction();   // catches what it throws
            _taskEnded.store(true);
        });
    }
    // Outside the mutex, so stop() can take the thread during this pause.
    if (!_inventory.isRunning()) _waiter.sleepFor(std::chrono::milliseconds(1000));
    if (_scanIcon) _scanIcon(true);
}

void SchedulerScans::runScanforLockdown()
{
    if (!scanHeld()) {
        triggerNewScan(lockdownScanName);
        return;
    }
    VL_LOG(LogLevel::WARN, LogCategory::SCHEDULER,
           L"A scan is running. wait this scann to finish and use the inventory directly.");
}

// The caller must have raised _joining under the same lock in which it emptied the holder. The
// join itself runs unlocked, and the count drops only afterwards, so a zero count tells stop()
// that no taken thread is still running.
void SchedulerScans::joinTaken(std::shared_ptr<std::thread> thread)
{
    if (thread && thread->joinable()) thread->join();
    std::lock_guard lock(_holderMutex);
    --_joining;
    _joined.notify_all();
}

// Does nothing until a scan can be joined without a wait. With the default of 5 seconds and a
// runStart of 100, the first collection can happen at 106. A failed scan is joined and its icon
// hidden, but lockdown and exchangeEnabled keep their values.
void SchedulerScans::collectFinishedScan(ScanLoopState& state)
{
    if (VL::Platform::Clock::current().nowSeconds() - state.runStart <= _options.collectAfterSeconds) return;
    std::shared_ptr<std::thread> thread;
    {
        std::lock_guard lock(_holderMutex);
        if (!_scanThread || !_taskEnded.load() || _inventory.isRunning() || !_scanThread->joinable()) return;
        thread = std::move(_scanThread);
        ++_joining;
    }
    joinTaken(std::move(thread));
    if (_scanIcon) _scanIcon(false);
    if (_inventory.succeeded()) {
        setLockdownMode(true);
        state.lockdownOn = isLockdownEnabled();
        state.exchangeEnabled = true;
    }
}

// Can be called again: a second call finds the holder empty and only waits for joins in progress.
// The task is told to stop before the join, as the join lasts until taskAction returns.
void SchedulerScans::stop()
{
    std::shared_ptr<std::thread> thread;
    {
        std::lock_guard lock(_holderMutex);
        _stopped = true;
        _inventory.stop();
        thread = std::move(_scanThread);
        if (thread) ++_joining;
    }
    if (thread) joinTaken(std::move(thread));
    // A collection on another thread may still be joining the last one.
    std::unique_lock lock(_holderMutex);
    _joined.wait(lock, [this] { return _joining == 0; });
}

bool SchedulerScans::isLockdownEnabled()
{
    VL::Store::MainStoreReader reader;
    const auto row = systemRow(reader);
    return row && row->IsLockdownEnabled;
}

bool SchedulerScans::isLockdownRequested()
{
    VL::Store::MainStoreReader reader;
    const auto row = systemRow(reader);
    return row && requestsLockdown(*row);
}

// `on` is only a wish: the stored value also needs the server's request and at least one inventory
// row. With on and a request but a count of 0, false is written and the backoff starts. A scan
// store at version 0 leaves the count at -1, which has the same effect.
bool SchedulerScans::setLockdownMode(bool on)
{
    int count = -1;
    {
        VL::Store::ScanStoreReader reader;
        if (reader.version() > 0) count = reader.countAll<InventoryEntity>();
    }
    bool requested = false;
    bool value = false;
    bool result = false;
    {
        VL::Store::MainStoreWriter writer;
        const auto row = systemRow(writer.uncommittedReader());
        requested = row && requestsLockdown(*row);
        // In lockdown only the inventory's files run: with none at all nothing would.
        value = on && requested && count >= 1;
        if (row) {
            // The change goes into a copy, so the row that was read stays as it was. Without a
            // SYSTEM row nothing is written and the result stays false.
            auto copy = std::make_unique<SettingsEntity>(*row);
            copy->IsLockdownEnabled = value;
            if (writer.addOrUpdateEntity(copy) > 0) result = writer.commit();
        }
        VL_LOG(LogLevel::INFO, LogCategory::SCHEDULER,
               L"Setting the lockdown mode of the machine to '%s'. Ret='%s'; Num unique hashes in DB = %d.",
               boolText(value), boolText(result), count);
    }
    // Switching off, or finding no request, enters neither branch and leaves the backoff alone.
    // The warning appears once per empty spell, until lockdown can go on or the request is
    // withdrawn.
    if (on && requested && count < 1) {
        _emptyBackoff = _options.emptyInventoryBackoffTicks;
        if (!_emptyLogged) {
            VL_LOG(LogLevel::WARN, LogCategory::SCHEDULER,
                   L"Lockdown is requested, but the inventory holds no file: lockdown stays off. The next lockdown "
                   L"scan waits %d ticks.",
                   _emptyBackoff);
            _emptyLogged = true;
        }
    } else if (value) {
        _emptyBackoff = 0;
        _emptyLogged = false;
    }
    return result;
}

// Until the task has succeeded firstScanPending stays set, so the next tick tries again and no
// lockdown scan is started meanwhile.
void SchedulerScans::accountFirstScan(ScanLoopState& state)
{
    if (!_inventory.succeeded()) return;   // a later tick
    setLockdownMode(true);
    state.lockdownOn = isLockdownEnabled();
    state.firstScanPending = false;
}

// Decides in a fixed order: no request switches lockdown off and resets the backoff, a pending
// first scan is settled next, and only then may a lockdown scan start. The scan's result is
// applied later by collectFinishedScan, not here.
void SchedulerScans::handleLockdownRequest(ScanLoopState& state)
{
    if (!isLockdownRequested()) {
        _emptyBackoff = 0;
        _emptyLogged = false;
        if (state.lockdownOn) {
            setLockdownMode(false);
            state.lockdownOn = isLockdownEnabled();
        }
        return;
    }
    if (state.firstScanPending) {
        accountFirstScan(state);
        return;
    }
    if (state.lockdownOn) return;
    // Each tick that gets this far uses up one step: a backoff of 3600 skips 3600 ticks and the
    // one after them scans.
    if (_emptyBackoff > 0) {
        --_emptyBackoff;
        return;
    }
    runScanforLockdown();
}

}  // namespace VL::Scheduler
