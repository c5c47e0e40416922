#pragma once
// What the Scheduler needs of the Core: the driver-mode flag, the processing-mode switch
// request (applied by the Core's controller on its next tick) and the log settings. The Core
// implements it; the Scheduler holds a reference for its whole life.
#include "VlAgentCommon/Store/StoreReader.h"

namespace VL::Scheduler {

class SchedulerCore {
public:
    virtual ~SchedulerCore() = default;
    // True while the service works with the kernel driver.
    virtual bool driverMode() const = 0;
    virtual void clearSwitchRequest() = 0;
    virtual void setSwitchRequest() = 0;
    // Applies the SYSTEM user's log settings (and the diagnostic "LogLevel") to the Logger.
    virtual void configureLogger(const VL::Store::MainStoreReader& reader) = 0;
    // A policy arrived or lockdown changed: the verdicts of the evaluation may differ now, so
    // what the driver keeps of earlier allows must go.
    virtual void verdictsChanged() {}
};

}  // namespace VL::Scheduler
