#pragma once
// An auto-reset event on an eventfd: set() writes 1, wait() polls and then reads, which
// resets it; a read that finds nothing (another waiter took it) goes back to waiting.
// The descriptor crosses to the driver with the session request.
#include <cstdint>
#include <memory>

#include "Platform/DeviceChannel/SharedHandle.h"

namespace VL::Platform {

class DeviceEvent {
public:
    enum class WaitResult { Signalled, TimedOut, Failed };

    // Initially clear. nullptr when no eventfd could be made.
    static std::shared_ptr<DeviceEvent> create();
    // Wraps a received eventfd (the driver's side).
    static std::shared_ptr<DeviceEvent> adopt(SharedHandlePtr handle);

    // Status: Success, or InvalidHandle after close.
    std::uint32_t set();
    // timeoutMs < 0 waits without limit. Failed after close.
    WaitResult wait(int timeoutMs);
    // Clears the event without waiting; true when it was set (a bell test that consumes it).
    bool tryConsume();
    // Clears the event (a sender that gave up takes back its bell).
    void reset() { tryConsume(); }

    // Waits for the event or for `otherFd` to turn readable (a pidfd: that process ended), in
    // one poll; the event is consumed only when it is the answer. The caller keeps `otherFd`
    // open for the call. When both are ready the event wins.
    enum class PairWait { Signalled, OtherReady, TimedOut, Failed };
    PairWait waitOr(int otherFd, int timeoutMs);
    void close() { _handle->close(); }

    const SharedHandlePtr& handle() const { return _handle; }

private:
    explicit DeviceEvent(SharedHandlePtr handle) : _handle(std::move(handle)) {}
    SharedHandlePtr _handle;
};

}  // namespace VL::Platform
