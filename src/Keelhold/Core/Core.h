#pragma once
// The agent's thread controller, one per process. run() opens the stores and the logon sink,
// chooses driver mode (the driver holds every program start until we answer) or polling mode
// (the process monitor), and then supervises the component threads once a second: it starts
// each component on a thread of its own, restarts one that has ended, leaves driver mode when
// the driver adapter's thread dies, asks for the switch back once the driver serves again,
// applies a mode switch that the Scheduler asked for, and ends when the command pipe brings
// the stop text.
//
// Once it has left driver mode, the Core enters it again only through a switch. When it left
// because the adapter's thread ended or the driver could not be initialised, it looks at most
// once per driverProbe whether the driver serves again (DriverServiceProbe) while the SYSTEM
// row still wants it, and then asks for the switch itself. A switch back that fails (a driver
// restarted by its supervisor may accept a moment before it can open a session) leaves the
// driver lost: it is asked again after a back-off that doubles up to driverReturnMaxBackoff, for
// as long as it takes, so every restart of the driver ends in driver mode. A stop by command and
// the server's polling setting leave the driver at demand start and are never undone that way.
//
// shutdown() stops everything in a fixed order. The components themselves belong to
// ServiceGlobals; the Core owns only the threads, the Scheduler object, the trusted-source
// collector and the logon sink.
//
// A component thread whose body throws a standard exception logs it and counts as ended, so
// the controller restarts it instead of the whole service ending.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "Keelhold/Core/ICoreComponent.h"
#include "Keelhold/ProcessEvaluator/FileSystemManager.h"
#include "Keelhold/Reporter/EventFlusher.h"
#include "Keelhold/Scheduler/SchedulerCore.h"
#include "VlAgentCommon/Store/StoreReader.h"

namespace VL::UserContextManager::UserContextManagerImpl {
class CNotify;
}

namespace VL::Core {

// The controller's waits; tests shorten them.
struct CoreTimings {
    std::chrono::milliseconds controllerStart{2000};  // before the pipe opens and the first pass
    std::chrono::milliseconds tick{1000};             // between two passes
    std::chrono::milliseconds uiStart{1000};          // after the UI thread was started
    std::chrono::milliseconds shutdownPoll{500};      // shutdown() waiting for run() to return
    std::chrono::milliseconds stopRepeat{200};        // a component's stop asked again until it ended
    std::chrono::milliseconds driverProbe{1000};      // between two looks whether a lost driver serves again
    std::chrono::milliseconds driverReturnMaxBackoff{60000};  // the longest wait after failed returns
};

class Core : public VL::Scheduler::SchedulerCore {
public:
    // Builds the Scheduler for a new Scheduler thread (the Core passes itself).
    using SchedulerFactory = std::function<std::unique_ptr<VL::ICoreComponent>(Core&)>;

    static constexpr const wchar_t* Version = L"2.0.0.1219";
    static constexpr const wchar_t* SystemSid = L"S-1-5-18";
    // Failed driver initialisations of the controller after which it stays in polling mode.
    static constexpr int DriverInitLimit = 4;
    // Results of run() besides the loop's 0 and 1.
    static constexpr int MainStoreFailed = -1;
    static constexpr int ScanStoreFailed = -2;
    static constexpr int MonitorStoreFailed = -3;
    static constexpr int LogonSinkFailed = -78;

    // The process's Core ("Keelhold"), built on first use with the factory set before, or the
    // service's own Scheduler (serviceSchedulerFactory) when none was.
    static Core& getInstance();
    // Another Scheduler factory for getInstance's Core; takes effect only before its first use.
    static void setDefaultSchedulerFactory(SchedulerFactory factory);

    explicit Core(std::wstring name, CoreTimings timings = {}, SchedulerFactory schedulerFactory = {});
    ~Core() override;
    Core(const Core&) = delete;
    Core& operator=(const Core&) = delete;

    // 0 when the controller loop ended normally, 1 when it stopped on an exception, or one of
    // the start-up failures above. Called once per process.
    int run();
    // Stops every component (waits for run() first); 0.
    int shutdown();

    // SchedulerCore.
    bool driverMode() const override { return _driverMode.load(); }
    void clearSwitchRequest() override { _switchRequested = false; }
    void setSwitchRequest() override { _switchRequested = true; }
    // The more verbose of the registry's and the SYSTEM row's level; the row's size (0-4095 MB)
    // and keep days (> 0), when it names a level.
    void configureLogger(const VL::Store::MainStoreReader& reader) override;
    void verdictsChanged() override;

    // driverMode := systemWantsDriver().
    void readDriverModeSetting();
    // Not (the SYSTEM row's DisablePreemptiveKernelModeAccessPrevention is True).
    static bool systemWantsDriver();
    // Writes the SYSTEM row's IsDriverEnabled when it differs; false without a row or when the
    // write failed.
    bool storeDriverModeSetting(bool driverEnabled);
    // One new random machine UUID in every Settings row; empty when no row changed.
    std::wstring setNewMachineUUID();

    // State, for the program and tests.
    bool isRunning() const { return _running.load(); }
    bool isRunFinished() const { return _runFinished.load(); }
    bool driverUsable() const { return _driverUsable.load(); }
    bool switchRequested() const { return _switchRequested.load(); }
    int driverInitFailures() const { return _driverInitFailures.load(); }
    bool hasProcessMonitorThread() const { return _processMonitorThreadShown.load(); }
    bool hasDriverAdapterThread() const { return _driverAdapterThreadShown.load(); }

private:
    using ThreadSlot = std::shared_ptr<std::thread>;

    int componentsStartCtr();
    void controllerPass();
    void switchProcessingMode();
    // Asks for the switch back to driver mode when a lost driver serves again (see above).
    void requestDriverReturn();

    void init_UI();
    void init_Scheduler();
    void init_FileSystemManager();
    void init_DriverAdapter();
    void init_ProcessMonitor();
    void shutdown_UI();
    void shutdown_Scheduler();
    void shutdown_FileSystemManager();
    void shutdown_DriverAdapter();
    void shutdown_ProcessMonitor();

    // Starts `body` on a new thread that sets `terminated` when the body has returned or
    // thrown a standard exception (logged with `what`).
    ThreadSlot startThread(const wchar_t* what, std::atomic<bool>& terminated, std::function<void()> body);
    // Asks a component to stop until its thread body has ended (a stop that came before the
    // body began is asked again), then joins the thread and empties the slot.
    void stopThread(ThreadSlot& slot, const std::atomic<bool>& terminated, const std::function<void()>& stop);
    static void joinAndClear(ThreadSlot& slot);
    void pause(std::chrono::milliseconds time) const;
    // Copies which provider threads exist into the flags other threads may read.
    void showSlots();

    std::wstring _name;
    CoreTimings _timings;
    SchedulerFactory _schedulerFactory;

    std::atomic<bool> _running{true};
    std::atomic<bool> _runFinished{true};
    std::atomic<bool> _driverMode{true};
    std::atomic<bool> _driverUsable{true};
    std::atomic<bool> _switchRequested{false};
    std::atomic<int> _driverInitFailures{0};
    // Driver mode ended because the adapter's thread ended or the driver could not be
    // initialised, and no switch has been made since.
    std::atomic<bool> _driverLost{false};
    std::chrono::steady_clock::time_point _lastDriverProbe{};  // controller thread only
    // Controller thread only: the pending switch is a return to a lost driver, and how many
    // returns failed in a row (each doubles the wait before the next look).
    bool _returnSwitch = false;
    int _returnFailures = 0;

    ThreadSlot _schedulerThread;
    ThreadSlot _driverAdapterThread;
    ThreadSlot _processMonitorThread;
    ThreadSlot _uiThread;
    ThreadSlot _fileSystemManagerThread;

    std::unique_ptr<VL::ICoreComponent> _scheduler;
    VL::ProcessEvaluator::FileSystemManager _fileSystemManager;
    std::unique_ptr<VL::UserContextManager::UserContextManagerImpl::CNotify> _logonSink;
    // While the monitor store is open: queued events are committed within a fraction of a second.
    std::unique_ptr<VL::Reporter::EventFlusher> _eventFlusher;

    std::atomic<bool> _schedulerTerminated{false};
    std::atomic<bool> _driverAdapterTerminated{false};
    std::atomic<bool> _processMonitorTerminated{false};
    std::atomic<bool> _uiTerminated{false};
    std::atomic<bool> _stopByCommand{false};
    std::atomic<bool> _fileSystemManagerTerminated{false};

    // The slots are the controller's own; these mirror them for other threads.
    std::atomic<bool> _processMonitorThreadShown{false};
    std::atomic<bool> _driverAdapterThreadShown{false};
};

}  // namespace VL::Core
