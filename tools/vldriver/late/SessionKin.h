#pragma once
// What a refused late start may have made where its tree does not show it: the processes of its
// user that began since its exec in its session, its process group or its cgroup. A clone made
// with CLONE_PARENT is its parent's child, and one that called setsid at once is in neither its
// session nor its group, but still in the cgroup it was made in. A shared login session or
// cgroup holds others' processes and ones begun before: only the user's begun since count,
// and none of root's (a refused start of root's does not end root's other new processes,
// among them the agent's own).
#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>

namespace VlDriver {

class SessionKin {
public:
    // Of the refused process `pid` (stopped); nullopt when it is gone or root's.
    static std::optional<SessionKin> of(std::uint32_t pid);

    // Whether `pid` is of that user and in the refused start's session, process group or
    // cgroup (whether it began since the exec, the caller tells).
    bool holds(std::uint32_t pid) const;

private:
    uid_t _user = 0;
    std::uint32_t _group = 0;
    std::uint32_t _session = 0;
    std::string _cgroups;
};

}  // namespace VlDriver
