/*
 * Hands each wait on to the event or the standard library, blocking the calling thread.
 */
#include "Keelhold/Scheduler/TickWaiter.h"

#include "Platform/DeviceChannel/DeviceEvent.h"

#include <thread>

namespace VL::Scheduler {

bool SystemTickWaiter::waitFor(VL::Platform::DeviceEvent& event, std::chrono::milliseconds timeout)
{
    // Whatever result is not Signalled comes back as false.
    return event.wait(static_cast<int>(timeout.count())) == VL::Platform::DeviceEvent::WaitResult::Signalled;
}

void SystemTickWaiter::sleepFor(std::chrono::milliseconds duration)
{
    std::this_thread::sleep_for(duration);
}

}  // namespace VL::Scheduler
