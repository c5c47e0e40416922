#pragma once
// One inventory scan: starts the scanner program (vl_bin/Siftwell.exe of the install folder)
// with the service's log settings, checks it once a second, kills it when the running flag is
// cleared, reads its exit code, records the time of a finished scan in the SYSTEM user's row
// and makes the new scan data visible to the service (compaction, else a version advance).
//
// The owner runs taskAction() on a thread of its own, one scan at a time; the running and the
// success flags are atomic and are all the owner shares with that thread while it runs. The
// scan path is written only while no scan thread exists.
//
// Linux: the scanner is started by VL::Platform::startProcess (no shell, the service's own
// identity, environment and folder); the process handle is its pidfd; a kill is SIGKILL, so
// the exit code of a killed scanner is not chosen. Exit codes above 255 arrive through the
// shared table (212 -> 2004, 213 -> 2005); a death by a signal counts as a failure.
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "Keelhold/MsgMaster/MsgMaster.h"
#include "Platform/Process/StartProcess.h"

namespace VL::Inventory {

class InventoryManager {
public:
    // The scanner's exit codes the task tells apart.
    static constexpr std::int32_t kScanCompleted = 2004;
    static constexpr std::int32_t kScanInterrupted = 2005;

    // Waits of a scan; tests shorten them.
    struct Timings {
        std::chrono::milliseconds supervisionStep{1000};   // check of the running flag
        std::chrono::milliseconds compactionPause{1000};   // between tries while readers are active
        int compactionTries = 5;
    };

    // A failure of the embedded messenger master's construction propagates.
    InventoryManager();
    explicit InventoryManager(Timings timings);
    ~InventoryManager();
    InventoryManager(const InventoryManager&) = delete;
    InventoryManager& operator=(const InventoryManager&) = delete;

    // Runs one scan to its end; only logs when a scan is already running. Never throws.
    void taskAction();
    // Starts the command line suspended, resumes it; 0 on success, else the system error code
    // (with `process` empty).
    int startProcess(const std::wstring& commandLine, pid_t& processId,
                     std::unique_ptr<VL::Platform::StartedProcess>& process);
    // The SYSTEM row's LastInventoryScan := time. Always true.
    bool updateLastScanStamp(std::int64_t time);

    // The scanner's command line as taskAction starts it (empty when the scan path is refused).
    std::wstring commandLine() const;

    bool isRunning() const { return _running.load(); }
    // Ends a running scan at its next check (the Scheduler's way to stop it).
    void clearRunning() { _running.store(false); }
    // No scan starts from now on; a running one ends at its next check.
    void stop();
    bool isStopped() const { return _stopped.load(); }
    // The last scan ended with 2004 (cleared when a scan starts).
    bool succeeded() const { return _success.load(); }

    void setScanPath(const std::wstring& scanPath) { _scanPath = scanPath; }
    const std::wstring& scanPath() const { return _scanPath; }

private:
    // Waits for the end of the scanner; false when the running flag was cleared first (the
    // scanner is then killed).
    bool supervise(VL::Platform::StartedProcess& process, std::optional<int>& waitStatus);
    void handleExit(const std::optional<int>& waitStatus);
    void compactScanStore();

    Timings _timings;
    std::wstring _scanPath;
    std::atomic<bool> _success{false};
    std::atomic<bool> _running{false};
    std::atomic<bool> _stopped{false};
    // Kept as the service builds one for each task; its request thread is never started and
    // nothing is exchanged with the scanner through it.
    MsgMaster _messenger;
};

}  // namespace VL::Inventory
