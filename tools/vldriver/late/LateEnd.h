#pragma once
// Ends a late start whose verdict was a deny together with every process it made meanwhile:
// children, grandchildren, orphans a dead child left behind; not a child forked before the exec
// (the refused image did not make it). The refused process itself is killed first (the poll
// loop does so at the verdict, through its pidfd), and what it made is gathered from the facts
// read of it while it was judged (RefusedStart) on a lane of its user's (LateEnds): the
// gathering reads /proc for every process and every thread of each one found, which its user
// can make slow. What is found is stopped first (SIGSTOP,
// which nothing can catch), so none forks on while the tree is gathered, then all are killed
// (SIGKILL), each through a pidfd opened before it was checked, so a pid freed and reused in
// between is never hit. A process counts as a descendant when /proc shows it as the child of
// one (its parent now), or when the connector's fork record names one as its parent and its
// start time is that fork's (an orphan, reparented since, a setsid'd grandchild), and when it is a
// child of the refused process's own parent in the refused process's process group and session,
// started since the exec (what it cloned with CLONE_PARENT: the connector names the parent that
// the clone got, not the process that made it), and when it is a process of the refused
// start's user begun since the exec in its session, its process group or its cgroup
// (SessionKin: a CLONE_PARENT clone that left for a session of its own at once stays in the
// cgroup). Still missed: such a clone of a start of root's, and one of a user's that moved to
// a cgroup of its own before the verdict (a user may where systemd delegates one). Bounded: at
// most MaxProcesses processes in at most MaxRounds rounds of gathering, one look at /proc's
// list a round.
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <optional>

#include "ProcessTree.h"
#include "SessionKin.h"

namespace VlDriver {

// A late start as it was when it was judged, enough to find what it made once it is gone.
struct RefusedStart {
    std::uint32_t pid = 0;
    std::uint64_t startTime = 0;  // clock ticks since boot, as /proc/<pid>/stat gives it
    std::uint64_t execNs = 0;     // the connector's CLOCK_MONOTONIC of its exec; 0: unknown
    std::uint64_t killedNs = 0;   // CLOCK_MONOTONIC when it was killed; 0: not yet
    uid_t user = 0;               // its real user
    std::uint32_t parent = 0;     // 0: unknown
    std::uint32_t group = 0;
    std::uint32_t session = 0;
    std::optional<SessionKin> kin;  // none for root's

    // Of the process `pid` now (stopped, or judged): its parent, group, session and kin.
    static RefusedStart of(std::uint32_t pid, std::uint64_t startTime);
};

class LateEnd {
public:
    static constexpr std::size_t MaxProcesses = 4096;
    static constexpr int MaxRounds = 64;

    // Kills the refused process through `pidfd` (-1: killed already, at `killedNs`) and what it
    // made: its tree's processes, and those beside it begun between its exec and its kill. The
    // number of processes ended, itself included.
    static std::size_t end(ProcessTree& tree, const RefusedStart& refused, int pidfd);
};

}  // namespace VlDriver
