#pragma once
// Makes every held program start wait, besides its own verdict, for the verdicts on the objects
// it makes the loader load (LoadFinder: its LD_PRELOAD and LD_AUDIT, and the program and lists
// of a direct start of the loader), each judged as a module request of the starting process. A
// block of any of them makes the start fail with EPERM. The search runs on two threads of its
// own: one that never waits on a file system, and one for what would (a FUSE or network file,
// a lookup not cached), so a stuck daemon holds up only the starts that name its files. No
// start waits longer than its deadline: a search not done by then refuses it, since a user can
// hold up the file system it waits on to have the start let through.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "DriverState.h"
#include "Fd.h"
#include "JoinedAnswer.h"
#include "LoadFinder.h"
#include "MountIndex.h"
#include "NtImagePath.h"
#include "Platform/Drives/DriveMap.h"

namespace VlDriver {

class HeldLoads {
public:
    // Makes the execution entry of one found object (the caller numbers them).
    using MakeEntry = std::function<PendingEvent(std::uint32_t pid, const NtImagePath& path, Fd object)>;

    explicit HeldLoads(MountIndex& mounts) : _finder(mounts) {}
    ~HeldLoads();
    HeldLoads(const HeldLoads&) = delete;
    HeldLoads& operator=(const HeldLoads&) = delete;

    bool start(std::string& error);
    // Readable when results came or a deadline passed.
    std::vector<int> fds() const { return {_wake.get(), _timer.get()}; }

    // A held start of `request.pid`: `answer` is given once its own verdict (through the
    // returned responder) and those of its objects came, at the first block, or (a block) when
    // the search is not done by `deadline`.
    Responder join(LoadRequest request, SteadyTime deadline, Responder answer);
    // Queues the objects found meanwhile as module requests; answers what is past its deadline.
    void onReadable(DriverState& state, const VL::Platform::DriveMap& drives, const MakeEntry& makeEntry);
    // Ends the threads; every start still waiting for a search is allowed.
    void stop();

    struct Counts {
        std::uint64_t searched = 0;  // starts whose objects were looked for
        std::uint64_t waited = 0;    // of them, searched by the thread that may wait
        std::uint64_t objects = 0;   // objects handed to the service
        std::uint64_t refused = 0;   // starts refused for what they name
        std::uint64_t expired = 0;   // searches not done by their start's deadline
    };
    Counts counts() const { return _counts; }

private:
    struct Pending {
        std::shared_ptr<JoinedAnswer> join;
        SteadyTime deadline;
        std::uint32_t pid;
    };
    struct Done {
        std::uint64_t id;
        LoadOutcome outcome;
    };
    struct Worker {
        std::thread thread;
        std::deque<LoadRequest> queue;
    };

    void loop(bool mayWait);
    void arm();
    void expire(SteadyTime now);

    LoadFinder _finder;
    Fd _wake;
    Fd _timer;
    std::map<std::uint64_t, Pending> _pending;  // poll loop only
    std::uint64_t _nextId = 1;
    Counts _counts;

    std::mutex _mutex;
    std::condition_variable _more;
    bool _stopping = false;
    Worker _local;
    Worker _waiting;
    std::vector<Done> _done;
    std::uint64_t _waitedCount = 0;
};

}  // namespace VlDriver
