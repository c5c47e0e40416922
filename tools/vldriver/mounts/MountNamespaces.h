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
// theirs costs only themselves: the mounts of their namespaces not followed hold nothing, their
// starts there are judged without those mounts and starts from those mounts after they began
// (the late starts' road), logged once per user.
// Reading costs its owner: a table is read on its owner's lane (TableLanes), first when the
// namespace is met, again when it changes (its POLLPRI, or the namespace that the attached
// mount's statmount names); the poll loop only marks what a read reached. A start of a namespace
// whose table is being read waits for the first read that began after it (ReadWaiters), so
// changes that keep coming (mounts copied in from the initial namespace, by anyone) delay it by
// one read, at most to its own deadline. A start of a user's namespace always waits for such a
// read, which looks through its process too (its working folder, root and descriptors): a
// mount hidden under another, or whose walk would wait, is marked through the process inside
// it; one no table shows (detached) refuses the start, and a runnable mount of the namespace
// that nothing reached makes it unknown (TableLanes). A
// namespace whose table cannot be had (past TableLanes::MaxMounts, unreadable, every lane taken,
// its owner's mounts past the index's cap, or not followed past its owner's cap) is unknown:
// its starts are judged without its mounts (refused for a user whose policy refuses content
// without a hash), logged once per owner. Each table is classified as the service classifies
// it (MountProvenance): every mount of a user's namespace that no mount of the driver's own
// shares a superblock with is the user's.
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "Fd.h"
#include "Marking.h"
#include "MountIndex.h"
#include "NamespaceWait.h"
#include "OwnerCaps.h"
#include "Platform/Environment/MountTable.h"
#include "PendingEvent.h"
#include "ReadWaiters.h"
#include "TableLanes.h"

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
          _caps(RootNamespaces, userNamespaces), _lanes(_runsFrom) {}

    // Learns the driver's own namespace and opens the mount-event group where the kernel has one.
    bool start(std::string& error);
    // Every running process's namespace (once, at the start).
    void scan();

    // A process met (fork, exec, a held open): its namespace is followed, its table read on its
    // owner's lane.
    void see(std::uint32_t pid);
    // The answer of a held start (or open) of `pid`, seen before: given once its namespace's
    // mounts are known, or by `deadline` without them (then refused when `refuseWithout` says
    // so, asked only for a namespace not known).
    Responder hold(std::uint32_t pid, SteadyTime deadline, const std::function<bool()>& refuseWithout, Responder answer);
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
    // Whether changed tables wait to be asked for, and the asking (on their owners' lanes).
    bool pending() const { return !_dirty.empty(); }
    void rereadSome();
    // Readable when reads are done; marks what they reached and answers the starts that waited.
    int tablesFd() const { return _lanes.wakeFd(); }
    void onTables();
    // The starts that waited past their deadline are judged without their namespace's mounts.
    void expire(SteadyTime now);
    std::optional<SteadyTime> nextDeadline() const;

    nlohmann::json stateJson() const;

private:
    enum class Phase { Reading, Known, Unknown };
    struct Namespace {
        std::shared_ptr<NamespaceTable> table;
        uid_t owner = 0;
        gid_t ownerGid = 0;     // the real gid of the process it was met through
        std::uint64_t id = 0;   // the kernel's namespace id (NS_GET_MNTNS_ID), 0 unknown
        std::shared_ptr<const bool> alive = std::make_shared<const bool>(true);
        bool reported = false;  // the kernel reports its mount events
        Phase phase = Phase::Reading;
        bool inFlight = false;  // a read of it is on its owner's lane
        bool again = false;     // it changed during that read, or a start came that it does not serve
        bool changed = false;   // it changed during that read
        ReadWaiters waiters;
        std::vector<std::uint32_t> reach;  // processes whose starts wait, for the next read to look through
        std::set<std::uint32_t> members;
    };
    struct Member {
        ino_t ns;
        std::uint64_t startTime;
    };

    void follow(std::uint32_t pid, ino_t ns);
    // Asks for a read of the namespace's table (once the one on its lane is done); `changed`:
    // for a change of it, else for a start that waits (counted apart).
    void read(ino_t ns, Namespace& space, bool changed = true);
    void settle(Namespace& space, Phase phase);
    void marked(Namespace& space, const TableResult& result);
    void tellUnknown(uid_t owner, const std::string& why);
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
    TableLanes _lanes;
    std::set<std::pair<uid_t, ino_t>> _dirty;
    std::set<uid_t> _unknownTold;  // owners told of a namespace whose mounts are unknown
    std::uint64_t _unknown = 0;
    std::uint64_t _waited = 0;
    std::uint64_t _judgedWithout = 0;
    std::uint64_t _rereads = 0;
    std::uint64_t _looks = 0;  // reads for a start that waited, not for a change
    std::uint64_t _followed = 0;
    std::uint64_t _forgotten = 0;
    std::uint64_t _marked = 0;
    std::uint64_t _refused = 0;
    std::uint64_t _notFollowed = 0;
};

}  // namespace VlDriver
