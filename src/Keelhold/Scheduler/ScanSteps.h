#pragma once
// The scan and lockdown work inside the Scheduler's loop: the scans it starts ("First Scan",
// "Scheduled Scan", "Lockdown Scan"), the collection of a finished scan and the lockdown step
// of each tick. The Scheduler calls these on its own thread in the order of its tick; stop()
// comes from terminate() (another thread) and from the Scheduler's destruction.
#include <cstdint>
#include <string>

namespace VL::Scheduler {

// The loop's own flags that the scan steps read and change.
struct ScanLoopState {
    std::int64_t runStart = 0;       // seconds since 1970 when Run began
    bool exchangeEnabled = false;    // policy polls and reports may run
    bool firstScanPending = false;   // the scan started for a missing inventory is not accounted for
    bool lockdownOn = false;         // the SYSTEM row's IsLockdownEnabled as last read
};

class ScanSteps {
public:
    virtual ~ScanSteps() = default;
    // Starts a scan unless one runs (or stop() came first); `reason` names it in the log.
    virtual void triggerNewScan(const std::wstring& reason) = 0;
    // The SYSTEM row's IsLockdownEnabled; false without a row (tick step 3).
    virtual bool isLockdownEnabled() = 0;
    // Collects a scan that has ended (tick step 5).
    virtual void collectFinishedScan(ScanLoopState& state) = 0;
    // Turns lockdown on or off as the SYSTEM row requests (tick step 11).
    virtual void handleLockdownRequest(ScanLoopState& state) = 0;
    // No scan starts from now on; a running one is ended and its thread joined, exactly once
    // whoever calls first. Safe from any thread, any number of times.
    virtual void stop() = 0;
};

}  // namespace VL::Scheduler
