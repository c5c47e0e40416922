#pragma once
// The Scheduler's only waits: the one-second wait of each tick on the manual-update event and
// the pauses of its start-up. Injected so that tests run thousands of ticks in milliseconds by
// moving a test clock instead of sleeping.
#include <chrono>

namespace VL::Platform {
class DeviceEvent;
}

namespace VL::Scheduler {

class TickWaiter {
public:
    virtual ~TickWaiter() = default;
    // Waits up to `timeout` for `event` and consumes it: true when it was set.
    virtual bool waitFor(VL::Platform::DeviceEvent& event, std::chrono::milliseconds timeout) = 0;
    // A pause with nothing to wait for.
    virtual void sleepFor(std::chrono::milliseconds duration) = 0;
};

// The real waits.
class SystemTickWaiter final : public TickWaiter {
public:
    bool waitFor(VL::Platform::DeviceEvent& event, std::chrono::milliseconds timeout) override;
    void sleepFor(std::chrono::milliseconds duration) override;
};

}  // namespace VL::Scheduler
