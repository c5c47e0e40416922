// The service run-time of ServiceStarter: dispatcher, service main, control handler, the
// stop-pending reporter and the worker that runs and stops the Core.
#include "Keelhold/Starter/ServiceStarter.h"

#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "Platform/Console/TerminationSignals.h"
#include "Platform/Service/Dispatcher.h"
#include "VlAgentCommon/Enums/Enums.h"
#include "VlAgentCommon/Logger/Logger.h"
#include "VlAgentCommon/Strings/StringHelpers.h"

namespace VL::Starter {

using VL::Enums::LogLevel;
namespace Svc = VL::Platform::Service;
using namespace std::chrono_literals;

namespace {

constexpr std::uint32_t StartWaitHintMs = 3000;
constexpr std::uint32_t StopWaitHintMs = 240000;
constexpr auto StopPendingRepeat = 15s;
constexpr auto StopEventPoll = 1000ms;
constexpr std::uint32_t AcceptedControls = Svc::Accept::Shutdown | Svc::Accept::SessionChange;

// A manual-reset event.
class Event {
public:
    void set()
    {
        std::lock_guard lock(_mutex);
        _set = true;
        _changed.notify_all();
    }
    bool waitFor(std::chrono::milliseconds time)
    {
        std::unique_lock lock(_mutex);
        return _changed.wait_for(lock, time, [this] { return _set; });
    }
    void wait()
    {
        std::unique_lock lock(_mutex);
        _changed.wait(lock, [this] { return _set; });
    }

private:
    std::mutex _mutex;
    std::condition_variable _changed;
    bool _set = false;
};

// The process-wide run-time state. Reports are made under the mutex, so every report sends a
// whole, consistent record and check points rise in the order the manager sees them.
struct Runtime {
    std::mutex mutex;
    std::optional<Svc::StatusHandle> handle;
    Svc::ServiceStatus status;
    std::uint32_t checkPoint = 1;
    bool failed = false;           // the Core failed: exit code 1066 and its result
    std::int32_t coreResult = 0;
    bool stopPendingStarted = false;
    bool stopped = false;          // nothing is reported after STOPPED

    Event done;
    Event stop;
    Event workerEnded;
    std::thread worker;
    std::thread reporter;          // the one stop-pending reporter, once a shutdown came
};

Runtime& runtime()
{
    static Runtime r;
    return r;
}

void report(std::uint32_t state, std::uint32_t controls, std::uint32_t waitHint)
{
    Runtime& r = runtime();
    std::lock_guard lock(r.mutex);
    if (!r.handle || r.stopped) return;
    r.stopped = state == Svc::State::Stopped;
    const bool pending = state == Svc::State::StartPending || state == Svc::State::StopPending;
    r.status.serviceType = static_cast<std::uint32_t>(Svc::ServiceType::OwnProcess);
    r.status.currentState = state;
    r.status.controlsAccepted = controls;
    r.status.win32ExitCode = r.failed ? ServiceStarter::ServiceSpecificError : 0;
    r.status.serviceSpecificExitCode =
        r.failed ? static_cast<std::uint32_t>(r.coreResult) : ServiceStarter::ServiceSpecificError;
    r.status.checkPoint = pending ? r.checkPoint++ : 0;
    r.status.waitHint = waitHint;
    Svc::reportStatus(*r.handle, r.status);
}

}  // namespace

int ServiceStarter::runDispatcher()
{
    Runtime& r = runtime();
    std::optional<VL::Platform::Console::SignalWatch> signals;
    // Our own SIGTERM is the machine's shutdown too (SIGINT as well: nobody types at a service).
    signals.emplace([](int) { controlHandler(Svc::Control::Shutdown, 0, nullptr); });
    const std::uint32_t error = Svc::runDispatcher(ServiceName, &ServiceStarter::serviceMain);
    signals.reset();
    if (error != 0) reportEventLog(L"StartServiceCtrlDispatcher", error);
    if (r.worker.joinable()) r.worker.join();
    // No worker runs now, or none ever did (a shutdown signal while the dispatcher failed):
    // the stop-pending reporter must end before the process-wide state goes.
    r.workerEnded.set();
    std::thread reporter;
    {
        std::lock_guard lock(r.mutex);
        reporter = std::move(r.reporter);
    }
    if (reporter.joinable()) reporter.join();
    std::lock_guard lock(r.mutex);
    return error != 0 || r.failed ? 1 : 0;
}

void ServiceStarter::serviceMain(const std::vector<std::wstring>&)
{
    Runtime& r = runtime();
    std::uint32_t error = 0;
    const auto handle = Svc::registerControlHandler(ServiceName, &ServiceStarter::controlHandler, error);
    if (!handle) {
        reportEventLog(L"RegisterServiceCtrlHandler", error);
        return;
    }
    {
        std::lock_guard lock(r.mutex);
        r.handle = handle;
    }
    report(Svc::State::StartPending, 0, StartWaitHintMs);
    report(Svc::State::Running, AcceptedControls, 0);
    try {
        std::lock_guard lock(r.mutex);
        r.worker = std::thread(&ServiceStarter::serviceWorker);
    } catch (const std::system_error& e) {
        // Without a worker nothing runs the Core: the service stops as failed.
        reportEventLog(L"CreateThread", static_cast<std::uint32_t>(e.code().value()));
        std::lock_guard lock(r.mutex);
        r.failed = true;
        r.coreResult = -1;
        r.done.set();
    }
    r.done.wait();
    report(Svc::State::Stopped, AcceptedControls, 0);
}

std::uint32_t ServiceStarter::controlHandler(std::uint32_t control, std::uint32_t, void*)
{
    Runtime& r = runtime();
    switch (control) {
    case Svc::Control::Stop:
    case Svc::Control::Shutdown:
    case Svc::Control::Preshutdown: {
        r.stop.set();
        {
            // One reporter, whether the manager's control or our own SIGTERM came first.
            std::lock_guard lock(r.mutex);
            if (r.stopPendingStarted) return 0;
            r.stopPendingStarted = true;
        }
        report(Svc::State::StopPending, AcceptedControls, StopWaitHintMs);
        try {
            std::thread reporter(&ServiceStarter::stopPendingReporter);
            std::lock_guard lock(r.mutex);
            r.reporter = std::move(reporter);
        } catch (const std::system_error&) {
            // Without the reporter the worker's end still stops the service.
        }
        return 0;
    }
    case Svc::Control::Interrogate:
        return 0;
    default:
        return Svc::Error::CallNotImplemented;
    }
}

int ServiceStarter::stopPendingReporter()
{
    Runtime& r = runtime();
    while (!r.workerEnded.waitFor(std::chrono::duration_cast<std::chrono::milliseconds>(StopPendingRepeat))) {
        report(Svc::State::StopPending, AcceptedControls, StopWaitHintMs);
    }
    // The worker sets it too: the service stops even when this thread could not be started.
    r.done.set();
    return 0;
}

void ServiceStarter::serviceWorker()
{
    Runtime& r = runtime();
    auto core = std::async(std::launch::async, &Starter::coreRun);
    for (;;) {
        if (r.stop.waitFor(StopEventPoll)) {
            getStarter()->stop();
            const int result = core.get();
            if (result != 0) VL_LOG(LogLevel::WARN, LogCategory::GENERAL, L"The Core ended with %d.", result);
            r.workerEnded.set();
            r.done.set();
            return;
        }
        if (core.wait_for(1s) == std::future_status::ready) break;
    }
    // The Core ended by itself: a stop through the pipe (0) or a failure.
    const int result = core.get();
    if (result != 0) {
        VL_LOG(LogLevel::ERROR, LogCategory::GENERAL, L"The Core ended with %d; the service stops as failed.", result);
        std::lock_guard lock(r.mutex);
        r.failed = true;
        r.coreResult = result;
    }
    getStarter()->stop();
    r.stop.set();
    r.workerEnded.set();
    r.done.set();
}

void ServiceStarter::reportEventLog(const std::wstring& function, std::uint32_t error)
{
    std::wstring text = function + L" failed with " + std::to_wstring(error);
    if (text.size() > 79) text.resize(79);
    VL::Platform::Console::writeSystemLog("Keelhold", toUtf8(text));
    VL_LOG(LogLevel::ERROR, LogCategory::GENERAL, L"%s", text);
}

}  // namespace VL::Starter
