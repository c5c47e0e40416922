#pragma once
// Ends a late start whose verdict was a deny together with every process it made meanwhile:
// children, grandchildren, orphans a dead child left behind; not a child forked before the exec
// (the refused image did not make it). They are stopped first (SIGSTOP,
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

#include "ProcessTree.h"

namespace VlDriver {

class LateEnd {
public:
    static constexpr std::size_t MaxProcesses = 4096;
    static constexpr int MaxRounds = 64;

    // `pidfd` names the refused process, `pid` and `startTime` (clock ticks since boot, as
    // /proc/<pid>/stat gives it) are its own. The number of processes ended.
    static std::size_t end(ProcessTree& tree, int pidfd, std::uint32_t pid, std::uint64_t startTime);
};

}  // namespace VlDriver
