#pragma once
// The kernel's notice that a lease of the driver's is being broken (a writer's open began to
// wait), as an event: SIGIO sent to this object's thread alone (the leases name it as their
// owner, WriteLease), which alone has it blocked, reads it through a signalfd and calls
// `onBreak`. A notice names no lease for sure (signals of a kind merge, a descriptor's number is
// soon another's): the handler looks at its leases itself. No other thread, and nothing the
// driver starts, has the signal blocked.
#include <sys/types.h>

#include <atomic>
#include <functional>
#include <thread>

#include "Fd.h"

namespace VlDriver {

class LeaseBreaks {
public:
    // Returns once the thread listens (or could not).
    explicit LeaseBreaks(std::function<void()> onBreak);
    ~LeaseBreaks();
    LeaseBreaks(const LeaseBreaks&) = delete;
    LeaseBreaks& operator=(const LeaseBreaks&) = delete;

    // False when nobody listens: leases are not taken then (WriteLease).
    bool listening() const { return _tid.load() != 0; }

private:
    void run(std::function<void()> onBreak);

    Fd _stop;  // an eventfd
    std::atomic<pid_t> _tid{0};
    std::thread _thread;
};

}  // namespace VlDriver
