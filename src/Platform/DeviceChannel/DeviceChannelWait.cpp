#include "Platform/DeviceChannel/DeviceChannel.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>

namespace VL::Platform {

DeviceChannel::EventWait DeviceChannel::waitForEvent(DeviceEvent& event, int timeoutMs) {
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs);
    for (;;) {
        int remaining = -1;
        if (timeoutMs >= 0) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            remaining = left.count() < 0 ? 0 : static_cast<int>(left.count());
        }
        // Short slices: closing either handle waits for a use in progress.
        const int slice = remaining < 0 || remaining > 100 ? 100 : remaining;
        bool signalled = false;
        bool hungUp = false;
        const std::uint32_t eventStatus = event.handle()->use([&](int eventFd) -> std::uint32_t {
            const std::uint32_t socketStatus = _socket->use([&](int socket) -> std::uint32_t {
                // Only the hang-up of the socket counts: answers are read by the requests.
                pollfd watched[2] = {{eventFd, POLLIN, 0}, {socket, POLLRDHUP, 0}};
                const int ready = ::poll(watched, 2, slice);
                if (ready < 0) return errno == EINTR ? DeviceStatus::Success : DeviceStatus::GenFailure;
                if (watched[1].revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) {
                    hungUp = true;
                    return DeviceStatus::Success;
                }
                if (watched[0].revents & POLLIN) {
                    std::uint64_t count = 0;
                    signalled = ::read(eventFd, &count, sizeof count) == sizeof count;
                }
                return DeviceStatus::Success;
            });
            if (socketStatus != DeviceStatus::Success) hungUp = true;
            return DeviceStatus::Success;
        });
        if (eventStatus != DeviceStatus::Success) return EventWait::EventClosed;
        if (hungUp) return EventWait::HungUp;
        if (signalled) return EventWait::Signalled;
        if (remaining == 0) return EventWait::TimedOut;
    }
}

}  // namespace VL::Platform
