#pragma once
// The one record that owns the service's process-wide components. Every component reaches the
// stores, the driver adapter, the process monitor, the user contexts, the event queue, the
// system information and the UI handler through it; it binds them to each other once, when it
// is built.
//
// Members are built in the order below and destroyed in reverse. The stores are only made
// here (and registered as the default stores); the Core opens them. The proxy selector is
// registered as the active one (its thread is started by the Scheduler); the last step sets
// the MIME library's defaults.
#include <memory>

#include "Keelhold/DriverAdapter/DriverAdapter.h"
#include "Keelhold/ProcessListManager/ProcessMonitor.h"
#include "Keelhold/Transfer/ProxySelector.h"
#include "Keelhold/Reporter/EventsHandler.h"
#include "Keelhold/UIHandler/UIHandler.h"
#include "Keelhold/UserContextManager/UserContextManager.h"
#include "Platform/DeviceChannel/DeviceEvent.h"
#include "VlAgentCommon/Logger/Logger.h"
#include "VlAgentCommon/Store/StoreLock.h"
#include "VlAgentCommon/Store/Stores.h"
#include "VlAgentCommon/SystemInformation/SystemInformation.h"

namespace VL::Core {

class ServiceGlobals {
public:
    // Builds the record on first use; its teardown runs at process exit.
    static ServiceGlobals& instance();

    ServiceGlobals(const ServiceGlobals&) = delete;
    ServiceGlobals& operator=(const ServiceGlobals&) = delete;
    ~ServiceGlobals();

    ::Logger& logger;
    VL::Store::StoreLock storeLock;
    std::unique_ptr<VL::Store::MainStore> mainStore;
    std::unique_ptr<VL::Store::ScanStore> scanStore;
    std::unique_ptr<VL::Store::MonitorStore> monitorStore;
    std::unique_ptr<VL::UserContextManager::UserContextManager> userContexts;
    std::unique_ptr<VL::Reporter::EventsHandler> eventsHandler;
    std::unique_ptr<VL::DriverAdapter::DriverAdapter> driverAdapter;
    std::unique_ptr<VL::ProcessListManager::ProcessMonitor> processMonitor;
    std::unique_ptr<VL::SystemInformation> systemInformation;
    // Set by a user's update request, waited on by the Scheduler (auto-reset, built clear).
    std::shared_ptr<VL::Platform::DeviceEvent> manualUpdate;
    std::unique_ptr<VL::UIHandler::UIHandler> uiHandler;
    std::unique_ptr<VL::Transfer::ProxySelector> proxySelector;

private:
    ServiceGlobals();
};

// A folder of the install folder (VL::installFolderPath + name + "/"), not made here.
std::wstring agentFolder(const std::wstring& name);

// The folder of the three databases: the install folder's "vl_data", made when missing.
std::wstring dataFolder();

// The driver adapter's service operations, bound to the service setup.
VL::DriverAdapter::DriverServices driverServices();

}  // namespace VL::Core
