#pragma once
// The kernel's notice that a lease of the driver's is being broken (a writer's open began to
// wait), as an event: SIGIO sent to this object's thread alone (the leases name it as their
// owner, WriteLease), which alone has it blocked, reads it through a signalfd and calls
// `onBreak`. A notice names no lease for sure (signals of a kind merge, a descriptor's number is
// soon another's): the handler looks at its leases itself. No other thread, and nothing the
// driver starts, has the signal blocked.
#include <functional>
#include <thread>

#include "Fd.h"

namespace VlDriver {

class LeaseBreaks {
public:
    // Returns once the thread listens, or could not (logged: leases are not taken then, WriteLease).
    explicit LeaseBreaks(std::function<void()> onBreak);
    ~LeaseBreaks();
    LeaseBreaks(const LeaseBreaks&) = delete;
    LeaseBreaks& operator=(const LeaseBreaks&) = delete;

private:
    Fd _stop;  // an eventfd
    std::thread _thread;
};

}  // namespace VlDriver
