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
// the clone got, not the process that made it). A cgroup of its own would gather all of them
// at once, but the machines this runs on mount cgroup v1, where the driver has none to give.
// Still missed: a CLONE_PARENT clone that left the group and session at once. Bounded: at most MaxProcesses
// processes in at most MaxRounds rounds of gathering.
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
