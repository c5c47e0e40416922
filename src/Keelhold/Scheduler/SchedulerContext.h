#pragma once
// Everything the Scheduler works with besides the default stores: the service's components
// (which outlive it), the Core's side, the scan steps and the waits. References only; the
// owner (the Core, or a test) keeps each of them alive for the Scheduler's whole life.
namespace VL::Platform {
class DeviceEvent;
}
namespace VL::Transfer {
class ProxySelector;
}
namespace VL::UserContextManager {
class UserContextManager;
}
namespace VL::Reporter {
class EventsHandler;
}
namespace VL::UIHandler {
class UIHandler;
}

namespace VL::Scheduler {

class SchedulerCore;
class ScanSteps;
class TickWaiter;

struct SchedulerContext {
    VL::Transfer::ProxySelector& proxySelector;
    VL::UserContextManager::UserContextManager& userContexts;
    VL::Reporter::EventsHandler& events;
    VL::UIHandler::UIHandler& ui;
    // Set by a user's update request (auto-reset); the tick's one-second wait.
    VL::Platform::DeviceEvent& manualUpdate;
    SchedulerCore& core;
    ScanSteps& scans;
    TickWaiter& waiter;
};

}  // namespace VL::Scheduler
