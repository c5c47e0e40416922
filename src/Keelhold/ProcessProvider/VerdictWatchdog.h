#pragma once
// The one thread that answers every execution request the evaluation has not answered by its
// budget, wherever the evaluation is stuck (a queue behind stuck workers, a worker in the
// kernel, a slow read): at a watch's deadline it claims the request's ticket and runs the
// watch's late part, which answers from what is known without waiting on anything a user
// controls (reads on the user lanes fail at once on this thread). A watch that the evaluation
// answered first is forgotten. The thread raises its priority, so a loaded machine does not
// starve the answers others wait for; named "vl-watchdog". Made on first use, never destroyed.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include "Keelhold/ProcessProvider/VerdictTicket.h"

namespace VL::ProcessProvider {

class VerdictWatchdog {
public:
    using Clock = std::chrono::steady_clock;
    using Late = std::function<void()>;

    static VerdictWatchdog& instance();

    // Runs `late` at `due` unless the ticket was claimed by then; its id for forget().
    std::uint64_t watch(Clock::time_point due, std::shared_ptr<VerdictTicket> ticket, Late late);
    void forget(std::uint64_t id);

private:
    VerdictWatchdog();
    void loop();

    struct Watch {
        std::shared_ptr<VerdictTicket> ticket;
        Late late;
    };
    using Key = std::pair<Clock::time_point, std::uint64_t>;

    std::mutex _mutex;
    std::condition_variable _changed;
    std::map<Key, Watch> _watches;
    std::map<std::uint64_t, Clock::time_point> _dueOf;
    std::uint64_t _next = 0;
    std::thread _thread;
};

}  // namespace VL::ProcessProvider
