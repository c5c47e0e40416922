#pragma once
// Makes every held program start wait, besides its own verdict, for the verdicts on the objects
// it makes the loader load (LoadFinder: its LD_PRELOAD and LD_AUDIT, and the program and lists
// of a direct start of the loader), each judged as a module request of the starting process. A
// block of any of them makes the start fail with EPERM. The search runs on two threads of its
// own: one that never waits on a file system, and one for what would (a FUSE or network file,
// a lookup not cached), so a stuck daemon holds up only the starts that name its files. A
// thread that still waits after StuckAfter (a user can also make the memory of a held execve
// wait on their own FUSE daemon) gets a second one beside it, up to MaxThreads, so one
// stuck search never holds up the machine's starts. No start waits longer than its deadline: a
// search not done by then refuses it, since a user can hold up the file system it waits on to
// have the start let through.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <atomic>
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

    static constexpr std::chrono::seconds StuckAfter{1};
    static constexpr std::size_t MaxThreads = 4;  // per kind

    explicit HeldLoads(std::shared_ptr<MountIndex> mounts) : _core(std::make_shared<Core>(std::move(mounts))) {}
    ~HeldLoads();
    HeldLoads(const HeldLoads&) = delete;
    HeldLoads& operator=(const HeldLoads&) = delete;

    bool start(std::string& error);
    // Readable when results came or a deadline passed.
    std::vector<int> fds() const { return {_core->wake.get(), _timer.get()}; }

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
        std::uint64_t settled = 0;   // later files of a call already searched, not searched again
        std::uint64_t waited = 0;    // of them, searched by the thread that may wait
        std::uint64_t objects = 0;   // objects handed to the service
        std::uint64_t refused = 0;   // starts refused for what they name
        std::uint64_t expired = 0;   // searches not done by their start's deadline
        std::uint64_t threads = 0;   // search threads started in all
    };
    Counts counts() const { return _counts; }

private:
    // The search's own part of a start's answer, given once: by the search thread when it found
    // nothing to judge (the common case, so the answer needs no round of the poll loop), by the
    // poll loop once it queued what was found, or by the deadline.
    struct SearchPart {
        explicit SearchPart(std::shared_ptr<JoinedAnswer> answer) : join(std::move(answer)) {}
        std::shared_ptr<JoinedAnswer> join;
        std::atomic<bool> decided{false};
        // False when it was decided before.
        bool decide(bool block) {
            if (decided.exchange(true)) return false;
            join->verdict(block);
            return true;
        }
    };
    struct Pending {
        std::shared_ptr<SearchPart> part;
        SteadyTime deadline;
        std::uint32_t pid;
    };
    struct Queued {
        LoadRequest request;
        std::shared_ptr<SearchPart> part;
    };
    struct Done {
        std::uint64_t id;
        LoadOutcome outcome;
        bool decided;  // nothing found: the search thread gave its part
    };
    enum Kind { Local = 0, Waiting = 1 };
    // What the search threads share, kept alive by each of them: one stuck in a file system past
    // the driver's end never touches freed memory.
    struct Core {
        explicit Core(std::shared_ptr<MountIndex> index) : mounts(std::move(index)), finder(*mounts) {}
        std::shared_ptr<MountIndex> mounts;
        LoadFinder finder;
        std::mutex mutex;
        std::condition_variable more;
        bool stopping = false;
        std::deque<Queued> queues[2];
        std::vector<Done> done;
        Fd wake;
        std::uint64_t waited = 0;
    };
    struct Thread {
        std::thread thread;
        // Since when (steady clock, in nanoseconds) it searches; 0 while it waits for work.
        std::shared_ptr<std::atomic<std::int64_t>> busySince;
    };

    static void loop(std::shared_ptr<Core> core, Kind kind, std::shared_ptr<std::atomic<std::int64_t>> busySince);
    void spawn(Kind kind);
    // A kind whose every thread has searched for longer than StuckAfter gets one more.
    void watch(SteadyTime now);
    void arm();
    void expire(SteadyTime now);

    std::shared_ptr<Core> _core;
    Fd _timer;
    std::vector<Thread> _threads[2];
    std::map<std::uint64_t, Pending> _pending;  // poll loop only
    std::uint64_t _nextId = 1;
    Counts _counts;
};

}  // namespace VlDriver
