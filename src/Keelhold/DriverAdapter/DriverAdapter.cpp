/*
 * Sets up and ends the connection to the driver and sends it requests. initialize goes through
 * services, device, session, protection and a forget before the workers start; stopDriver ends the
 * session, closes the device and then stops the services. The device channel and the session event
 * are shared pointers guarded by _deviceMutex: callers copy the pointer under the lock and use it
 * outside, so a close elsewhere cannot destroy it during a request. Replies and forgets meet at
 * _verdictsMutex, where the verdict epoch decides whether an allow may still be sent for any
 * opener.
 */
#include "Keelhold/DriverAdapter/DriverAdapter.h"

#include <unistd.h>

#include "Keelhold/DriverAdapter/DriverReply.h"
#include "Keelhold/DriverAdapter/DriverSession.h"
#include "Keelhold/ProcessProvider/VerdictEpoch.h"
#include "Platform/DeviceChannel/DeviceStatus.h"
#include "VlAgentCommon/Enums/Enums.h"
#include "VlAgentCommon/Logger/Logger.h"

namespace VL::DriverAdapter {

using VL::Enums::LogLevel;
namespace Status = VL::Platform::DeviceStatus;

namespace {

// What the adapter passes to the service operations.
constexpr int StartAttempts = 1;
constexpr int StartWaitMs = 1000;
constexpr int StartStatusChecks = 3;
constexpr int StopStatusChecks = 3;
constexpr int StopWaitMs = 2000;
// A failure of an operation that is not bound: the service control manager is not there.
constexpr int ManagerNotOpened = -2;
constexpr int NotEnoughMemory = 8;
// How long a just-started driver may take to serve its device: 40 x 50 ms.
constexpr int DeviceOpenAttempts = 40;
constexpr int DeviceOpenPauseMs = 50;

}  // namespace

DriverAdapter::DriverAdapter(Handler handler, FileCallback fileCallback, UserCallback userCallback,
                             DriverServices services)
    : ProcessProvider(std::move(handler)),
      _fileCallback(std::move(fileCallback)),
      _services(std::move(services)),
      _processList(std::move(userCallback)) {}

// The workers call back into this object: they must be gone before its members.
DriverAdapter::~DriverAdapter() {
    // The device is closed second, because workers finishing their verdicts still send them
    // through it.
    stop();
    closeDevice();
}

void DriverAdapter::setFileCallback(FileCallback fileCallback) { _fileCallback = std::move(fileCallback); }

// The copy keeps the channel alive for the caller, though another thread may close it meanwhile.
std::shared_ptr<VL::Platform::DeviceChannel> DriverAdapter::device() const {
    std::lock_guard lock(_deviceMutex);
    return _device;
}

std::shared_ptr<VL::Platform::DeviceEvent> DriverAdapter::sessionEvent() const {
    std::lock_guard lock(_deviceMutex);
    return _sessionEvent;
}

// A snapshot: the lock is released before the channel is asked, so the device may close right
// after a true answer.
bool DriverAdapter::isDeviceOpen() const {
    const auto channel = device();
    return channel && channel->isOpen();
}

// The event is held from the driver's acceptance of the session until endSession takes it, so this
// turns false as soon as an end begins, before the driver has been told.
bool DriverAdapter::isSessionOpen() const { return sessionEvent() != nullptr; }

void DriverAdapter::shutdownAndWake() {
    // The flag goes first, so that the woken thread already finds it set; with no session there is
    // nothing to wake.
    shutdown();
    if (const auto event = sessionEvent()) event->set();
}

std::optional<VL::ProcessListManager::ProcessList::Entry> DriverAdapter::listedProcess(std::uint32_t pid) const {
    std::lock_guard lock(_processListMutex);
    const auto* entry = _processList.find(pid);
    if (!entry) return std::nullopt;
    return *entry;
}

// A missing device is reported as a status like the driver's own, so callers need just one
// comparison with Success. The lock is not held while the request runs, so a slow request does not
// hold up device().
std::uint32_t DriverAdapter::control(std::uint32_t code, const void* input, std::uint32_t inputLength, void* output,
                                     std::uint32_t outputLength, std::uint32_t* bytesReturned) {
    const auto channel = device();
    if (!channel) return Status::InvalidHandle;
    return channel->control(code, input, inputLength, output, outputLength, bytesReturned);
}

// Moving the pointer out under the lock leaves one caller with the channel; a second call finds
// null and does nothing. The close itself runs outside the lock.
void DriverAdapter::closeDevice() {
    std::shared_ptr<VL::Platform::DeviceChannel> channel;
    {
        std::lock_guard lock(_deviceMutex);
        channel = std::move(_device);
    }
    if (channel) channel->close();
}

// Each failing step clears _active and returns false without starting the workers. Services that
// startDriver has started are left running.
bool DriverAdapter::initialize() {
    if (!startDriver()) {
        _active = false;
        return false;
    }
    VL_LOG(LogLevel::INFO, LogCategory::ADAPTER, L"DriverAdapter is initializing.");
    if (!initDevice()) {
        _active = false;
        return false;
    }
    if (!initSession()) {
        // A device without a session is of no use, and a later initialize needs it closed.
        closeDevice();
        _active = false;
        return false;
    }
    // The result is not looked at: when the driver refuses the protection, the initialisation
    // still goes on.
    enableProtection();
    // The driver may keep allows of an earlier run of the service, whose policy may have changed
    // since (one stored just before a crash was never followed by its forget): start from none.
    forgetVerdicts();
    start();
    return true;
}

// Reads the start types but changes none. The driver alone decides the result: at system start the
// start call must return 0, even if the driver already runs; at another type a running driver is
// used as it is, and a stopped one gives false. Once the driver is accepted, trouble with the
// helper changes the log but not the result.
bool DriverAdapter::startDriver() {
    VL_LOG(LogLevel::INFO, LogCategory::ADAPTER,
           L"Change the VlDriver, VlDriverHelper start types to system start and start the services.");
    const auto query = [this](const wchar_t* name, std::uint32_t& type) {
        return _services.queryStartType ? _services.queryStartType(name, type) : ManagerNotOpened;
    };
    const auto running = [this](const wchar_t* name) {
        return _services.waitForServiceStatus && _services.waitForServiceStatus(SERVICE_RUNNING, name, 1, 0);
    };
    const auto startService = [this](const wchar_t* name) {
        return _services.start ? _services.start(name, StartAttempts, StartWaitMs, StartStatusChecks)
                               : ManagerNotOpened;
    };

    // The helper gives the self-protection only: without it the driver still serves.
    std::uint32_t helperType = 0;
    const bool helperInstalled = query(DRIVER_HELPER_SERVICE, helperType) == 0;
    if (!helperInstalled) {
        VL_LOG(LogLevel::WARN, LogCategory::ADAPTER,
               L"Failed to query the VlDriverHelper services, maybe not correct installed.");
    }
    std::uint32_t driverType = 0;
    if (query(DRIVER_SERVICE, driverType) != 0) {
        VL_LOG(LogLevel::WARN, LogCategory::ADAPTER, L"Failed to query the VlDriver services, maybe not correct installed.");
        return false;
    }
    const bool driverRunning = running(DRIVER_SERVICE);
    if (driverRunning) VL_LOG(LogLevel::INFO, LogCategory::ADAPTER, L"***** VLDRIVER WAS STARTED *****");
    if (driverType == SERVICE_SYSTEM_START) {
        VL_LOG(LogLevel::INFO, LogCategory::ADAPTER, L"The VlDriver will be started.");
        if (startService(DRIVER_SERVICE) != 0) {
            VL_LOG(LogLevel::WARN, LogCategory::ADAPTER, L"Failed to start the VlDriver.");
            return false;
        }
        VL_LOG(LogLevel::INFO, LogCategory::ADAPTER, L"***** VLDRIVER HAS BEEN STARTED *****");
    } else if (!driverRunning) {
        VL_LOG(LogLevel::WARN, LogCategory::ADAPTER,
               L"***** VLDRIVER IS NOT STARTED, the start type is configured to a non-automatic type and will not be started now *****");
        return false;
    }

    if (!helperInstalled) return true;
    const bool helperRunning = running(DRIVER_HELPER_SERVICE);
    if (helperRunning) VL_LOG(LogLevel::INFO, LogCategory::ADAPTER, L"***** VLDRIVERHELPER WAS STARTED *****");
    if (query(DRIVER_HELPER_SERVICE, helperType) != 0) return true;
    if (helperType == SERVICE_SYSTEM_START) {
        if (startService(DRIVER_HELPER_SERVICE) == 0) {
            VL_LOG(LogLevel::INFO, LogCategory::ADAPTER,
                   L"***** VLDRIVERHELPER HAS BEEN STARTED, SELF PROTECTION IS ENABLED *****");
        } else {
            VL_LOG(LogLevel::WARN, LogCategory::ADAPTER,
                   L"Failed to start the VlDriverHelper, self-protection is disabled.");
        }
    } else if (!helperRunning) {
        VL_LOG(LogLevel::WARN, LogCategory::ADAPTER,
               L"***** VLDRIVERHELPER IS NOT STARTED, the start type is configured to a non-automatic type and will not be started now, the self-protection is disabled *****");
    }
    return true;
}

// Only FileNotFound is tried again; another status ends the attempt at once. The lock is held
// throughout, so with 40 pauses of 50 ms callers of device() can wait about 2 s. A closed channel
// still stored in _device is replaced, while an open one is a failure.
bool DriverAdapter::initDevice() {
    std::lock_guard lock(_deviceMutex);
    if (_device && _device->isOpen()) {
        VL_LOG(LogLevel::ERROR, LogCategory::ADAPTER,
               L"Failed to initialize to the VlDriver, the driver handle is already in use.");
        return false;
    }
    std::uint32_t status = 0;
    auto channel = VL::Platform::DeviceChannel::open(DRIVER_DEVICE_NAME, status);
    // A driver service counts as running once its program runs, which may be a moment before
    // it serves its device: a device not there yet is asked for again, for a bounded time.
    for (int attempt = 0; !channel && status == Status::FileNotFound && attempt < DeviceOpenAttempts; ++attempt) {
        ::usleep(DeviceOpenPauseMs * 1000);
        channel = VL::Platform::DeviceChannel::open(DRIVER_DEVICE_NAME, status);
    }
    if (!channel) {
        VL_LOG(LogLevel::ERROR, LogCategory::ADAPTER, L"Failed to create driver device, ErrorCode=%d .", status);
        return false;
    }
    _device = std::move(channel);
    return true;
}

bool DriverAdapter::initSession() {
    {
        // Refreshed before the session opens, so that the list is filled by the time the driver's
        // first events are handled.
        std::lock_guard lock(_processListMutex);
        _processList.refresh();
    }
    const auto channel = device();
    auto event = VL::Platform::DeviceEvent::create();
    if (!channel || !event) {
        VL_LOG(LogLevel::ERROR, LogCategory::ADAPTER,
               L"Failed to initialize the VlDriver session, cannot open driver device, ErrorCode=%d .",
               channel ? NotEnoughMemory : static_cast<int>(Status::InvalidHandle));
        return false;
    }
    const auto session = DriverSession::standard(static_cast<std::uint64_t>(event->handle()->value())).toBytes();
    const std::uint32_t status = channel->control(IOCTL_OPEN_SESSION, session.data(),
                                                  static_cast<std::uint32_t>(session.size()), nullptr, 0, nullptr,
                                                  {event->handle()});
    if (status != Status::Success) {
        VL_LOG(LogLevel::ERROR, LogCategory::ADAPTER,
               L"Failed to initialize the VlDriver session, cannot open driver device, ErrorCode=%d .", status);
        event->close();
        return false;
    }
    // Stored only after the driver accepted, so a refused session does not show as open.
    std::lock_guard lock(_deviceMutex);
    _sessionEvent = std::move(event);
    return true;
}

// The return value tells whether a device was open, and is true also when there was no session to
// end. Whether the driver accepted the end is told by status, which stays untouched on false. With
// signal set, a thread waiting on the event is woken.
bool DriverAdapter::endSession(int& status, bool signal) {
    if (!isDeviceOpen()) return false;
    status = STATUS_NORMAL;
    // Taken first: of a stop and the woken thread's own end, only one finds the session.
    std::shared_ptr<VL::Platform::DeviceEvent> event;
    {
        std::lock_guard lock(_deviceMutex);
        event = std::move(_sessionEvent);
    }
    if (!event) return true;
    // The event is already taken here, so an end that the driver refuses is not sent a second
    // time.
    const std::uint32_t result = control(IOCTL_END_SESSION, nullptr, 0);
    if (result != Status::Success) {
        VL_LOG(LogLevel::ERROR, LogCategory::ADAPTER, L"Failed to end the VlDriver session, ErrorCode=%d.", result);
        status = STATUS_DEVICE_FAILED;
    }
    // Signalled before it is closed, since the event is of no use for waking a waiter afterwards.
    if (signal) event->set();
    event->close();
    return true;
}

// False means that no device is open and nothing else: a refusal is logged and still gives true,
// as the process may be protected already.
bool DriverAdapter::enableProtection() {
    if (!isDeviceOpen()) return false;
    const auto input = processIdInput(static_cast<std::uint32_t>(::getpid()));
    const std::uint32_t status = control(IOCTL_PROTECT_PROCESS, input.data(), static_cast<std::uint32_t>(input.size()));
    if (status != Status::Success) {
        VL_LOG(LogLevel::WARN, LogCategory::ADAPTER,
               L"Failed to add the current process to the driver protection, it might already exist. ErrorCode=%d.",
               status);
    }
    return true;
}

bool DriverAdapter::disableProtection() {
    if (!isDeviceOpen()) return false;
    const std::uint32_t status = control(IOCTL_DISABLE_PROTECTION, nullptr, 0);
    if (status != Status::Success) {
        VL_LOG(LogLevel::ERROR, LogCategory::ADAPTER, L"Failed to disable the driver protection, ErrorCode=%d.", status);
        return false;
    }
    VL_LOG(LogLevel::INFO, LogCategory::ADAPTER, L"Protection has been disabled.");
    return true;
}

// Process id 0 stands for every process and uses a request without input; 1234, for example, is
// sent as the input of the per-process request.
bool DriverAdapter::enableOpenFileReport(std::uint32_t processId) {
    if (!isDeviceOpen()) return false;
    std::uint32_t status = 0;
    if (processId != 0) {
        const auto input = processIdInput(processId);
        status = control(IOCTL_REPORT_OPEN_FILES_PID, input.data(), static_cast<std::uint32_t>(input.size()));
    } else {
        status = control(IOCTL_REPORT_OPEN_FILES_ALL, nullptr, 0);
    }
    if (status != Status::Success) {
        VL_LOG(LogLevel::ERROR, LogCategory::ADAPTER, L"Failed to enable Open File Report, PID=%d, ErrorCode=%d.",
               processId, status);
        return false;
    }
    VL_LOG(LogLevel::INFO, LogCategory::ADAPTER, L"***** Open File Report START, PID=%d >>>", processId);
    return true;
}

// The request names no process, so it cannot end the report of one process alone; the 0 in the
// messages is a fixed value.
bool DriverAdapter::disableOpenFileReport() {
    if (!isDeviceOpen()) return false;
    const std::uint32_t status = control(IOCTL_REPORT_OPEN_FILES_OFF, nullptr, 0);
    if (status != Status::Success) {
        VL_LOG(LogLevel::ERROR, LogCategory::ADAPTER, L"Failed to disable Open File Report, PID=%d, ErrorCode=%d.", 0,
               status);
        return false;
    }
    VL_LOG(LogLevel::INFO, LogCategory::ADAPTER, L"***** Open File Report END, PID=%d <<<", 0);
    return true;
}

// The epoch advances even without a device, so allows decided before it still lose their
// any-opener mark. The lock leaves two orders: a reply sent first is covered by the forget that
// follows, and a reply that comes later already sees the new epoch.
bool DriverAdapter::forgetVerdicts() {
    std::lock_guard lock(_verdictsMutex);
    VL::ProcessProvider::VerdictEpoch::advance();
    if (!isDeviceOpen()) return false;
    const std::uint32_t status = control(IOCTL_FORGET_VERDICTS, nullptr, 0);
    tellUnhashedAnswers();
    if (status != Status::Success) {
        VL_LOG(LogLevel::DEBUG, LogCategory::ADAPTER, L"The VlDriver keeps no verdicts to forget, ErrorCode=%d.", status);
        return false;
    }
    VL_LOG(LogLevel::INFO, LogCategory::ADAPTER, L"The VlDriver forgets the verdicts it kept.");
    return true;
}

// Changes the types for the next start; no service is started or stopped here. The protection is
// lifted for the change and asked for again afterwards. Failures are logged, and the result is
// true regardless.
bool DriverAdapter::setDriverSystemStart(bool systemStart) {
    disableProtection();
    const std::uint32_t type = systemStart ? SERVICE_SYSTEM_START : SERVICE_DEMAND_START;
    const auto change = [&](const wchar_t* name) {
        return _services.changeStartType ? _services.changeStartType(name, type) : ManagerNotOpened;
    };
    if (change(DRIVER_HELPER_SERVICE) != 0) {
        VL_LOG(LogLevel::WARN, LogCategory::ADAPTER,
               systemStart ? L"Failure to change the VlDriverHelper start type to system start, they will not be started next time."
                           : L"Failure to change the VlDriverHelper start type to demand start.");
    }
    if (change(DRIVER_SERVICE) != 0) {
        VL_LOG(LogLevel::WARN, LogCategory::ADAPTER,
               systemStart ? L"Failure to change the VlDriver start type to system start, they will not be started next time."
                           : L"Failure to change the VlDriver start type to demand start.");
    }
    enableProtection();
    return true;
}

// False only when the device is neither open nor can be opened, and then the services are left as
// they are. Otherwise the result is true whatever the service operations return.
bool DriverAdapter::stopDriver() {
    if (!isDeviceOpen()) {
        std::uint32_t status = 0;
        auto channel = VL::Platform::DeviceChannel::open(DRIVER_DEVICE_NAME, status);
        if (!channel) {
            VL_LOG(LogLevel::ERROR, LogCategory::ADAPTER, L"Failed to create driver device, ErrorCode=%d .", status);
            return false;
        }
        channel->control(IOCTL_DISABLE_PROTECTION, nullptr, 0, nullptr, 0, nullptr);
        channel->control(IOCTL_ALLOW_STOP, nullptr, 0, nullptr, 0, nullptr);
        channel->close();
    } else {
        disableProtection();
        const std::uint32_t status = control(IOCTL_ALLOW_STOP, nullptr, 0);
        if (status != Status::Success) {
            VL_LOG(LogLevel::WARN, LogCategory::ADAPTER, L"Failed to send allow stop the VlDriver, ErrorCode=%d.", status);
        }
        // Set before endSession signals the event, so the adapter thread it wakes already finds
        // the shutdown.
        shutdown();
        int ended = 0;
        if (endSession(ended, true)) {
            VL_LOG(LogLevel::DEBUG, LogCategory::ADAPTER, L"The DriverAdapter stopped to handle driver events.");
            closeDevice();
        }
    }
    VL_LOG(LogLevel::INFO, LogCategory::ADAPTER, L"Stop the VlDriverHelper and VlDriver.");
    if (_services.stopService) {
        _services.stopService(DRIVER_HELPER_SERVICE, StopStatusChecks, StopWaitMs);
        _services.stopService(DRIVER_SERVICE, StopStatusChecks, StopWaitMs);
    }
    VL_LOG(LogLevel::INFO, LogCategory::ADAPTER,
           L"Change the VlDriver, VlDriverHelper start types to demand start, they will not be started next time.");
    if (_services.changeStartType) {
        // While the driver stays stopped at demand start, a later initialize fails in startDriver;
        // setDriverSystemStart(true) sets the type back.
        _services.changeStartType(DRIVER_SERVICE, SERVICE_DEMAND_START);
        _services.changeStartType(DRIVER_HELPER_SERVICE, SERVICE_DEMAND_START);
    }
    return true;
}

// True only when the driver took the verdict for a start it still held. A block, or an allow for
// one opener, is sent without the lock, since only an allow for any opener is tied to an epoch.
bool DriverAdapter::reply(std::uint64_t processId, std::uint64_t parentProcessId, bool block, bool anyOpener,
                          std::uint64_t epoch) {
    std::unique_lock<std::mutex> lock(_verdictsMutex, std::defer_lock);
    if (anyOpener && !block) {
        // For example, an allow decided in epoch 4 while a later epoch is current goes out with
        // anyOpener false. The lock is held until the request has returned, which keeps a forget
        // from coming between the check and the reply.
        lock.lock();
        // Decided on a policy the driver has since been told to forget: this opener's alone.
        anyOpener = epoch == VL::ProcessProvider::VerdictEpoch::current();
    }
    const auto bytes = DriverReply{processId, parentProcessId, block, anyOpener}.toBytes();
    const std::uint32_t status = control(IOCTL_REPLY, bytes.data(), static_cast<std::uint32_t>(bytes.size()));
    if (lock.owns_lock()) lock.unlock();
    // Narrowed for the messages only; the reply carried the full 64-bit id.
    const auto pid = static_cast<std::uint32_t>(processId);
    if (status == Status::NotFound) {
        // The driver holds no such start any more: it let it pass itself (its deadline, a full
        // queue, a session's end). Whatever the verdict said, the program ran.
        VL_LOG(LogLevel::WARN, LogCategory::ADAPTER,
               L"The driver had already let the start of PID=%d pass; its verdict (%s) came too late.", pid,
               block ? L"block" : L"allow");
        return false;
    }
    if (status != Status::Success) {
        VL_LOG(LogLevel::ERROR, LogCategory::ADAPTER, L"Failed to send answer to VlDriver ErrorCode=%d.", status);
        return false;
    }
    if (block) {
        VL_LOG(LogLevel::DEBUG, LogCategory::ADAPTER, L"Process has been blocked successfully, blocked PID=%d.", pid);
    } else {
        VL_LOG(LogLevel::DEBUG, LogCategory::ADAPTER, L"Process has been allowed successfully, allowed PID=%d.", pid);
    }
    return true;
}

}  // namespace VL::DriverAdapter
