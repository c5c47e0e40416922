/*
 * Runs the service from start to shutdown. run() opens the driver, the logon sink and the three
 * stores, then stays in componentsStartCtr(), whose passes start missing worker threads, deal with
 * ended ones and choose between driver adapter and process monitor by _driverMode. A requested or
 * self-made switch goes through switchProcessingMode(). Workers report their end through atomic
 * flags that the passes and stopThread() read. shutdown() belongs on another thread than run(): it
 * waits for _runFinished before it stops the workers and closes the stores.
 */
#include "Keelhold/Core/Core.h"

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

#include <mutex>
#include <optional>

#include "Keelhold/CommandPipe/CommandPipeListener.h"
#include "Keelhold/Core/CorePipeCommands.h"
#include "Keelhold/Core/CoreScheduler.h"
#include "Keelhold/Core/DriverServiceProbe.h"
#include "Keelhold/Core/ServiceGlobals.h"
#include "Keelhold/UserContextManager/CNotify.h"
#include "VlAgentCommon/Enums/Enums.h"
#include "VlAgentCommon/Logger/Logger.h"
#include "VlAgentCommon/Registry/RegistrySettings.h"
#include "VlAgentCommon/Store/StoreWriter.h"

namespace VL::Core {

using VL::Enums::LogLevel;
namespace Ent = VL::DBAdapter::Entities;

namespace {

// The mutex and the factory are statics inside functions, so they exist as soon as they are first
// asked for, even during the start-up of other static objects.
std::mutex& factoryMutex()
{
    static std::mutex mutex;
    return mutex;
}

Core::SchedulerFactory& defaultFactory()
{
    static Core::SchedulerFactory factory;
    return factory;
}

// The largest log size the Logger takes from a row, in megabytes.
constexpr int MaxLogSizeMegabytes = 4095;

const wchar_t* const DriverInitFailed =
    L"The Driver Adapter could not be initialized. Switch to Process Monitor initialization.";

}  // namespace

Core& Core::getInstance()
{
    // The factory is picked once, while the instance is built. A default set after the first
    // getInstance() does not reach this Core.
    static Core core(L"Keelhold", CoreTimings{}, [] {
        std::lock_guard lock(factoryMutex());
        return defaultFactory() ? defaultFactory() : serviceSchedulerFactory();
    }());
    return core;
}

void Core::setDefaultSchedulerFactory(SchedulerFactory factory)
{
    std::lock_guard lock(factoryMutex());
    defaultFactory() = std::move(factory);
}

Core::Core(std::wstring name, CoreTimings timings, SchedulerFactory schedulerFactory)
    : _name(std::move(name)), _timings(timings), _schedulerFactory(std::move(schedulerFactory))
{
}

Core::~Core()
{
    // Only reached at process exit; a Core that was shut down has no threads left. One that was
    // not must not take the process down with std::terminate on its way out.
    for (ThreadSlot* slot : {&_schedulerThread, &_driverAdapterThread, &_processMonitorThread, &_uiThread,
                             &_fileSystemManagerThread}) {
        if (*slot && (*slot)->joinable()) (*slot)->detach();
    }
}

void Core::pause(std::chrono::milliseconds time) const
{
    std::this_thread::sleep_for(time);
}

int Core::run()
{
    // shutdown() waits for this flag without a time limit, so each return below sets it again
    // first. A new early return has to do the same.
    _runFinished = false;
    auto& globals = ServiceGlobals::instance();
    auto& adapter = *globals.driverAdapter;
    auto& monitor = *globals.processMonitor;

    // Registered before initialize(), so file events have a receiver from the moment the adapter
    // is open.
    adapter.setFileCallback(
        [this](const VL::ProcessProvider::FileEvent& event) { _fileSystemManager.pushFileEvent(event); });
    bool driverInitialised = false;
    if (adapter.initialize()) {
        driverInitialised = true;
        _driverUsable = true;
    } else {
        VL_LOG(LogLevel::ERROR, LogCategory::CORE, DriverInitFailed);
        _driverMode = false;
    }
    VL_LOG(LogLevel::INFO, LogCategory::CORE, L"***** AGENT'S CORE IS STARTING , VERSION=%s *****", Version);

    _logonSink = std::make_unique<VL::UserContextManager::UserContextManagerImpl::CNotify>(*globals.userContexts,
                                                                                          *globals.uiHandler);
    if (!_logonSink->subscribe()) {
        VL_LOG(LogLevel::ERROR, LogCategory::CORE,
               L"The UserContextManager couldn't be initialized. Interrupting initialization.");
        _runFinished = true;
        return LogonSinkFailed;
    }
    if (!globals.mainStore->initialize()) {
        VL_LOG(LogLevel::ERROR, LogCategory::CORE,
               L"The MainStore couldn't be initialized. Interrupting initialization.");
        _runFinished = true;
        return MainStoreFailed;
    }
    // This needs the open MainStore, because the new id is written into its settings rows. An
    // empty result means that nothing was committed.
    if (takeGenerateMachineUUID()) {
        VL_LOG(LogLevel::WARN, LogCategory::CORE, L"Start generating a new machineUUID.");
        const std::wstring uuid = setNewMachineUUID();
        if (!uuid.empty()) VL_LOG(LogLevel::INFO, LogCategory::CORE, L"The new generated machineUUID='%s'.", uuid);
    }
    {
        // The block ends the reader before the driver mode is written to the same store further
        // down.
        VL::Store::MainStoreReader reader;
        configureLogger(reader);
        for (const auto& row : reader.select<Ent::SettingsEntity>()) globals.userContexts->addUser(row->UserSID);
    }
    if (!globals.scanStore->initialize()) {
        VL_LOG(LogLevel::ERROR, LogCategory::CORE,
               L"The ScanStore couldn't be initialized. Interrupting initialization.");
        // A start that fails part of the way closes the stores it has opened, the last one first.
        globals.mainStore->terminate();
        _runFinished = true;
        return ScanStoreFailed;
    }
    if (!globals.monitorStore->initialize()) {
        VL_LOG(LogLevel::ERROR, LogCategory::GENERAL,
               L"The MonitorStore couldn't be initialized. Interrupting initialization.");
        globals.scanStore->terminate();
        globals.mainStore->terminate();
        _runFinished = true;
        return MonitorStoreFailed;
    }
    _eventFlusher = std::make_unique<VL::Reporter::EventFlusher>(*globals.eventsHandler);

    // startMode keeps what the first initialize() left in _driverMode before the stored setting
    // replaces it. Suppose the driver failed but the setting wants it: startMode is false and
    // _driverMode becomes true again, so the monitor is started here while the loop still tries
    // the adapter through init_DriverAdapter().
    const bool startMode = _driverMode;
    readDriverModeSetting();
    if (!_driverMode && driverInitialised) {
        adapter.stopDriver();
        adapter.stop();
    }
    if (!_driverMode || !startMode) monitor.start();
    storeDriverModeSetting(_driverMode);

    // Set only now, late in the start, which is why shutdown() clears it again and again while it
    // waits.
    _running = true;
    const int result = componentsStartCtr();
    _runFinished = true;
    return result;
}

int Core::componentsStartCtr()
{
    VL_LOG(LogLevel::DEBUG, LogCategory::CORE, L"Thread controller is starting.");
    std::unique_ptr<VL::CommandPipe::CommandPipeListener> listener;
    try {
        pause(_timings.controllerStart);
        // Cleared before the listener exists, so a stop command that arrives right after the
        // listener starts is not lost.
        _stopByCommand = false;
        // Without a readable stop text no request stops the service (logged by the loader).
        const std::wstring stopText = loadStopText().value_or(std::wstring());
        PipeCommands commands = makePipeCommands(_stopByCommand, stopText);
        // The listener serves from its constructor on, so the commands have to be complete by now.
        listener = std::make_unique<VL::CommandPipe::CommandPipeListener>(commands.filter, commands.handler);
        while (_running) {
            controllerPass();
            pause(_timings.tick);
        }
        listener->stop();
        return 0;
    } catch (const std::exception& error) {
        VL_LOG(LogLevel::ERROR, LogCategory::CORE, L"Thread controller has been stopped through an interrupt.");
        VL_LOG(LogLevel::ERROR, LogCategory::CORE, L"The interrupt: %S", error.what());
        // The exception may have come before the listener was made, hence the test. It can also
        // come out of a pass, for example when a thread cannot be started; either way the
        // controller loop is over.
        if (listener) listener->stop();
        return 1;
    }
}

void Core::controllerPass()
{
    auto& globals = ServiceGlobals::instance();
    // An empty slot means that no thread was started, while a filled slot with its flag set means
    // that the thread's body has returned. Such a thread is joined before its slot is used again.
    // The same pattern holds for the other workers below.
    if (!_uiThread) {
        init_UI();
    } else if (_uiTerminated) {
        VL_LOG(LogLevel::WARN, LogCategory::CORE, L"UIHandler is not running!! restart");
        joinAndClear(_uiThread);
        init_UI();
    }
    if (!_schedulerThread) {
        // When the factory yields no scheduler the slot stays empty, so the next pass asks again.
        init_Scheduler();
    } else if (_schedulerTerminated) {
        VL_LOG(LogLevel::WARN, LogCategory::CORE, L"Scheduler is not running!! restart");
        joinAndClear(_schedulerThread);
        init_Scheduler();
    }

    bool providerSettled = false;  // the provider thread runs as before: nothing to store
    bool driverInUse = false;
    // Once the failures reach DriverInitLimit the monitor branch is taken even if _driverMode is
    // still true.
    if (_driverMode && _driverInitFailures < DriverInitLimit) {
        // The queue's worker comes before the adapter, whose file callback fills that queue.
        if (!_fileSystemManagerThread) {
            init_FileSystemManager();
        } else if (_fileSystemManagerTerminated) {
            VL_LOG(LogLevel::WARN, LogCategory::CORE, L"FileSystemManager is not running!! restart");
            joinAndClear(_fileSystemManagerThread);
            init_FileSystemManager();
        }
        if (!_driverAdapterThread) {
            init_DriverAdapter();
            // init_DriverAdapter() leaves the slot empty when the driver does not open, and then
            // false is stored as the mode in use.
            driverInUse = _driverAdapterThread != nullptr;
        } else if (_driverAdapterTerminated) {
            VL_LOG(LogLevel::WARN, LogCategory::CORE,
                   L"Driver adapter is terminated unexpectedly. switch to non driver mode.");
            // An adapter that ended by itself is not restarted here. It is joined, its session is
            // stopped and the monitor takes over in the same pass; _driverLost lets
            // requestDriverReturn() look for the driver later. Both local flags stay false, so the
            // stored mode becomes non-driver.
            joinAndClear(_driverAdapterThread);
            globals.driverAdapter->stop();
            globals.processMonitor->start();
            init_ProcessMonitor();
            _driverMode = false;
            _driverLost = true;
        } else {
            providerSettled = true;
        }
    } else {
        if (!_processMonitorThread) {
            init_ProcessMonitor();
        } else if (_processMonitorTerminated) {
            VL_LOG(LogLevel::WARN, LogCategory::CORE,
                   L"Process monitor is terminated unexpectedly. stay in non driver mode.");
            joinAndClear(_processMonitorThread);
            init_ProcessMonitor();
        } else {
            providerSettled = true;
        }
    }
    // The mode in use: the adapter's own flag may not be set yet by a thread just started.
    if (!providerSettled) storeDriverModeSetting(driverInUse);

    // Asked before the test below, so a return to the driver is carried out in this pass and not
    // one tick later.
    requestDriverReturn();
    if (_switchRequested) {
        switchProcessingMode();
        _switchRequested = false;
    }
    showSlots();
    // A stop command only ends the loop and the driver. The worker threads keep running until
    // shutdown() stops them.
    if (_stopByCommand) {
        globals.driverAdapter->stopDriver();
        VL_LOG(LogLevel::WARN, LogCategory::CORE, L"Keelhold has been stopped by external command.");
        _stopByCommand = false;
        _driverMode = false;
        _driverLost = false;
        _running = false;
    }
}

void Core::requestDriverReturn()
{
    // _driverLost separates a driver that failed from one that was switched off by the setting;
    // only the former is looked for. A pending switch or stop goes first.
    if (_driverMode || !_driverLost || _switchRequested || _stopByCommand) return;
    // Only a driver known to serve is switched to; one that still fails to open a session is
    // looked at less and less often, never given up.
    auto wait = _timings.driverProbe;
    // The wait doubles with each failed return. With a driverProbe of 10 s and a cap of 60 s, no
    // failure gives 10 s, one gives 20 s, two give 40 s and three give 80 s, cut to 60 s below.
    // The test against the cap also ends the doubling early, so a high failure count cannot
    // overflow it.
    for (int i = 0; i < _returnFailures && wait < _timings.driverReturnMaxBackoff; ++i) wait *= 2;
    // The inner max keeps the wait at driverProbe when the cap is set lower than that.
    wait = std::min(wait, std::max(_timings.driverProbe, _timings.driverReturnMaxBackoff));
    const auto now = std::chrono::steady_clock::now();
    if (now - _lastDriverProbe < wait) return;
    // Noted before the checks, so a look that finds no driver also costs a full wait.
    _lastDriverProbe = now;
    if (!systemWantsDriver() || !DriverServiceProbe::serves()) return;
    VL_LOG(LogLevel::WARN, LogCategory::CORE, L"The VlDriver serves again. switch back to driver mode.");
    // Tells switchProcessingMode() that this switch is a return, which is tried despite earlier
    // failures.
    _returnSwitch = true;
    _switchRequested = true;
}

void Core::switchProcessingMode()
{
    auto& globals = ServiceGlobals::instance();
    // Whatever this switch ends in, it is no longer the driver's loss that decides the mode.
    _driverLost = false;
    // Read and cleared in one step, so the next requested switch is not taken for a return.
    const bool returning = std::exchange(_returnSwitch, false);
    // The request carries no target mode; the stored setting decides which way to go.
    readDriverModeSetting();
    // A driver that failed to initialise, here or four times in the loop, is not tried again by
    // a requested switch: the loop would neither serve nor close the session it opened. A
    // return to a lost driver that serves again is always tried.
    if (_driverMode && !returning && (!_driverUsable || _driverInitFailures >= DriverInitLimit)) {
        _driverMode = false;
        return;
    }
    if (_driverMode) {
        // The driver's session first: from then on it holds every new start. Only then the
        // monitor's last look at what started since its last poll, and the end of polling, so
        // there is no moment in which neither judges. A driver that does not come up leaves the
        // monitor running.
        globals.driverAdapter->setDriverSystemStart(true);
        if (globals.driverAdapter->initialize()) {
            _driverUsable = true;
            // Clearing this count opens the driver branch of controllerPass() again after the
            // limit had closed it.
            _driverInitFailures = 0;
            _returnFailures = 0;
            // Its threads at once, not a pass later: the held starts wait for them.
            if (!_fileSystemManagerThread) init_FileSystemManager();
            init_DriverAdapter();
            // Stored here because the next pass finds the adapter thread running as before and
            // stores nothing.
            storeDriverModeSetting(_driverAdapterThread != nullptr);
            // This joins the polling thread, so the last pass below runs here without a second
            // poller beside it.
            shutdown_ProcessMonitor();
            globals.processMonitor->lastPass();
            // Runs what is queued, the last pass's requests included, before the workers end.
            globals.processMonitor->stop();
            VL_LOG(LogLevel::WARN, LogCategory::CORE, L"Keelhold ProcessMonitor has been stopped by update.");
        } else if (returning) {
            // The driver accepted but could not open a session yet: still lost, asked again.
            VL_LOG(LogLevel::ERROR, LogCategory::CORE, DriverInitFailed);
            _driverMode = false;
            _driverLost = true;
            // Lengthens the wait before requestDriverReturn() tries again.
            ++_returnFailures;
        } else {
            VL_LOG(LogLevel::ERROR, LogCategory::CORE, DriverInitFailed);
            _driverMode = false;
            // Requested switches to the driver are now turned down until an initialize() succeeds,
            // which only a return can still bring about.
            _driverUsable = false;
        }
    } else {
        // The order follows the data: the adapter's thread is joined before the adapter is
        // stopped, and the file queue's worker ends only after the adapter that feeds it. The
        // driver itself goes last.
        globals.driverAdapter->disableProtection();
        shutdown_DriverAdapter();
        globals.driverAdapter->stop();
        shutdown_FileSystemManager();
        globals.driverAdapter->stopDriver();
        globals.driverAdapter->setDriverSystemStart(false);
        VL_LOG(LogLevel::WARN, LogCategory::CORE, L"Keelhold DriverAdapter has been stopped by update.");
    }
    // Reached after a switch away from the driver and after a driver that did not open. The
    // monitor's thread follows in the next pass if it is not running.
    if (!_driverMode) globals.processMonitor->start();
}

Core::ThreadSlot Core::startThread(const wchar_t* what, std::atomic<bool>& terminated, std::function<void()> body)
{
    // Cleared before the thread exists. If it were cleared afterwards, a body that returns at once
    // could have its true overwritten, and stopThread() would then wait for ever.
    terminated = false;
    // The flag is captured by reference and written as the thread's last act, so it has to outlive
    // the thread. The callers pass members of Core.
    return std::make_shared<std::thread>([what, &terminated, body = std::move(body)] {
        try {
            body();
        } catch (const std::exception& error) {
            VL_LOG(LogLevel::ERROR, LogCategory::CORE, L"The %s thread ended on an error: %S", what, error.what());
        }
        terminated = true;
    });
}

void Core::showSlots()
{
    _processMonitorThreadShown = _processMonitorThread != nullptr;
    _driverAdapterThreadShown = _driverAdapterThread != nullptr;
}

void Core::joinAndClear(ThreadSlot& slot)
{
    // Destroying a std::thread that is still joinable ends the process, so the join has to come
    // before the reset.
    if (slot && slot->joinable()) slot->join();
    slot.reset();
}

void Core::stopThread(ThreadSlot& slot, const std::atomic<bool>& terminated, const std::function<void()>& stop)
{
    // Called even for an empty slot, so the component gets its stop request although no thread
    // runs here.
    stop();
    if (!slot) return;
    // One request may not be enough, since a thread that is just starting can clear it on entry.
    // It is therefore repeated at each stopRepeat until the body has returned, and the join is
    // then short.
    while (!terminated) {
        pause(_timings.stopRepeat);
        if (!terminated) stop();
    }
    joinAndClear(slot);
}

void Core::init_UI()
{
    VL_LOG(LogLevel::DEBUG, LogCategory::CORE, L"Thread controller has been started the UI as new thread.");
    auto* ui = ServiceGlobals::instance().uiHandler.get();
    _uiThread = startThread(L"UI", _uiTerminated, [ui] { ui->initialize(); });
    pause(_timings.uiStart);
}

void Core::init_Scheduler()
{
    VL_LOG(LogLevel::DEBUG, LogCategory::CORE, L"Thread controller has been started the Scheduler as new thread.");
    // The old scheduler may be destroyed here because controllerPass() has joined the thread that
    // used it through a raw pointer.
    _scheduler.reset();
    if (!_schedulerFactory) return;
    _scheduler = _schedulerFactory(*this);
    if (!_scheduler) return;
    auto* scheduler = _scheduler.get();
    _schedulerThread = startThread(L"Scheduler", _schedulerTerminated, [scheduler] { scheduler->initialize(); });
}

void Core::init_FileSystemManager()
{
    VL_LOG(LogLevel::DEBUG, LogCategory::CORE,
           L"Thread controller has been started the process manager queue as new thread.");
    _fileSystemManagerThread = startThread(L"process manager queue", _fileSystemManagerTerminated,
                                           [this] { _fileSystemManager.fileEventWorker(); });
}

void Core::init_DriverAdapter()
{
    VL_LOG(LogLevel::DEBUG, LogCategory::CORE, L"Thread controller has been started the process driver adapter.");
    auto& globals = ServiceGlobals::instance();
    auto* adapter = globals.driverAdapter.get();
    // The device is often open already, from run() or from switchProcessingMode(), and is then
    // used as it is. It is opened here after a first attempt that failed.
    if (!adapter->isDeviceOpen() && !adapter->initialize()) {
        VL_LOG(LogLevel::ERROR, LogCategory::CORE, DriverInitFailed);
        _driverMode = false;
        // Counts as a loss, so besides the failure count the probing in requestDriverReturn()
        // begins.
        _driverLost = true;
        ++_driverInitFailures;
        // The next pass starts the process monitor's thread: its pool must be there for it.
        globals.processMonitor->start();
        return;
    }
    try {
        _driverAdapterThread = startThread(L"driver adapter", _driverAdapterTerminated, [adapter] { adapter->run(); });
    } catch (const std::exception&) {
        VL_LOG(LogLevel::ERROR, LogCategory::CORE, L"Thread controller failed to start the process driver adapter.");
        // Passed on to componentsStartCtr(), where it ends the controller loop.
        throw;
    }
}

void Core::init_ProcessMonitor()
{
    VL_LOG(LogLevel::DEBUG, LogCategory::GENERAL, L"Thread controller has been started the Monitor as new thread.");
    auto* monitor = ServiceGlobals::instance().processMonitor.get();
    // Set before the thread exists, so a shutdown right after the start is not undone by it.
    monitor->activate();
    try {
        _processMonitorThread =
            startThread(L"process monitor", _processMonitorTerminated, [monitor] { monitor->waitOnEventLoop(); });
    } catch (const std::exception&) {
        VL_LOG(LogLevel::ERROR, LogCategory::CORE, L"Thread controller failed to start the process monitor");
        throw;
    }
}

void Core::shutdown_UI()
{
    VL_LOG(LogLevel::DEBUG, LogCategory::CORE, L"Thread controller has been shutdown the UI thread.");
    auto* ui = ServiceGlobals::instance().uiHandler.get();
    stopThread(_uiThread, _uiTerminated, [ui] { ui->terminate(); });
    DbgPrint("UIHandler is shutdown done \n");
}

void Core::shutdown_Scheduler()
{
    if (!_scheduler) return;
    auto* scheduler = _scheduler.get();
    stopThread(_schedulerThread, _schedulerTerminated, [scheduler] { scheduler->terminate(); });
    // Only after the join, since the thread's body still uses the scheduler.
    _scheduler.reset();
    DbgPrint("Scheduler is shutdown done \n");
}

void Core::shutdown_FileSystemManager()
{
    if (!_fileSystemManagerThread) return;
    VL_LOG(LogLevel::DEBUG, LogCategory::CORE, L"Thread controller start shutdown the process manager queue.");
    _fileSystemManager.stop();
    joinAndClear(_fileSystemManagerThread);
    VL_LOG(LogLevel::DEBUG, LogCategory::CORE, L"Thread controller has been shutdown the process manager queue.");
}

void Core::shutdown_DriverAdapter()
{
    VL_LOG(LogLevel::DEBUG, LogCategory::CORE, L"Thread controller has been shutdown the process driver adapter.");
    // The session event wakes an adapter that waits for the driver's events at once; its
    // shutdown flag is set again until its thread has seen it (run() clears it on entry).
    auto* adapter = ServiceGlobals::instance().driverAdapter.get();
    stopThread(_driverAdapterThread, _driverAdapterTerminated, [adapter] { adapter->shutdownAndWake(); });
}

void Core::shutdown_ProcessMonitor()
{
    VL_LOG(LogLevel::DEBUG, LogCategory::CORE, L"Thread controller has been shutdown the process monitor.");
    auto* monitor = ServiceGlobals::instance().processMonitor.get();
    stopThread(_processMonitorThread, _processMonitorTerminated, [monitor] { monitor->shutdown(); });
}

int Core::shutdown()
{
    _running = false;
    VL_LOG(LogLevel::INFO, LogCategory::CORE, L"Core is about to stop all started components.");
    // run() sets _running to true near the end of its start and could overwrite the false set
    // above. Clearing it at each poll makes sure that the controller loop sees it. After this wait
    // no pass can start a thread again.
    while (!_runFinished) {
        pause(_timings.shutdownPoll);
        _running = false;
    }
    auto& globals = ServiceGlobals::instance();
    shutdown_UI();
    shutdown_ProcessMonitor();
    shutdown_Scheduler();
    shutdown_DriverAdapter();
    // Both providers are stopped only after their threads have been joined, and the file queue's
    // worker ends after the adapter that fills it.
    globals.driverAdapter->stop();
    globals.processMonitor->stop();
    shutdown_FileSystemManager();
    showSlots();
    // The flusher goes first, so the final move of events has no second mover beside it. That move
    // has to come before the stores are closed.
    _eventFlusher.reset();
    globals.eventsHandler->moveToDB(0);
    globals.monitorStore->terminate();
    globals.scanStore->terminate();
    globals.mainStore->terminate();
    _logonSink.reset();
    VL_LOG(LogLevel::INFO, LogCategory::CORE, L"***** AGENT'S CORE HAS BEEN SHUT DOWN *****");
    return 0;
}

void Core::verdictsChanged()
{
    // Only a driver that serves the service keeps verdicts; in non-driver mode nothing is open.
    ServiceGlobals::instance().driverAdapter->forgetVerdicts();
}

void Core::configureLogger(const VL::Store::MainStoreReader& reader)
{
    ::Logger& logger = ::Logger::instance();
    // The current values are the starting point, so a missing row or an unusable value leaves them
    // as they are.
    int size = logger.maxSizeMegabytes();
    int days = logger.keepDays();
    const LogLevel registryLevel = getLogLevel();
    LogLevel rowLevel = LogLevel::DEBUG;
    const auto row = reader.selectSettingsEntityByUUIDOrSID(SystemSid);
    // A row without a level is ignored as a whole, its size and days included.
    const bool rowHasLevel = row && row->LogLevel != LogLevel::Undefined;
    if (rowHasLevel) {
        // Values the Logger cannot use keep the current ones.
        if (row->LogMaxSizeMegabytes >= 0 && row->LogMaxSizeMegabytes <= MaxLogSizeMegabytes) {
            size = row->LogMaxSizeMegabytes;
        }
        // Zero days are refused here, whereas a size of zero is accepted above.
        if (row->LogMinAgeDays > 0) days = row->LogMinAgeDays;
        rowLevel = row->LogLevel;
    }
    LogLevel level = rowLevel;
    if (registryLevel != LogLevel::Undefined) {
        // With both levels given, the one with the smaller enum value wins. With one given, that
        // one counts, and with neither the level is DEBUG.
        level = rowHasLevel ? std::min(registryLevel, rowLevel) : registryLevel;
    }
    logger.settings(days, size, VL::Enums::toWString(level));
}

void Core::readDriverModeSetting()
{
    _driverMode = systemWantsDriver();
}

bool Core::systemWantsDriver()
{
    VL::Store::MainStoreReader reader;
    const auto row = reader.selectSettingsEntityByUUIDOrSID(SystemSid);
    // The column is a negative: only an explicit True turns the driver off. A missing row or
    // another value means that the driver is wanted.
    return !(row && row->DisablePreemptiveKernelModeAccessPrevention ==
                        static_cast<std::int32_t>(VL::Enums::Bool3::True));
}

bool Core::storeDriverModeSetting(bool driverEnabled)
{
    VL::Store::MainStoreWriter writer;
    const auto row = writer.uncommittedReader().selectSettingsEntityByUUIDOrSID(SystemSid);
    if (!row) return false;
    // An unchanged value counts as success without a write, so repeated calls cost one read.
    if (row->IsDriverEnabled == driverEnabled) return true;
    // The change is made on a copy, and the row that was read stays as it is.
    auto copy = std::make_unique<Ent::SettingsEntity>(*row);
    copy->IsDriverEnabled = driverEnabled;
    // Returning here leaves the writer without a commit.
    if (writer.addOrUpdateEntity(copy) == 0) return false;
    return writer.commit();
}

std::wstring Core::setNewMachineUUID()
{
    VL_LOG(LogLevel::WARN, LogCategory::MONITOR, L"Request new Machine-UUID, generating new random Machine-UUID.");
    boost::uuids::random_generator generator;
    const std::string text = boost::uuids::to_string(generator());
    // Widening character by character is enough, because a UUID's text holds only ASCII hex digits
    // and hyphens.
    const std::wstring uuid(text.begin(), text.end());

    VL::Store::MainStoreWriter writer;
    int written = 0;
    for (const auto& listed : writer.uncommittedReader().select<Ent::SettingsEntity>()) {
        // Each listed row is fetched again by its UserUUID, and one that is no longer found is
        // passed over.
        const auto row = writer.uncommittedReader().selectSettingsEntityByUUIDOrSID(listed->UserUUID);
        if (!row) continue;
        auto copy = std::make_unique<Ent::SettingsEntity>(*row);
        copy->MachineUUID = uuid;
        if (writer.addOrUpdateEntity(copy) != 0) {
            // A row that cannot be written does not stop the others; one success is enough for the
            // commit.
            ++written;
            VL_LOG(LogLevel::WARN, LogCategory::MONITOR, L"Set new Machine-UUID for user='%s'.", row->UserName);
        } else {
            VL_LOG(LogLevel::ERROR, LogCategory::MONITOR, L"Failure to update new Machine-UUID for user='%s'.",
                   row->UserName);
        }
    }
    // All rows share one commit. The id is returned only when that commit succeeds, so a caller
    // never gets an id that was not stored.
    if (written > 0 && writer.commit()) return uuid;
    VL_LOG(LogLevel::WARN, LogCategory::MONITOR, L"No changes for new Machine-UUID.");
    return std::wstring();
}

}  // namespace VL::Core
