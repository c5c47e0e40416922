#pragma once
// Checks, off the poll loop, that the file of a start on a network or FUSE file system (whose
// attributes may wait on its server or daemon) still has the stamp it had when the service was
// handed it, once its exec is done: a file that moved ends the process (after it began). One
// lane per user, so a stalled server holds up only that user's checks; a lane's thread ends
// when it has nothing left, and outlives this object if its server stalls it.
#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>

#include "Fd.h"
#include "bpf/FileStamp.h"
#include "Platform/DeviceChannel/SharedHandle.h"

namespace VlDriver {

class StampLanes {
public:
    struct Check {
        VL::Platform::SharedHandlePtr file;  // the held start's descriptor
        FileStamp handed;
        Fd pidfd;  // of the started process
        std::uint32_t pid = 0;
    };

    void post(std::uint32_t uid, Check check);
    // Processes ended so far.
    std::uint64_t ended() const { return _shared->ended.load(); }

private:
    struct Shared {
        std::mutex mutex;
        std::map<std::uint32_t, std::deque<Check>> queues;  // a user's while their lane runs
        std::atomic<std::uint64_t> ended{0};
    };
    static void lane(std::shared_ptr<Shared> shared, std::uint32_t uid);
    static void run(Shared& shared, Check& check);

    std::shared_ptr<Shared> _shared = std::make_shared<Shared>();
};

}  // namespace VlDriver
