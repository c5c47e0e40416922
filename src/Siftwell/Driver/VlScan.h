#pragma once
// The scanner's driver: owns the walker, the scan thread that runs it and the program's
// messenger client. It starts the walk, turns a stop message from the service into an abort
// of the walk, and at the end reports the outcome as the feedback message (when a message
// path was given) and as the exit code the program returns.
//
// Threads: the owner's thread (construction, doScan, the wait, finalize, destruction), the
// messenger's wait thread (callbackFuncMsgHandle: sets flags and wakes the owner, nothing
// else) and the scan thread (through the walker only). The flags are atomic; no lock.
// A stop request is kept from construction on: nothing clears it, so a request that arrives
// while the messenger is being set up still stops the walk.
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include "Siftwell/Scan/InventoryScan.h"
#include "VlAgentCommon/MsgClient/MsgClient.h"
#include "VlAgentCommon/MsgProtocol/MsgProtocol.h"

namespace VL::Platform {
class DeviceEvent;
}

namespace VL::Scan {

// Message ids of the scanner's messenger; the two feedback ids are also its exit codes.
inline constexpr std::int32_t SCAN_FEEDBACK_COMPLETED = 2004;
inline constexpr std::int32_t SCAN_FEEDBACK_INTERRUPTED = 2005;
inline constexpr std::int32_t MSG_CLIENT_SHUTDOWN = 1001;
inline constexpr std::int32_t kScanStopMessage = 2002;

class VlScan {
public:
    // The message path is the program-wide one (programMessagePath).
    explicit VlScan(const std::wstring& scanPath);
    // Attaches the messenger when `messagePath` is not empty.
    VlScan(const std::wstring& scanPath, const std::wstring& messagePath);
    // Stops and joins a scan thread that is still running.
    ~VlScan();
    VlScan(const VlScan&) = delete;
    VlScan& operator=(const VlScan&) = delete;

    // Starts the scan thread and returns after a pause of 1000 ms: 0, or -1 when no thread
    // could be started. A stop requested before the call starts no walk.
    int doScan();
    // Joins the scan thread, sends the feedback message when the messenger is used and sets
    // the exit code (2004 for a completed walk, else 2005).
    void finalize();
    // The messenger's callback: 1001 and 2002 stop the walk; other ids are only logged.
    void callbackFuncMsgHandle(const std::int32_t& messageId, const MsgProtocol& message);

    // What the owner's wait woke for.
    enum class Wake { Scan, Other, TimedOut, Failed };
    // Waits up to timeoutMs for the end of the scan thread or a stop request (Scan), or for
    // `otherFd` to turn readable (Other; a pidfd: that process ended).
    Wake waitForScanOr(int otherFd, int timeoutMs);
    // The same without another descriptor.
    Wake waitForScan(int timeoutMs) { return waitForScanOr(-1, timeoutMs); }
    // True once the scan thread's body has returned, or when doScan started none.
    bool scanFinished() const { return _scanFinished.load(); }
    // Waits for the scan thread's end (nothing when there is none).
    void joinScanThread();

    bool messengerUsed() const { return _messengerUsed; }
    bool messengerEstablished() const { return _messengerEstablished; }
    bool interrupted() const { return _interrupted.load(); }
    // Marks the scan as stopped from outside and wakes the owner's wait.
    void setInterrupted();
    std::int32_t exitCode() const { return _exitCode; }
    InventoryScan& walker() { return *_walker; }

private:
    bool _messengerUsed = false;
    std::atomic<bool> _interrupted{false};
    MsgClient _messenger;
    std::wstring _scanPath;
    std::thread _scanThread;
    std::shared_ptr<InventoryScan> _walker;
    bool _messengerEstablished = false;
    std::int32_t _exitCode = 0;
    std::atomic<bool> _scanFinished{false};
    // Set by the scan thread's end and by a stop request.
    std::shared_ptr<VL::Platform::DeviceEvent> _wake;
};

}  // namespace VL::Scan
