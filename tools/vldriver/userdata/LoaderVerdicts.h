#pragma once
// userdata/: reads of what a user controls, on that user's lanes, each with a deadline: a held
// exec's arguments and environment (LoaderNames, LoaderArguments, ProgramHead), the objects the
// loader will load, found as the user's process finds them (LoadFinder, ProcessView, FdTarget).
// A read that fails or is late refuses only that user's start. This header: the lanes.
//
// Makes every held program start wait, besides its own verdict, for the verdicts on the objects
// it makes the loader load (LoadFinder: its LD_PRELOAD and LD_AUDIT, and the program and lists
// of a direct start of the loader), each judged as a module request of the starting process. A
// block of any of them makes the start fail with EPERM.
//
// The search reads the starting process's memory and walks the files it names, both of which
// its user can make wait for as long as they like (a page or a file of their own FUSE mount).
// So it runs on lanes, one per user (the process's real uid; its effective one when the real
// one is root's): a lane has one thread that never waits on a file system and one for what
// would (a lookup not cached, a FUSE or network file), each made when its lane has work and
// ended after IdleFor without any. Nothing of one lane waits for another: a user who holds up
// their own lane only holds up their own starts. Bounded: at most MaxLanes lanes, and at most
// MaxQueuedPerLane searches queued on one; a start past a cap is refused (it costs only the
// user whose lane is full, or who came when every lane was taken) and logged once.
//
// A search has SearchFor to give its part, well inside the start's own deadline: a search not
// done by then, a memory page of the exec that cannot be read, or an object that exists but
// cannot be looked up or opened refuses the start, since its user can make any of them fail on
// purpose to have the objects it names let through unjudged.
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "DriverState.h"
#include "Fd.h"
#include "JoinedAnswer.h"
#include "LoadFinder.h"
#include "MountIndex.h"
#include "NtImagePath.h"
#include "Platform/Drives/DriveMap.h"
#include "Platform/File/WakeFd.h"

namespace VlDriver {

class LoaderVerdicts {
public:
    // Makes the execution entry of one found object (the caller numbers them).
    using MakeEntry = std::function<PendingEvent(std::uint32_t pid, const NtImagePath& path, Fd object)>;

    // Every search is done within a few milliseconds unless its user makes it wait; the rest of
    // a start's deadline is left for the service's verdicts on what the search found.
    static constexpr std::chrono::milliseconds SearchFor{1500};
    static constexpr std::chrono::seconds IdleFor{10};
    static constexpr std::size_t MaxLanes = 256;
    static constexpr std::size_t MaxQueuedPerLane = 32;

    explicit LoaderVerdicts(std::shared_ptr<MountIndex> mounts) : _core(std::make_shared<Core>(std::move(mounts))) {}
    ~LoaderVerdicts();
    LoaderVerdicts(const LoaderVerdicts&) = delete;
    LoaderVerdicts& operator=(const LoaderVerdicts&) = delete;

    bool start(std::string& error);
    // Readable when results came or a deadline passed.
    std::vector<int> fds() const { return {_core->wake.get(), _timer.get()}; }

    // A held start of `request.pid`: `answer` is given once its own verdict (through the
    // returned responder) and those of its objects came, at the first block, or (a block) when
    // the search is not done within SearchFor (at most by `deadline`).
    Responder join(LoadRequest request, SteadyTime deadline, Responder answer);
    // Queues the objects found meanwhile as module requests; answers what is past its deadline.
    void onReadable(DriverState& state, const VL::Platform::DriveMap& drives, const MakeEntry& makeEntry);
    // Ends the threads; every start still waiting for a search is allowed.
    void stop();

    struct Counts {
        std::uint64_t searched = 0;  // starts whose objects were looked for
        std::uint64_t settled = 0;   // later files of a call already searched, not searched again
        std::uint64_t waited = 0;    // of them, searched by a thread that may wait
        std::uint64_t objects = 0;   // objects handed to the service
        std::uint64_t refused = 0;   // starts refused for what they name
        std::uint64_t expired = 0;   // searches not done within SearchFor
        std::uint64_t overCap = 0;   // starts refused since their lane (or every lane) was full
        std::uint64_t threads = 0;   // search threads started in all
        std::uint64_t lanes = 0;     // lanes now
    };
    Counts counts() const;

    // The user whose lane searches for a start of `pid`; nullopt when the process is gone.
    static std::optional<uid_t> laneOf(std::uint32_t pid);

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
        SteadyTime searchDeadline;  // the search's own
        SteadyTime deadline;        // the start's, for the verdicts on what it found
        std::uint32_t pid;
        uid_t user;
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
    struct Lane {
        std::deque<Queued> queues[2];
        bool running[2] = {false, false};
        std::condition_variable more[2];
    };
    // What the search threads share, kept alive by each of them: one stuck in a file system past
    // the driver's end never touches freed memory.
    struct Core {
        explicit Core(std::shared_ptr<MountIndex> index) : mounts(std::move(index)), finder(*mounts) {}
        std::shared_ptr<MountIndex> mounts;
        LoadFinder finder;
        std::mutex mutex;
        std::condition_variable ended;  // a thread ended
        bool stopping = false;
        std::map<uid_t, std::unique_ptr<Lane>> lanes;
        std::size_t running = 0;  // threads alive
        std::uint64_t started = 0;
        std::uint64_t waited = 0;
        std::vector<Done> done;
        VL::Platform::WakeFd wake;
    };

    // With the core's lock held: queues on the lane's thread of `kind`, made when it has none.
    static void queue(const std::shared_ptr<Core>& core, uid_t user, Kind kind, Queued queued);
    static void loop(std::shared_ptr<Core> core, uid_t user, Kind kind);
    void arm();
    void expire(SteadyTime now);
    void refuse(const std::shared_ptr<SearchPart>& part, uid_t user, const std::string& why);

    std::shared_ptr<Core> _core;
    Fd _timer;
    std::map<std::uint64_t, Pending> _pending;  // poll loop only
    std::set<uid_t> _warned;                    // users whose lane was full, logged once
    std::uint64_t _nextId = 1;
    Counts _counts;
};

}  // namespace VlDriver
