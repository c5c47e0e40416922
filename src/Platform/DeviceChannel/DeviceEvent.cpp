/*
 * Uses an eventfd as an event that resets itself: set() adds one to the counter, and a successful
 * read in one of the waits takes the whole count. Three sets before a wait thus give a single
 * Signalled. With several waiters, the one whose read succeeds gets the signal and the others go
 * on waiting. The timed waits run in slices and reach the descriptor through use() anew for each.
 */
#include "Platform/DeviceChannel/DeviceEvent.h"
#include "Platform/DeviceChannel/WaitSlices.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>

namespace VL::Platform {

std::shared_ptr<DeviceEvent> DeviceEvent::create() {
    // EFD_NONBLOCK matters to the reads below: if another waiter empties the counter between poll
    // and read, the read fails instead of blocking.
    SharedHandlePtr handle = SharedHandle::adopt(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!handle) return nullptr;
    return std::shared_ptr<DeviceEvent>(new DeviceEvent(std::move(handle)));
}

std::shared_ptr<DeviceEvent> DeviceEvent::adopt(SharedHandlePtr handle) {
    if (!handle) return nullptr;
    return std::shared_ptr<DeviceEvent>(new DeviceEvent(std::move(handle)));
}

std::uint32_t DeviceEvent::set() {
    return _handle->use([](int fd) -> std::uint32_t {
        const std::uint64_t one = 1;
        // A full counter (EAGAIN) is still signalled, which is all a set needs.
        if (::write(fd, &one, sizeof one) < 0 && errno != EAGAIN) return DeviceStatus::GenFailure;
        return DeviceStatus::Success;
    });
}

DeviceEvent::WaitResult DeviceEvent::wait(int timeoutMs) {
    WaitSlices slices(timeoutMs);
    for (;;) {
        const int slice = slices.next();
        bool signalled = false;
        const std::uint32_t status = _handle->use([&](int fd) -> std::uint32_t {
            pollfd p{fd, POLLIN, 0};
            // A timeout and a poll error are treated alike: nothing is signalled, and the loop
            // goes on until the last slice.
            if (::poll(&p, 1, slice) > 0) {
                std::uint64_t count = 0;
                signalled = ::read(fd, &count, sizeof count) == sizeof count;
            }
            return DeviceStatus::Success;
        });
        if (status != DeviceStatus::Success) return WaitResult::Failed;
        if (signalled) return WaitResult::Signalled;
        if (slices.lastSlice()) return WaitResult::TimedOut;
    }
}

bool DeviceEvent::tryConsume() {
    bool consumed = false;
    _handle->use([&](int fd) -> std::uint32_t {
        std::uint64_t count = 0;
        // An empty counter makes the nonblocking read fail, which gives false; so does a handle
        // that use() refuses.
        consumed = ::read(fd, &count, sizeof count) == sizeof count;
        return DeviceStatus::Success;
    });
    return consumed;
}

DeviceEvent::PairWait DeviceEvent::waitOr(int otherFd, int timeoutMs) {
    WaitSlices slices(timeoutMs);
    for (;;) {
        const int slice = slices.next();
        // Doubles as "nothing found yet", which is also what an interrupted poll leaves behind.
        PairWait answer = PairWait::TimedOut;
        const std::uint32_t status = _handle->use([&](int fd) -> std::uint32_t {
            pollfd watched[2] = {{fd, POLLIN, 0}, {otherFd, POLLIN, 0}};
            const int ready = ::poll(watched, 2, slice);
            if (ready < 0) return errno == EINTR ? DeviceStatus::Success : DeviceStatus::GenFailure;
            // poll returns at once for a descriptor that is not open, so without this test the
            // slices would pass without waiting.
            if (watched[1].revents & POLLNVAL) return DeviceStatus::InvalidHandle;
            // The event goes first: with both ready the answer is Signalled. If another waiter
            // took the count, otherFd still gets its turn below.
            if (watched[0].revents & POLLIN) {
                std::uint64_t count = 0;
                if (::read(fd, &count, sizeof count) == sizeof count) {
                    answer = PairWait::Signalled;
                    return DeviceStatus::Success;
                }
            }
            if (watched[1].revents & (POLLIN | POLLHUP | POLLERR)) answer = PairWait::OtherReady;
            return DeviceStatus::Success;
        });
        if (status != DeviceStatus::Success) return PairWait::Failed;
        if (answer != PairWait::TimedOut) return answer;
        if (slices.lastSlice()) return PairWait::TimedOut;
    }
}

}  // namespace VL::Platform
