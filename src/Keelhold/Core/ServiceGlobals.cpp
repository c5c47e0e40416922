/*
 * Builds the service's process-wide components in dependency order, joins them through callbacks
 * and raw pointers, and takes them apart in reverse. Both event sources, the driver adapter and
 * the process monitor, feed ProcessManager's eventWorker and report user activity to the user
 * contexts. The constructor hands borrowed pointers to other modules as sinks and sources, and the
 * destructor withdraws those before it frees what they point to.
 */
#include "Keelhold/Core/ServiceGlobals.h"

#include <filesystem>
#include <stdexcept>
#include <system_error>

#include "Keelhold/ProcessEvaluator/EventWorker.h"
#include "Keelhold/ProcessEvaluator/ExecutionEvents.h"
#include "Keelhold/MIME/CMimeEnvironment.h"
#include "Keelhold/MIME/MimeWriter.h"
#include "Keelhold/ProcessEvaluator/OwnerAccounts.h"
#include "Keelhold/SysCfgUtil/ServiceSetup.h"
#include "Keelhold/Transfer/ServerUrls.h"
#include "VlAgentCommon/Registry/InstallFolder.h"
#include "VlAgentCommon/Registry/RegistrySettings.h"

namespace VL::Core {

namespace {

// Only std::bad_alloc is turned into the startup error, whether it came from the allocation or
// from T's constructor; other exceptions pass through unchanged.
template <typename T, typename... Args>
std::unique_ptr<T> make(Args&&... args)
{
    try {
        return std::make_unique<T>(std::forward<Args>(args)...);
    } catch (const std::bad_alloc&) {
        throw std::runtime_error("We don't have memory at the very beginning.");
    }
}

// The default store is registered as a borrowed pointer: the returned unique_ptr owns the object
// and must outlive its use. The constructor passes the same storeLock for all three stores.
template <typename Store>
std::unique_ptr<Store> makeStore(::Logger& logger, VL::Store::StoreLock& lock, const std::wstring& file)
{
    auto store = make<Store>(&logger, &lock, dataFolder() + file);
    Store::setDefaultStore(store.get());
    return store;
}

}  // namespace

// Adds no separator before the name, so installFolderPath() has to end with one; the result ends
// with a slash, so a file name can follow directly.
std::wstring agentFolder(const std::wstring& name)
{
    return VL::installFolderPath() + name + L"/";
}

std::wstring dataFolder()
{
    const std::wstring folder = agentFolder(L"vl_data");
    std::error_code ignored;
    // An existing folder is no error, and a failure is dropped here rather than thrown. Just the
    // last level is made, so the install folder must exist already.
    std::filesystem::create_directory(std::filesystem::path(folder), ignored);
    return folder;
}

// The lambdas capture nothing, so the returned operations do not depend on the lifetime of an
// object.
VL::DriverAdapter::DriverServices driverServices()
{
    using Setup = VL::SysCfgUtil::ServiceSetup;
    VL::DriverAdapter::DriverServices services;
    services.queryStartType = [](const std::wstring& name, std::uint32_t& type) { return Setup::QueryStartType(name, type); };
    services.changeStartType = [](const std::wstring& name, std::uint32_t type) { return Setup::ChangeStartType(name, type); };
    services.waitForServiceStatus = [](std::uint32_t state, const std::wstring& name, int checks, int waitMs) {
        return Setup::scWaitForServiceStatus(state, name, checks, waitMs);
    };
    services.start = [](const std::wstring& name, int attempts, int waitMs, int checks) {
        return Setup::scStart(name, attempts, waitMs, checks);
    };
    services.stopService = [](const std::wstring& name, int checks, int waitMs) {
        return Setup::scStopService(name, checks, waitMs);
    };
    return services;
}

// The local static is built once even when several threads call at the same time; if the
// constructor throws, the next call tries again.
ServiceGlobals& ServiceGlobals::instance()
{
    static ServiceGlobals globals;
    return globals;
}

ServiceGlobals::ServiceGlobals() : logger(::Logger::instance())
{
    mainStore = makeStore<VL::Store::MainStore>(logger, storeLock, L"VlAgentMain.db");
    scanStore = makeStore<VL::Store::ScanStore>(logger, storeLock, L"Siftwell.db");
    monitorStore = makeStore<VL::Store::MonitorStore>(logger, storeLock, L"VlAgentMonitor.db");
    userContexts = make<VL::UserContextManager::UserContextManager>();
    eventsHandler = make<VL::Reporter::EventsHandler>();

    // Captured as a raw pointer by the callback that the adapter and the monitor are given; the
    // destructor therefore resets userContexts after both of them.
    auto* contexts = userContexts.get();
    const auto userActivity = [contexts](const std::wstring& sid, bool running) { contexts->setUserActive(sid, running); };
    const auto handler = [](const VL::ProcessProvider::ProcessEvent& event) {
        VL::ProcessEvaluator::ProcessManager::eventWorker(event);
    };
    // The Core binds the file events to its trusted-source collector before it starts the adapter.
    driverAdapter = make<VL::DriverAdapter::DriverAdapter>(handler, VL::DriverAdapter::DriverAdapter::FileCallback{},
                                                           userActivity, driverServices());
    processMonitor = make<VL::ProcessListManager::ProcessMonitor>(handler, userActivity);
    // Every request not answered by its budget is answered by the watchdog, from what is known.
    const auto late = [](const VL::ProcessProvider::ProcessEvent& event) {
        VL::ProcessEvaluator::ProcessManager::lateVerdict(event);
    };
    driverAdapter->setLateHandler(late);
    processMonitor->setLateHandler(late);
    systemInformation = make<VL::SystemInformation>();
    systemInformation->collect();
    manualUpdate = VL::Platform::DeviceEvent::create();
    if (!manualUpdate) throw std::runtime_error("cannot create the manual-update event");
    // Not built through make(), because running out of memory has its own message here.
    try {
        uiHandler = std::make_unique<VL::UIHandler::UIHandler>(manualUpdate);
    } catch (const std::bad_alloc&) {
        throw std::runtime_error("New UIHandler error. May be we don't have memory at the very beginning.");
    }

    // Set once all three receivers exist, since the pointers are handed over without ownership.
    VL::ProcessEvaluator::setExecutionEventSinks({eventsHandler.get(), uiHandler.get(), systemInformation.get()});
    VL::MIME::setSystemInformationSource(systemInformation.get());
    // isActive() is asked when the lambda is called, so the answer follows the adapter's present
    // state and not the one at binding time.
    auto* adapter = driverAdapter.get();
    VL::ProcessEvaluator::setOwnerAccountSources({contexts, [adapter] { return adapter->isActive(); }});
    // The server addresses' inactive marker and the proxy search's user settings.
    VL::Transfer::setUserContextSource(contexts);

    proxySelector = make<VL::Transfer::ProxySelector>();
    VL::Transfer::setActiveProxySelector(proxySelector.get());

    // Before any message is built or read; the MIME state is only read afterwards.
    CMimeEnvironment::setDefaultCharset("UTF-8");
    configureMimeEnvironment();
}

ServiceGlobals::~ServiceGlobals()
{
    // Nothing may reach the members once they are gone.
    VL::ProcessEvaluator::setExecutionEventSinks({});
    VL::ProcessEvaluator::setOwnerAccountSources({});
    VL::MIME::setSystemInformationSource(nullptr);
    VL::Transfer::setActiveProxySelector(nullptr);
    VL::Transfer::setUserContextSource(nullptr);
    proxySelector.reset();
    uiHandler.reset();
    manualUpdate.reset();
    systemInformation.reset();
    processMonitor.reset();
    driverAdapter.reset();
    eventsHandler.reset();
    userContexts.reset();
    monitorStore.reset();
    scanStore.reset();
    mainStore.reset();
}

}  // namespace VL::Core
