#pragma once
// Which followed processes ended without the connector saying so (it drops messages under a
// storm), looked up off the poll loop: a read of /proc for each followed process, and how many
// there are is their users' doing. One sweep at a time, on a thread of its own that no start
// waits for; the loop takes what it found once wakeFd() is readable.
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Platform/File/WakeFd.h"

namespace VlDriver {

class FollowedSweep {
public:
    struct Followed {
        std::uint32_t pid;
        std::uint64_t startTime;  // with the pid, names the process
    };

    ~FollowedSweep() { stop(); }

    bool start(std::string& error);
    int wakeFd() const { return _wake.get(); }
    // Looks at each of `followed`, unless the last sweep still runs.
    void sweep(std::vector<Followed> followed);
    // The ones found gone (or under their pid another process).
    std::vector<Followed> take();
    void stop();

private:
    VL::Platform::WakeFd _wake;
    std::thread _thread;
    std::mutex _mutex;
    bool _running = false;
    std::vector<Followed> _gone;
};

}  // namespace VlDriver
