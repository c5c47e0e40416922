#pragma once
// The packets between a controller, the supervisor and the service process. All sockets are
// AF_UNIX SOCK_SEQPACKET on one machine, so a packet is one fixed-size record in native
// byte order:
//   controller -> supervisor ($VL_RUNTIME_DIR/services/<name>.sock): Request, answered Response
//   service -> supervisor (status channel): StatusReport (connect or status), answered Ack
//   supervisor -> service (control channel): ControlRequest, answered Ack (the handler's result)
#include <sys/types.h>

#include <cstddef>
#include <cstdint>

#include "Platform/Service/ServiceTypes.h"

namespace VL::Platform::Service::Wire {

// The service process finds its two channels in these variables (descriptor numbers).
constexpr const char* StatusFdVariable = "VL_SERVICE_STATUS_FD";
constexpr const char* ControlFdVariable = "VL_SERVICE_CONTROL_FD";
constexpr const char* NameVariable = "VL_SERVICE_NAME";

struct Request {
    enum : std::uint32_t { ControlOp = 1, StartOp = 2 };
    std::uint32_t op = 0;
    std::uint32_t control = 0;
};

struct Response {
    std::uint32_t error = 0;
    std::uint32_t serviceType = 0;
    std::uint32_t currentState = 0;
    std::uint32_t controlsAccepted = 0;
    std::uint32_t win32ExitCode = 0;
    std::uint32_t serviceSpecificExitCode = 0;
    std::uint32_t checkPoint = 0;
    std::uint32_t waitHint = 0;
    std::int32_t processId = 0;
};

struct StatusReport {
    enum : std::uint32_t { ConnectKind = 1, StatusKind = 2 };
    std::uint32_t kind = 0;
    std::uint32_t serviceType = 0;
    std::uint32_t currentState = 0;
    std::uint32_t controlsAccepted = 0;
    std::uint32_t win32ExitCode = 0;
    std::uint32_t serviceSpecificExitCode = 0;
    std::uint32_t checkPoint = 0;
    std::uint32_t waitHint = 0;
};

struct ControlRequest {
    std::uint32_t control = 0;
    std::uint32_t eventType = 0;
};

struct Ack {
    std::uint32_t error = 0;
};

Response toResponse(std::uint32_t error, const ServiceStatus& status);
ServiceStatus fromResponse(const Response& response);

// One whole packet; false when it could not be sent (peer gone, buffer full for 1 s).
bool send(int fd, const void* packet, std::size_t size);
template <class T>
bool send(int fd, const T& packet) {
    return send(fd, &packet, sizeof packet);
}

enum class Received { Ok, Timeout, Closed, Malformed };
// Waits up to timeoutMs (< 0: no wait beyond what is pending) for one packet of exactly
// `size` bytes.
Received receive(int fd, void* packet, std::size_t size, int timeoutMs);
template <class T>
Received receive(int fd, T& packet, int timeoutMs) {
    return receive(fd, &packet, sizeof packet, timeoutMs);
}

}  // namespace VL::Platform::Service::Wire
