// Construction, the component's life and the user monitoring loop; messages to the tray
// programs are in UiMessages.cpp, the event sender in UiEventSender.cpp.
#include "Keelhold/UIHandler/UIHandler.h"

#include <chrono>
#include <exception>

#include "Keelhold/UIHandler/UiResendQueue.h"
#include "Keelhold/UIHandler/UiTexts.h"
#include "Keelhold/UIHandler/UiUsers.h"
#include "Platform/DeviceChannel/DeviceEvent.h"
#include "Platform/Process/ProcessFacts.h"
#include "Platform/Process/ProcessHandle.h"
#include "VlAgentCommon/Accounts/AccountHelpers.h"
#include "VlAgentCommon/Enums/Enums.h"
#include "VlAgentCommon/Logger/Logger.h"
#include "VlAgentCommon/Store/Stores.h"

namespace VL::UIHandler {

using VL::Enums::LogLevel;

namespace {

constexpr std::size_t kProcessListRoom = 10240;
// With the default step of 5 seconds, an unrequested scan comes about once a minute.
constexpr int kLoopSteps = 12;
// Requested scans are taken one per loop step, so by default a logon is followed up for about 25
// seconds.
constexpr std::int32_t kScansPerLogon = 5;

}  // namespace

UIHandler::UIHandler(std::shared_ptr<VL::Platform::DeviceEvent> manualUpdate)
    : UIHandler(std::move(manualUpdate), Timings{})
{
}

UIHandler::UIHandler(std::shared_ptr<VL::Platform::DeviceEvent> manualUpdate, Timings timings)
    : _timings(timings), _manualUpdate(std::move(manualUpdate)), _messenger(std::make_unique<MsgMaster>(timings.messenger))
{
    // The callback keeps a bare pointer to this handler, so the messenger must be stopped before
    // the handler's members go.
    _messenger->setCallback([this](std::int32_t messageId, MsgProtocol& message) { cbMessageHandleFunc(messageId, message); });
    _messenger->setMonitor(1);
}

UIHandler::~UIHandler()
{
    stopSender();
    VL_LOG(LogLevel::DEBUG, LogCategory::GUI, L"~UIHandler() destructor called");
    // A messenger started by hand (without initialize) is stopped here too.
    _messenger->stopWaitingRequest();
    // Reset by hand because _messenger is declared before the mutexes and the event queue:
    // implicit destruction would take those away first, while the messenger still existed.
    _messenger.reset();
}

// Blocks the calling thread: after starting the messenger and the sender it runs the user loop,
// and returns only once terminate() ends that loop. The lifecycle lock is released before the
// loop, since terminate() needs it. An exception leaves when the messenger does not start.
void UIHandler::initialize()
{
    VL_LOG(LogLevel::INFO, LogCategory::GUI, L"UIHandler initializing >>>");
    {
        std::lock_guard lifecycle(_lifecycle);
        _messenger->start();
        if (!_messenger->isRunning()) {
            VL_LOG(LogLevel::ERROR, LogCategory::GUI, L"Messenger master is not runing. Interrupt!!");
            throw VL::ComponentFailure(42, "the messenger master did not start");
        }
        // Set here, under the lifecycle lock: a terminate() that comes while the loop starts
        // must still end it.
        _running = true;
        startSender();
    }
    initAndMonitorUsers();
}

void UIHandler::terminate()
{
    VL_LOG(LogLevel::DEBUG, LogCategory::GUI, L"UIHandler is shutdown.");
    std::lock_guard lifecycle(_lifecycle);
    {
        // The flag changes under the mutex that pause() waits with. Otherwise the change could
        // fall between its check and its sleep, and the notification would be lost until the time
        // ran out.
        std::lock_guard lock(_stopMutex);
        _running = false;
    }
    _stopChanged.notify_all();
    stopSender();
    _messenger->stopWaitingRequest();
}

bool UIHandler::pause(int ms)
{
    std::unique_lock lock(_stopMutex);
    // wait_for returns the predicate's value, true once stopped, hence the negation. Spurious
    // wake-ups do not shorten the wait, and a handler already stopped returns at once.
    return !_stopChanged.wait_for(lock, std::chrono::milliseconds(ms), [this] { return !_running.load(); });
}

// Scans at once and again after firstRescanMs, then loops: each step waits and takes at most one
// requested scan, and every twelfth step is followed by a scan of its own.
void UIHandler::initAndMonitorUsers()
{
    try {
        VL_LOG(LogLevel::INFO, LogCategory::GUI, L"initializing user monitoring");
        scanUsers();
        if (!pause(_timings.firstRescanMs)) return;
        scanUsers();
        for (;;) {
            for (int step = 0; step < kLoopSteps; ++step) {
                if (!_running) return;
                if (!pause(_timings.loopStepMs)) return;
                bool taken = false;
                {
                    // The lock covers only the counter. Scanning happens after its release, so
                    // AsyncScan callers never wait for a pass over the processes.
                    std::lock_guard lock(_crScansPending);
                    if (_pendingScans > 0) {
                        --_pendingScans;
                        taken = true;
                    }
                }
                if (taken) scanUsers();
            }
            scanUsers();
        }
    } catch (const std::exception& e) {
        VL_LOG(LogLevel::ERROR, LogCategory::GUI, L"Exception %S caught in initAndMonitorUsers().", e.what());
        throw;
    }
}

// The name is only logged; the scans requested here look at the processes of all users.
void UIHandler::DoLoginMSG(const std::wstring& userName)
{
    VL_LOG(LogLevel::INFO, LogCategory::MONITOR, L"DoLoginMSG: Finding new User:%s", userName);
    AsyncScan();
}

void UIHandler::AsyncScan()
{
    VL_LOG(LogLevel::INFO, LogCategory::GUI, L"AsyncScan called with %u scans requested",
           static_cast<std::uint32_t>(kScansPerLogon));
    std::int32_t pending = 0;
    {
        std::lock_guard lock(_crScansPending);
        // Raises the count to five instead of adding five, so a burst of logons cannot pile up
        // scans: with 3 pending, a new logon gives 5, not 8.
        if (_pendingScans < kScansPerLogon) _pendingScans = kScansPerLogon;
        pending = _pendingScans;
    }
    VL_LOG(LogLevel::INFO, LogCategory::GUI, L"AsyncScan: %u scans now pending ", static_cast<std::uint32_t>(pending));
}

std::int32_t UIHandler::pendingScans() const
{
    std::lock_guard lock(_crScansPending);
    return _pendingScans;
}

// Makes one pass and does nothing unless the handler is running. A standard exception ends this
// pass only; it is logged here and does not reach the user loop.
void UIHandler::scanUsers()
{
    if (!_running) return;
    try {
        const std::vector<pid_t> pids = VL::Platform::ProcessFacts::listProcessIds();
        if (pids.empty()) {
            VL_LOG(LogLevel::DEBUG, LogCategory::GUI, L"can't enum processes - Error: %u", 0u);
            return;
        }
        // A list of 10240 ids or more is not scanned even in part; 10239 is the most that is
        // handled.
        if (pids.size() >= kProcessListRoom) {
            VL_LOG(LogLevel::DEBUG, LogCategory::GUI, L"too many processes - buffer to small");
            return;
        }
        for (const pid_t pid : pids) {
            // Checked again for each process, so a terminate() during a long pass takes effect at
            // the next id.
            if (!_running) return;
            if (pid == 0) continue;
            auto process = VL::Platform::ProcessHandle::open(pid);
            // A process may end between the listing and this call, so an id that cannot be opened
            // is passed over.
            if (!process) continue;
            if (IsLocalServiceNetworkService(pid)) continue;
            std::wstring userUuid;
            if (!initNewAgentUIIfNew(userUuid, std::move(process), pid)) {
                VL_LOG(LogLevel::WARN, LogCategory::GUI, L"Cannot launch new Trayden");
            }
        }
    } catch (const std::exception& e) {
        VL_LOG(LogLevel::ERROR, LogCategory::MONITOR, L"Exception %s caught in scan().", std::string(e.what()));
    }
}

// True also covers the cases where nothing has to be started: the user already has a client, has
// no UUID, is a system user, or the process is not interactive. False means that the user could
// not be determined or that no new tray program was started.
bool UIHandler::initNewAgentUIIfNew(std::wstring& userUuid, std::shared_ptr<VL::Platform::ProcessHandle> process,
                                    pid_t pid)
{
    const std::wstring key = getProcessUserName(process);
    if (key.empty()) {
        VL_LOG(LogLevel::ERROR, LogCategory::GUI, L"Cannot determine domain/username. ");
        return false;
    }
    // Comes before the store lookup because a user usually owns many processes; once a client
    // exists, the rest of them end here cheaply.
    if (_messenger->hasClient(key)) return true;
    {
        // The block closes the store reader before the clients lock is taken and the program is
        // started.
        VL::Store::MainStoreReader reader;
        userUuid = getUserUUIDbyName(reader, key);
    }
    if (userUuid.empty() || isSystemUser(userUuid) || !isInteractiveProcess(pid)) return true;

    VL_LOG(LogLevel::INFO, LogCategory::GUI, L"Launch a new Trayden for user (%s)", key);
    const std::wstring command = trayCommand(_trayProgramName);
    VL_LOG(LogLevel::INFO, LogCategory::GUI, L"Creating the following gui: %s. Errorcode = %u", command, 0u);

    // Held from the start to the first UI state, so the start confirmation finds the state.
    std::lock_guard clients(_messenger->clientsLock());
    // Negative means the start failed and 0 that the messenger already lists this client. Only a
    // positive result goes on to set the first UI state, so an existing client's state is not
    // overwritten.
    const std::int64_t started = _messenger->createProcessAsClient(std::move(process), pid, command);
    if (started < 0) return false;
    if (started == 0) {
        VL_LOG(LogLevel::DEBUG, LogCategory::GUI, L"User's Trayden.exe is existing in messenger wrappwer's list.");
        return false;
    }
    _messenger->setClientState(key, UiState{userUuid, _defaultIconName, false, true}.message());
    return true;
}

}  // namespace VL::UIHandler
