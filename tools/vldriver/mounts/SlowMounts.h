#pragma once
// The machine's FUSE and network mounts, each in a SlowGroup: one group per user whose daemon
// serves FUSE mounts (by user_id, or for a mount a user made in a user namespace of their own,
// which shows user_id=0 there, by that namespace's owner), one per root-served FUSE or network
// file system (by device). Root's groups have a cap of their own (MaxRootGroups): a user's
// mounts all share the user's one group and never count as root's,
// so a daemon or server that stalls holds up only the starts from its own mounts. On the poll
// loop: what the groups hand over, and the module opens whose check (is it a loadable ELF file?)
// still runs on their group's worker. Those wait against the start's deadline like any held
// open: one whose check did not end in time is allowed on a root-served or network file system,
// refused on a user's own mounts (with a WARN at most once a minute per group), and counted.
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "Gate.h"
#include "MarkHeldStarts.h"
#include "PermissionEvent.h"
#include "Marking.h"
#include "OwnerCaps.h"
#include "SlowGroup.h"
#include "Platform/Environment/MountTable.h"

namespace VlDriver {

class SlowMounts {
public:
    SlowMounts(const Gate& gate, MarkHeldStarts& held) : _gate(gate), _held(held) {}
    ~SlowMounts();
    SlowMounts(const SlowMounts&) = delete;
    SlowMounts& operator=(const SlowMounts&) = delete;

    // Who serves a mount's bytes.
    enum class Served {
        ByRoot,            // root's FUSE daemon, a network server: a group per file system
        ByMountsUser,      // a user's FUSE daemon, by the mount's user_id
        ByNamespaceOwner,  // made in a user's own user namespace (FUSE there shows user_id=0, an
                           // overlay stacked on what they chose): by the namespace's owner
    };
    // Marks a FUSE, network or user-controlled mount in its group, made on first use; false
    // with `error` when the group cannot be made. `source.reached`: the mount's root as the
    // mount's own namespace reaches it (another namespace's mount), else its mount point here.
    bool mark(const VL::Platform::MountEntry& mount, std::string& error, MountSource source, Served served);
    // The groups' wake descriptors, for the poll loop.
    std::vector<int> fds() const;
    // The opens for the service: starts, and modules whose check found a loadable ELF file
    // (with their deadline). What the checks cleared is answered here.
    std::vector<PermissionEvent> take(SteadyTime now, std::chrono::milliseconds deadline);
    // Ends the groups none of whose mounts is left (`live`: the mount ids of the driver's own
    // table), so file systems that come and go leave no threads behind.
    void retire(const std::set<int>& live);
    // Allows the opens whose check did not end by their deadline.
    void expire(SteadyTime now);
    std::optional<SteadyTime> nextDeadline() const;
    // Allows what waits for a check and ends the groups (a group whose threads wait on their file
    // system ends with the process).
    void stop();
    nlohmann::json stateJson() const;

private:
    struct Checking {
        PermissionEvent open;
        SteadyTime deadline;
    };
    using CheckKey = std::pair<const SlowGroup*, std::uint64_t>;

    static void allow(const PermissionEvent& open);
    // A module open whose check did not end: refused on a user's own mounts, else allowed.
    static void answerUnchecked(const SlowGroup& group, const PermissionEvent& open);
    void warnUnchecked(const SlowGroup& group, SteadyTime now);

    // How long both threads of every group get to end when the driver ends.
    static constexpr std::chrono::milliseconds StopGrace{1000};
    static constexpr std::chrono::minutes WarnEvery{1};
    static constexpr std::size_t MaxRootGroups = 64;

    const Gate& _gate;
    MarkHeldStarts& _held;
    std::map<std::string, std::unique_ptr<SlowGroup>> _groups;  // by key
    std::map<const SlowGroup*, uid_t> _owners;                  // 0: root's
    OwnerCaps _caps{MaxRootGroups, 1};
    std::map<CheckKey, Checking> _checking;
    std::map<const SlowGroup*, SteadyTime> _warned;
    std::map<const SlowGroup*, std::uint64_t> _unchecked;  // allowed at their deadline
};

}  // namespace VlDriver
