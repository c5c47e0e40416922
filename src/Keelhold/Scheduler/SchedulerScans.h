#pragma once
// The Scheduler's scans and the machine's lockdown: starts a scan on the inventory task's own
// thread ("First Scan", "Scheduled Scan", "Lockdown Scan"), collects it when it has ended,
// and switches the SYSTEM row's IsLockdownEnabled, which goes on only after a successful scan
// while the server requests lockdown and goes off on the first tick that finds no request.
//
// One object per Scheduler. Everything runs on the Scheduler thread except stop() (from
// terminate on the Core's thread, and from destruction) and the task itself. The scan thread
// holder is guarded by one mutex: a thread is taken out of it and joined exactly once, by
// whoever takes it; stop() returns only when no scan thread is left, and nothing starts after
// it. The stores are the default stores.
#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "Keelhold/Inventory/InventoryManager.h"
#include "Keelhold/Scheduler/ScanSteps.h"
#include "Keelhold/Scheduler/TickWaiter.h"

namespace VL::Scheduler {

class SchedulerScans final : public ScanSteps {
public:
    // Shows or hides the scan icon of every user (the UI handler's setScanIconForAllUsers).
    using ScanIcon = std::function<void(bool scan)>;

    struct Options {
        VL::Inventory::InventoryManager::Timings task;
        // Ticks a requested lockdown waits before it scans again when the last scan left the
        // inventory empty (an hour of ticks: an empty scan does not fill itself by rescanning).
        int emptyInventoryBackoffTicks = 3600;
        // A scan is collected only once Run has lasted longer than this.
        std::int64_t collectAfterSeconds = 5;
    };

    const std::wstring firstScanName = L"First Scan";
    const std::wstring lockdownScanName = L"Lockdown Scan";
    const std::wstring scheduledScanName = L"Scheduled Scan";

    SchedulerScans(TickWaiter& waiter, ScanIcon scanIcon);
    SchedulerScans(TickWaiter& waiter, ScanIcon scanIcon, Options options);
    // Stops and joins a scan still running.
    ~SchedulerScans() override;
    SchedulerScans(const SchedulerScans&) = delete;
    SchedulerScans& operator=(const SchedulerScans&) = delete;

    void triggerNewScan(const std::wstring& reason) override;
    bool isLockdownEnabled() override;
    void collectFinishedScan(ScanLoopState& state) override;
    void handleLockdownRequest(ScanLoopState& state) override;
    void stop() override;

    // Starts a "Lockdown Scan" unless a scan runs.
    void runScanforLockdown();
    // Writes IsLockdownEnabled := on, lockdown requested and an inventory that is not empty.
    // The commit's result (false without a SYSTEM row).
    bool setLockdownMode(bool on);
    // The SYSTEM row's RequestedLockdownMode is 1 or 2; false without a row.
    bool isLockdownRequested();

    // A scan thread exists (running, or ended and not collected).
    bool scanHeld() const;
    // A scan thread whose task has returned waits for its collection.
    bool scanEnded() const;
    VL::Inventory::InventoryManager& inventory() { return _inventory; }

private:
    // Takes the thread out of the holder and joins it (outside the mutex).
    void joinTaken(std::shared_ptr<std::thread> thread);
    void accountFirstScan(ScanLoopState& state);

    TickWaiter& _waiter;
    ScanIcon _scanIcon;
    Options _options;
    VL::Inventory::InventoryManager _inventory;

    mutable std::mutex _holderMutex;
    std::condition_variable _joined;
    std::shared_ptr<std::thread> _scanThread;   // guarded by _holderMutex
    int _joining = 0;                          // threads taken out and not joined yet
    bool _stopped = false;
    // Set by the scan thread when taskAction has returned: only then is a join immediate
    // (the running flag is also clear before the task has begun and while it compacts).
    std::atomic<bool> _taskEnded{false};

    // Ticks left before the next lockdown scan after a scan that left the inventory empty.
    int _emptyBackoff = 0;
    bool _emptyLogged = false;
};

}  // namespace VL::Scheduler
