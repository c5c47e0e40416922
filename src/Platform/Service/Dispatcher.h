#pragma once
// The service side of the service control manager stand-in: what a service program calls
// once its supervisor (tools/vlsupervisor) has started it.
//
//   runDispatcher        connects to the supervisor, runs the service main function on a thread
//                        of its own and delivers controls to the registered handler on the
//                        calling thread; returns once the service reported STOPPED.
//   registerControlHandler  from the service main function: the handler for controls.
//   reportStatus         publishes the service's status (all fields, every time) and returns
//                        once the supervisor has taken it, so a status query sees it.
//
// Kept from Windows: a control the service does not accept is refused by the supervisor
// (1052) and never reaches the handler; interrogate always does; the handler runs on the
// dispatcher's thread and its result is the caller's; outside a supervisor runDispatcher
// fails with 1063. A SIGTERM of the service process is the SHUTDOWN control (one delivery)
// while the service accepts it; otherwise SIGTERM ends the process as it would without the
// dispatcher. Not kept: several services in one process (one service per process), event data
// of session changes (never sent).
// This layer does not log.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "Platform/Service/ServiceTypes.h"

namespace VL::Platform::Service {

using ServiceMainFunction = std::function<void(const std::vector<std::wstring>& args)>;
// (control, event type, event data) -> Windows error.
using ControlHandler = std::function<std::uint32_t(std::uint32_t, std::uint32_t, void*)>;

struct StatusHandle {
    std::uint32_t id = 0;
};

// 0 after the service stopped, ControllerConnect when not started by a supervisor (or
// when a dispatcher already runs in this process).
std::uint32_t runDispatcher(const std::wstring& serviceName, ServiceMainFunction serviceMain);

// nullopt with ControllerConnect when no dispatcher runs.
std::optional<StatusHandle> registerControlHandler(const std::wstring& serviceName, ControlHandler handler,
                                                   std::uint32_t& error);

// processId is filled in by the supervisor. 0, InvalidParameter (unknown handle or a state
// outside 1-7), ControllerConnect (supervisor gone).
std::uint32_t reportStatus(const StatusHandle& handle, const ServiceStatus& status);

}  // namespace VL::Platform::Service
