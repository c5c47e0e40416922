#pragma once
// The watchdog: a thread that, once the start-up delay has passed, waits for the end of the
// program that started this one (its pidfd) or for the shutdown request, whichever comes
// first. The parent's end is reported through `parentEnded`, called on the watch thread (the
// window posts itself an event from it). stop() sets the shutdown request and joins the
// thread once, so the window can call it from both of its close paths.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace VL::Platform {
class DeviceEvent;
class ProcessHandle;
}  // namespace VL::Platform

namespace VL::Chimebox {

// The parent named on the command line, opened at start.
struct WatchedParent {
    bool named = false;   // a parent id other than 0 was given
    // Its pidfd; empty when it has already ended (or the id is not this process's parent,
    // which is the same: the process that started us is gone and we were handed on).
    std::shared_ptr<VL::Platform::ProcessHandle> handle;
};

// Opens the parent named by `pid`: 0 names none; otherwise the pid must be the parent of this
// process (getppid), so a pid that a later process has reused is never watched.
WatchedParent openNamedParent(std::int32_t pid);

// The delay before the parent is watched: VL_CHIMEBOX_WATCH_DELAY_MS when it holds a
// non-negative decimal number, else 10 s.
std::chrono::milliseconds watchDelayFromEnvironment();

class ParentWatch {
public:
    // Starts the thread; throws std::system_error when it cannot start.
    ParentWatch(WatchedParent parent, std::chrono::milliseconds delay, std::function<void()> parentEnded);
    ~ParentWatch();   // stop()
    ParentWatch(const ParentWatch&) = delete;
    ParentWatch& operator=(const ParentWatch&) = delete;

    // Asks the thread to end and joins it; later calls do nothing. Not from the watch thread.
    void stop();

private:
    void run();

    WatchedParent _parent;
    std::chrono::milliseconds _delay;
    std::function<void()> _parentEnded;
    std::shared_ptr<VL::Platform::DeviceEvent> _shutdown;
    std::mutex _joinMutex;
    std::thread _thread;
};

}  // namespace VL::Chimebox
