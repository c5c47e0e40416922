#pragma once
// The mount namespaces other than the driver's own (a user's `unshare -Urm`, a container, a
// service's private /tmp), followed so that programs and modules on their mounts are held as
// on the driver's own. A namespace is met through a process of it: one the process connector
// shows forking or starting a program (unshare itself comes unreported, after a fork: the first
// exec in the namespace shows it), one whose start or module open is held, or one running when
// the driver starts. Before that process's start is answered, every mount of its namespace a
// program can run from is marked (same roles and noexec rule as the driver's own mounts),
// reached through the process's root with the mount id checked, so a mount hidden under
// another is never taken for it; mounts attached later are marked as the kernel reports them
// (FAN_MNT_ATTACH on the namespace, from 6.14), or where it cannot, as the namespace's
// mountinfo raises POLLPRI. Nothing here waits on a file system: a mount whose path cannot be
// walked from the cache (through a FUSE folder) is tried again at the next change.
//
// Bounded state, per owner (the uid owning the namespace's user namespace): a namespace is
// forgotten once none of the processes met in it lives (its descriptors pin it); root's
// namespaces have a cap of their own and each user a cap, so a user who makes namespaces past
// theirs costs only themselves: the mounts of their namespaces not followed hold nothing, and
// starts from those are judged after they began (the late starts' road), logged once per user.
// Reading is proportional: a change rereads only the namespace it names (its POLLPRI, or the
// namespace that the attached mount's statmount names), queued and reread on the poll loop a
// bounded number of bytes a round, users in turn; a table past the Platform's one cap is not
// read (its namespace's own mounts stay unmarked: logged once per owner). Each table is
// classified as the service classifies it (MountProvenance): every mount of a user's
// namespace that no mount of the driver's own shares a superblock with is the user's.
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "Fd.h"
#include "Marking.h"
#include "MountIndex.h"
#include "OwnerCaps.h"
#include "Platform/Environment/MountTable.h"

namespace VlDriver {

class MountNamespaces {
public:
    // Whether a program can run from the mount (its starts are to be held).
    using RunsFrom = std::function<bool(const VL::Platform::MountEntry&)>;
    // Marks the mount, reached through `root` (O_PATH, its root as its namespace sees it), in the
    // group its held opens go to; false with `why`. It may leave the mark to a thread of its own.
    using Mark = std::function<bool(const VL::Platform::MountEntry&, const MountSource& source, std::string& why)>;

    static constexpr std::size_t RootNamespaces = 4096;
    static constexpr std::size_t DefaultUserNamespaces = 256;

    // The driver's own table, classified, which another namespace's copies of its mounts follow.
    using Initial = std::function<std::shared_ptr<const VL::Platform::MountClassification>()>;

    MountNamespaces(MountIndex& index, RunsFrom runsFrom, Mark mark, Initial initial,
                    std::size_t userNamespaces = DefaultUserNamespaces)
        : _index(index), _runsFrom(std::move(runsFrom)), _mark(std::move(mark)), _initial(std::move(initial)),
          _caps(RootNamespaces, userNamespaces) {}

    // Learns the driver's own namespace and opens the mount-event group where the kernel has one.
    bool start(std::string& error);
    // Every running process's namespace (once, at the start).
    void scan();

    // A process met (fork, exec, a held open): its namespace is followed, marked before this returns.
    void see(std::uint32_t pid);
    // A process ended.
    void gone(std::uint32_t pid);
    // Forgets the processes that ended unreported, and the namespaces left without any.
    void sweep();

    // Polled for POLLIN: the kernel's mount events.
    int eventsFd() const { return _events.get(); }
    void onEvents();
    // Polled for POLLPRI: the mountinfo of namespaces the kernel reports no mount events for.
    std::vector<int> tableFds() const;
    void onTableChanged(int fd);
    // Whether changed tables wait to be read, and the reading of some of them (bounded).
    bool pending() const { return !_dirty.empty(); }
    void rereadSome();

    nlohmann::json stateJson() const;

private:
    struct Namespace {
        Fd root;   // the member's root, O_PATH: its mount points are relative to it
        Fd table;  // the member's mountinfo, read again at offset 0
        uid_t owner = 0;
        bool userOwned = false; // its user namespace is not the driver's
        gid_t ownerGid = 0;     // the real gid of the process it was met through
        std::uint64_t id = 0;   // the kernel's namespace id (NS_GET_MNTNS_ID), 0 unknown
        std::shared_ptr<const bool> alive = std::make_shared<const bool>(true);
        bool reported = false;  // the kernel reports its mount events
        std::set<int> known;    // mount ids marked or left alone for good
        std::set<std::uint32_t> members;
    };
    struct Member {
        ino_t ns;
        std::uint64_t startTime;
    };

    void follow(std::uint32_t pid, ino_t ns);
    // The bytes of the table read.
    std::size_t markNew(Namespace& space);
    void forget(std::uint32_t pid);
    // Queues the namespace's table for rereadSome.
    void dirty(ino_t ns, const Namespace& space);
    // The namespace that the mount with the unique id `mountId` was attached in; 0 unknown.
    ino_t namespaceOfMount(std::uint64_t mountId, std::uint32_t pid) const;

    MountIndex& _index;
    RunsFrom _runsFrom;
    Mark _mark;
    Initial _initial;
    ino_t _ownUsers = 0;  // the driver's user namespace (its nsfs inode)
    ino_t _own = 0;
    Fd _events;
    std::map<ino_t, Namespace> _spaces;
    std::map<std::uint32_t, Member> _members;
    OwnerCaps _caps;
    std::map<uid_t, std::set<ino_t>> _dirty;  // by owner, read in turn
    uid_t _nextOwner = 0;                      // where the last round stopped
    std::set<uid_t> _tableCapTold;  // owners told of a table past the cap
    std::uint64_t _rereads = 0;
    std::uint64_t _followed = 0;
    std::uint64_t _forgotten = 0;
    std::uint64_t _marked = 0;
    std::uint64_t _refused = 0;
    std::uint64_t _notFollowed = 0;
};

}  // namespace VlDriver
