/*
 * Runs the walk on a thread of its own and lets its end or a stop request wake the owner through
 * one shared event. Construction sets up the walker, the event and, given a message path, the
 * messenger; doScan then starts the thread, the owner waits in waitForScanOr, and finalize joins
 * and reports. A stop message can arrive from construction on, so it acts only through the
 * walker's abort, an atomic flag and the event.
 */
#include "Siftwell/Driver/VlScan.h"

#include <chrono>
#include <exception>
#include <system_error>

#include "Platform/DeviceChannel/DeviceEvent.h"
#include "Siftwell/Driver/ProgramPaths.h"
#include "VlAgentCommon/Enums/Enums.h"
#include "VlAgentCommon/Logger/Logger.h"

using VL::Enums::LogLevel;

namespace VL::Scan {

namespace {

constexpr int kStartPauseMs = 1000;

}  // namespace

// The program-wide path is read at this moment, so the argument check must have filled it before.
VlScan::VlScan(const std::wstring& scanPath) : VlScan(scanPath, programMessagePath()) {}

VlScan::VlScan(const std::wstring& scanPath, const std::wstring& messagePath)
    : _scanPath(scanPath), _walker(std::make_shared<InventoryScan>()), _wake(VL::Platform::DeviceEvent::create())
{
    DbgPrint("Construct VlScan()\n");
    if (!_wake) throw std::runtime_error("cannot create the scan driver's wake event");
    if (!_scanPath.empty()) _walker->setScanPath(_scanPath);
    if (messagePath.empty()) {
        VL_LOG(LogLevel::INFO, LogCategory::GENERAL, L"Constractor VlScan,  NO messenger support. ");
        return;
    }
    // Tells that a path was given, not that initialize succeeded: a failed start leaves this true
    // and _messengerEstablished false.
    _messengerUsed = true;
    VL_LOG(LogLevel::INFO, LogCategory::GENERAL, L"Constractor VlScan,  messenger support. path=%s", messagePath);
    _messengerEstablished = _messenger.initialize(messagePath);
    DbgPrintW(L"Messenger client Init result %d", _messengerEstablished ? 1 : 0);
    if (!_messengerEstablished) return;
    VL_LOG(LogLevel::DEBUG, LogCategory::GENERAL, L"Mssenger Receiver is initialized");
    DbgPrintW(L"Mssenger Receiver is initialized.\n");
    // The handler is in place before run, so no message finds it unset, and the start is confirmed
    // last.
    _messenger.setCallback([this](std::int32_t id, MsgProtocol& message) { callbackFuncMsgHandle(id, message); });
    _messenger.run();
    _messenger.confirmProcStarted();
}

VlScan::~VlScan()
{
    // Never leave a walk running behind the driver: it uses the store the program ends next.
    if (_scanThread.joinable()) {
        // Without the abort the join would last as long as the rest of the walk; without the join,
        // destroying a joinable std::thread would end the program.
        _walker->abort();
        _scanThread.join();
    }
    // The callback dereferences _walker, so the messenger is shut down before that pointer is
    // dropped.
    if (_messengerEstablished) _messenger.shutdown();
    _walker.reset();
}

int VlScan::doScan()
{
    if (!_scanPath.empty()) _walker->setScanPath(_scanPath);
    if (_interrupted.load()) {
        // The service asked for the stop while the messenger was being set up.
        VL_LOG(LogLevel::DEBUG, LogCategory::GENERAL, L"The scan was stopped before it started.");
        _scanFinished = true;
        return 0;
    }
    VL_LOG(LogLevel::DEBUG, LogCategory::GENERAL, L"Starting scanning thread");
    DbgPrint("Starting scanning thread.\n");
    try {
        // The thread holds its own references to the walker and the event. It still writes
        // _scanFinished through this, so the driver must outlive it, which the destructor's join
        // ensures.
        std::shared_ptr<InventoryScan> walker = _walker;
        std::shared_ptr<VL::Platform::DeviceEvent> wake = _wake;
        _scanThread = std::thread([this, walker, wake] {
            walker->scan();
            // Set before the wake, so an owner woken by the end of the walk already sees
            // scanFinished() as true.
            _scanFinished = true;
            wake->set();
        });
    } catch (const std::exception& e) {
        VL_LOG(LogLevel::ERROR, LogCategory::GENERAL, L"Thread creation exception occured: %S", e.what());
        _scanFinished = true;
        return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(kStartPauseMs));
    return 0;
}

void VlScan::finalize()
{
    // The join comes first, so the end time is read after the scan thread's last write.
    joinScanThread();
    MsgProtocol message;
    const std::int64_t endTime = _walker->endTime();
    // The walker's end time alone decides the outcome: a positive one gives 2004 and that time,
    // anything else 2005 and 0, whatever _interrupted says.
    if (endTime > 0) {
        VL_LOG(LogLevel::INFO, LogCategory::GENERAL, L"Feedback scanning is completed, msgID = %d ", SCAN_FEEDBACK_COMPLETED);
        message.appendInt(SCAN_FEEDBACK_COMPLETED).appendInt(static_cast<std::int32_t>(endTime));
        _exitCode = SCAN_FEEDBACK_COMPLETED;
    } else {
        VL_LOG(LogLevel::INFO, LogCategory::GENERAL, L"Feedback scanning is inturrupted, msgID = %d ", SCAN_FEEDBACK_INTERRUPTED);
        message.appendInt(SCAN_FEEDBACK_INTERRUPTED).appendInt(0);
        _exitCode = SCAN_FEEDBACK_INTERRUPTED;
    }
    if (_messengerUsed) _messenger.sendMessageBack(message);
}

void VlScan::callbackFuncMsgHandle(const std::int32_t& messageId, const MsgProtocol& message)
{
    (void)message;   // only the id tells what to do
    VL_LOG(LogLevel::INFO, LogCategory::GENERAL, L">>> callbackFuncMsgHandle");
    DbgPrint("Callback: VlScan handling message...");
    VL_LOG(LogLevel::DEBUG, LogCategory::GENERAL, L"Received msgID = %d", messageId);
    DbgPrint("VlAgent received message, ID = %d", messageId);
    // The abort is for a walk in progress; the flag stops one that doScan has yet to start.
    if (messageId == MSG_CLIENT_SHUTDOWN || messageId == kScanStopMessage) {
        _walker->abort();
        setInterrupted();
    }
}

VlScan::Wake VlScan::waitForScanOr(int otherFd, int timeoutMs)
{
    using Pair = VL::Platform::DeviceEvent::PairWait;
    switch (_wake->waitOr(otherFd, timeoutMs)) {
    case Pair::Signalled: return Wake::Scan;
    case Pair::OtherReady: return Wake::Other;
    case Pair::TimedOut: return Wake::TimedOut;
    case Pair::Failed: break;
    }
    return Wake::Failed;
}

void VlScan::joinScanThread()
{
    // A joined thread is no longer joinable, so a repeated call returns at once.
    if (_scanThread.joinable()) _scanThread.join();
}

void VlScan::setInterrupted()
{
    _interrupted = true;
    _wake->set();
}

}  // namespace VL::Scan
