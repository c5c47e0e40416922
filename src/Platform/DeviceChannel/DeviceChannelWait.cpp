/*
 * Waits for the event and for the end of the driver's socket with one poll, slice by slice. Both
 * handles are taken afresh through use() for each slice, so a wait does not hold on to them for
 * its whole length. The callbacks report through signalled and hungUp, which are judged once both
 * use() calls have returned.
 */
#include "Platform/DeviceChannel/DeviceChannel.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "Platform/DeviceChannel/WaitSlices.h"

namespace VL::Platform {

DeviceChannel::EventWait DeviceChannel::waitForEvent(DeviceEvent& event, int timeoutMs) {
    WaitSlices slices(timeoutMs);
    for (;;) {
        const int slice = slices.next();
        bool signalled = false;
        bool hungUp = false;
        const std::uint32_t eventStatus = event.handle()->use([&](int eventFd) -> std::uint32_t {
            const std::uint32_t socketStatus = _socket->use([&](int socket) -> std::uint32_t {
                // Only the hang-up of the socket counts: answers are read by the requests.
                pollfd watched[2] = {{eventFd, POLLIN, 0}, {socket, POLLRDHUP, 0}};
                const int ready = ::poll(watched, 2, slice);
                if (ready < 0) return errno == EINTR ? DeviceStatus::Success : DeviceStatus::GenFailure;
                // Tested before the event: with both ready the result is HungUp and the event's
                // count stays unread.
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
            // A closed channel or a failed poll counts as a hang-up; an interrupted poll does not.
            if (socketStatus != DeviceStatus::Success) hungUp = true;
            return DeviceStatus::Success;
        });
        // The outer callback returns nothing but Success, so a failure here comes from the event's
        // own handle.
        if (eventStatus != DeviceStatus::Success) return EventWait::EventClosed;
        if (hungUp) return EventWait::HungUp;
        if (signalled) return EventWait::Signalled;
        if (slices.lastSlice()) return EventWait::TimedOut;
    }
}

}  // namespace VL::Platform
