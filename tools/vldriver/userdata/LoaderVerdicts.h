#pragma once
// userdata/: reads of what a user controls, on that user's lanes, each with a deadline: whether
// an open on a user's FUSE mount is the opening process's loader's (LoaderFacts), and what a
// link of the driver's own descriptors names (FdTarget). A read that fails or is late costs only
// that user: the open is judged without the fact. This header: the lanes.
//
// The opens of files on a user's FUSE mount are held, but such a file is never read (its daemon
// can make any read wait and serve each reader other bytes): a module cannot be told from a data
// file by its bytes. An open whose process's facts say its loader opens files of the user's
// choice is judged as a module of that process (by its path); any other open is allowed. The
// facts are the process's memory, which its user can make wait for as long as they like: they
// are read on lanes, one per user (the process's real uid, which no process of a user can make
// root's, as it can the owner of its /proc entry and its effective uid), each with one thread,
// made when the lane has work and ended after IdleFor without any.
// Nothing of one lane waits for another. Bounded: at most MaxLanes lanes, at most
// MaxQueuedPerLane opens queued on one; an open past a cap is judged without its facts (it costs
// only the user whose lane is full, or who came when every lane was taken) and logged once. A
// read not done within FactsFor is judged without its facts too.
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "DriverState.h"
#include "Fd.h"
#include "LoaderFacts.h"
#include "Platform/File/WakeFd.h"

namespace VlDriver {

class LoaderVerdicts {
public:
    // Well inside an open's own deadline: the rest is the service's, for its verdict.
    static constexpr std::chrono::milliseconds FactsFor{1500};
    static constexpr std::chrono::seconds IdleFor{10};
    static constexpr std::size_t MaxLanes = 256;
    static constexpr std::size_t MaxQueuedPerLane = 64;

    LoaderVerdicts() : _core(std::make_shared<Core>()) {}
    ~LoaderVerdicts();
    LoaderVerdicts(const LoaderVerdicts&) = delete;
    LoaderVerdicts& operator=(const LoaderVerdicts&) = delete;

    bool start(std::string& error);
    // Readable when facts came or a deadline passed.
    std::vector<int> fds() const { return {_core->wake.get(), _timer.get()}; }

    // A held open of `module.entry.processId` on a user's FUSE mount, as the module request it
    // becomes when the facts say so: queued then, else allowed through its responder.
    void ask(PendingEvent module, DriverState& state);
    // Queues or allows the opens whose facts came; queues those past FactsFor.
    void onReadable(DriverState& state);
    // Ends the threads; every open still waiting for its facts is allowed.
    void stop();

    struct Counts {
        std::uint64_t asked = 0;    // opens whose facts were read
        std::uint64_t loaders = 0;  // of them, judged as modules
        std::uint64_t unknown = 0;  // judged without the facts: unreadable, late or past a cap
        std::uint64_t threads = 0;  // lane threads started in all
        std::uint64_t lanes = 0;    // lanes now
    };
    Counts counts() const;

    // The user whose lane reads the facts of `pid`: its real uid (/proc/<pid>/status, whose cost
    // no process's memory or threads change, never a read of the process); nullopt when it is gone.
    static std::optional<uid_t> laneOf(std::uint32_t pid);

private:
    struct Done {
        std::uint64_t id;
        LoaderFacts::Open open;
    };
    struct Lane {
        std::deque<std::pair<std::uint64_t, std::uint32_t>> queue;  // (id, pid)
        std::condition_variable more;
    };
    // What the lane threads share, kept alive by each of them: one stuck in a user's memory past
    // the driver's end never touches freed memory.
    struct Core {
        std::mutex mutex;
        std::condition_variable ended;
        bool stopping = false;
        std::map<uid_t, std::unique_ptr<Lane>> lanes;
        std::size_t running = 0;
        std::uint64_t started = 0;
        std::vector<Done> done;
        VL::Platform::WakeFd wake;
    };
    struct Pending {
        PendingEvent module;
        SteadyTime factsDeadline;
        uid_t user;
    };

    static void loop(std::shared_ptr<Core> core, uid_t user);
    // Judged without the facts (logged once per user while `why`).
    void withoutFacts(PendingEvent module, DriverState& state, std::optional<uid_t> user, const char* why);
    void decided(Pending pending, LoaderFacts::Open open, DriverState& state);
    void arm();

    std::shared_ptr<Core> _core;
    Fd _timer;
    std::map<std::uint64_t, Pending> _pending;  // poll loop only
    std::set<uid_t> _warned;
    std::uint64_t _nextId = 1;
    Counts _counts;
};

}  // namespace VlDriver
