/*
 * Moves fixed-size records over packet sockets and converts a service status to and from its wire
 * form. The two converters copy field by field, so a field added to ServiceStatus has to be added
 * to Response and to both of them. Sending and receiving never block in the socket call itself;
 * waiting is left to poll, which bounds it.
 */
#include "Platform/Service/Wire.h"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

namespace VL::Platform::Service::Wire {

Response toResponse(std::uint32_t error, const ServiceStatus& status) {
    Response r;
    r.error = error;
    r.serviceType = status.serviceType;
    r.currentState = status.currentState;
    r.controlsAccepted = status.controlsAccepted;
    r.win32ExitCode = status.win32ExitCode;
    r.serviceSpecificExitCode = status.serviceSpecificExitCode;
    r.checkPoint = status.checkPoint;
    r.waitHint = status.waitHint;
    r.processId = status.processId;
    return r;
}

// The error field has no place in ServiceStatus, so the caller reads it from the response itself.
ServiceStatus fromResponse(const Response& r) {
    ServiceStatus s;
    s.serviceType = r.serviceType;
    s.currentState = r.currentState;
    s.controlsAccepted = r.controlsAccepted;
    s.win32ExitCode = r.win32ExitCode;
    s.serviceSpecificExitCode = r.serviceSpecificExitCode;
    s.checkPoint = r.checkPoint;
    s.waitHint = r.waitHint;
    s.processId = r.processId;
    return s;
}

bool send(int fd, const void* packet, std::size_t size) {
    for (int tries = 0; tries < 2; ++tries) {
        // MSG_NOSIGNAL turns a vanished peer into an EPIPE failure instead of a SIGPIPE that could
        // end the process.
        const ssize_t n = ::send(fd, packet, size, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n == static_cast<ssize_t>(size)) return true;
        if (n >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) return false;
        pollfd p{fd, POLLOUT, 0};
        ::poll(&p, 1, 1000);
    }
    return false;
}

Received receive(int fd, void* packet, std::size_t size, int timeoutMs) {
    pollfd p{fd, POLLIN, 0};
    int ready;
    do {
        // poll takes a negative timeout as endless, so it becomes 0 here. An interrupted wait
        // starts again with the full timeout.
        ready = ::poll(&p, 1, timeoutMs < 0 ? 0 : timeoutMs);
    } while (ready < 0 && errno == EINTR);
    if (ready == 0) return Received::Timeout;
    if (ready < 0) return Received::Closed;
    // One byte more than expected tells a longer packet from a fitting one.
    char buffer[256];
    // The extra byte must fit as well, so 255 is the largest size accepted.
    if (size >= sizeof buffer) return Received::Malformed;
    ssize_t n;
    do {
        // For a 4-byte Ack up to 5 bytes are asked for: a result of 5 means the packet was longer,
        // and the socket drops the rest of it.
        n = ::recv(fd, buffer, size + 1, MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    if (n == 0) return Received::Closed;
    if (n < 0) return (errno == EAGAIN || errno == EWOULDBLOCK) ? Received::Timeout : Received::Closed;
    if (static_cast<std::size_t>(n) != size) return Received::Malformed;
    std::memcpy(packet, buffer, size);
    return Received::Ok;
}

}  // namespace VL::Platform::Service::Wire
