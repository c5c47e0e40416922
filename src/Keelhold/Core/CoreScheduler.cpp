/*
 * Supplies the factory for the service's own Scheduler component, which bundles a Scheduler with
 * the waiter and scans it works with and forwards initialize and terminate to it.
 */
#include "Keelhold/Core/CoreScheduler.h"

#include "Keelhold/Core/ServiceGlobals.h"
#include "Keelhold/Scheduler/Scheduler.h"
#include "Keelhold/Scheduler/SchedulerScans.h"
#include "Keelhold/Scheduler/TickWaiter.h"

namespace VL::Core {

namespace {

class ServiceScheduler final : public VL::ICoreComponent {
public:
    // The icon callback looks up uiHandler at each call, not at construction.
    explicit ServiceScheduler(Core& core)
        : _scans(_waiter,
                 [](bool scan) { ServiceGlobals::instance().uiHandler->setScanIconForAllUsers(scan); }),
          _scheduler(contextFor(core))
    {
    }

    void initialize() override { _scheduler.initialize(); }
    void terminate() override { _scheduler.terminate(); }

private:
    // Runs while _scheduler is being initialised, so it may name only members declared before it.
    // The ServiceGlobals pointers are dereferenced here and must be set before the factory is
    // called.
    VL::Scheduler::SchedulerContext contextFor(Core& core)
    {
        auto& globals = ServiceGlobals::instance();
        return VL::Scheduler::SchedulerContext{*globals.proxySelector, *globals.userContexts, *globals.eventsHandler,
                                               *globals.uiHandler,     *globals.manualUpdate, core,
                                               _scans,                 _waiter};
    }

    // Declared in the order they are needed; destroyed the other way round.
    VL::Scheduler::SystemTickWaiter _waiter;
    VL::Scheduler::SchedulerScans _scans;
    VL::Scheduler::Scheduler _scheduler;
};

}  // namespace

Core::SchedulerFactory serviceSchedulerFactory()
{
    return [](Core& core) -> std::unique_ptr<VL::ICoreComponent> { return std::make_unique<ServiceScheduler>(core); };
}

}  // namespace VL::Core
