#pragma once
// Where an open file comes from and the path that rules may match for it, for the service and
// the driver. The descriptor's mount is the one its fdinfo names (mnt_id), looked up in the
// initial mount namespace's table (the namespace of this process, which runs in it; read once
// and again after a mount event, found by id in O(1)) and, when not there, in the table of the
// namespace of the process that reached the file. Only the kernel's records are asked: fdinfo,
// mountinfo, the namespace's owner (NS_GET_USERNS, NS_GET_OWNER_UID) and, for a file on a
// Local mount only, fstat.
//
// Another namespace's table is the cost of that namespace's owner (a user can make one that
// takes the kernel seconds to list): originOf() reads it, on the owner's read lane, and keeps
// it per namespace (its nsfs device and inode) with the open table, so a mount event there
// (POLLPRI) is seen and the table read again. A table of more than MaxMountsPerNamespace
// mounts is kept as unknown: its mounts are judged without the fact, but for a file whose
// superblock is a local one of the initial namespace (its device number, as the inode keeps
// it): Local, with no path. Each owner keeps at most NamespacesPerOwner tables, all owners
// MaxNamespaces; one unused for IdleEnd goes when another is kept.
// knownOriginOf() never reads another namespace's table: what is not kept is Unknown (for
// the threads that must not wait on a user, the watchdog's).
//
// The rule path is the file's path in the initial namespace: for a mount of that namespace the
// descriptor's own path; for a mount of another namespace that is a copy of an initial mount
// (same superblock), the path below the initial mount's root, checked by opening it without
// following links (O_PATH) and comparing device and inode with the descriptor's. A file
// reachable only through a namespace's own mounts has none, and matches no path rule.
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "Platform/Environment/MountProvenance.h"
#include "Platform/File/UniqueFd.h"

namespace VL::Platform {

struct MountOrigin {
    MountProvenance provenance = MountProvenance::Unknown;
    std::optional<MountEntry> mount;  // as its namespace lists it; none for Memory and Unknown
    bool initialNamespace = false;    // the mount is one of the initial namespace's
};

struct DescriptorOrigin : MountOrigin {
    // The file's path in the initial mount namespace, checked; nullopt: it matches no path rule.
    std::optional<std::string> initialNamespacePath;
};

class MountProvenanceIndex {
public:
    // Far above a container's tens of mounts.
    static constexpr std::size_t MaxMountsPerNamespace = 5000;
    static constexpr std::size_t NamespacesPerOwner = 4;
    static constexpr std::size_t MaxNamespaces = 64;
    static constexpr std::chrono::seconds IdleEnd{60};

    // The index of this process.
    static MountProvenanceIndex& shared();

    MountProvenanceIndex();
    MountProvenanceIndex(const MountProvenanceIndex&) = delete;
    MountProvenanceIndex& operator=(const MountProvenanceIndex&) = delete;

    // Of the open file `fd` (the caller's descriptor) that process `pid` reached (0: none, then
    // a mount outside the initial namespace is Unknown).
    DescriptorOrigin originOf(int fd, pid_t pid = 0);
    // As originOf(), from the initial table and the tables kept only.
    DescriptorOrigin knownOriginOf(int fd, pid_t pid);
    // Of the mount `mountId` (fdinfo's mnt_id, statx's STATX_MNT_ID) that `pid` reached.
    MountOrigin originOfMount(int mountId, pid_t pid = 0);

    // Tables kept, and those of one owner.
    std::size_t keptNamespaces() const;
    std::size_t keptNamespacesOf(uid_t owner) const;

    // The initial namespace's table as classified now (refreshed first when a mount changed).
    std::shared_ptr<const MountClassification> initialMounts();

private:
    using Clock = std::chrono::steady_clock;
    using NamespaceKey = std::pair<dev_t, ino_t>;
    struct Kept {
        UniqueFd table;  // the namespace's mountinfo: POLLPRI after a mount event there
        std::shared_ptr<const MountClassification> mounts;  // null: past the cap, unknown
        uid_t owner = 0;
        Clock::time_point used;
    };

    DescriptorOrigin origin(int fd, pid_t pid, bool mayRead);
    MountOrigin originOfMount(int mountId, pid_t pid, bool mayRead);
    // The table of `pid`'s namespace, classified: the kept one unless a mount changed since, read
    // (when `mayRead`) otherwise. Null when unknown.
    std::shared_ptr<const MountClassification> otherMounts(
        pid_t pid, const std::shared_ptr<const MountClassification>& initial, bool mayRead);
    // Under _keptMutex: the oldest tables go until `owner` and all fit one more.
    void makeRoom(uid_t owner, Clock::time_point now);
    std::optional<std::string> initialPathOf(int fd, const MountOrigin& origin,
                                             const MountClassification& initial) const;

    mutable std::mutex _keptMutex;
    std::map<NamespaceKey, Kept> _kept;
    std::mutex _mutex;
    UniqueFd _watch;  // /proc/self/mountinfo, polled for POLLPRI: a mount event since the last poll
    std::shared_ptr<const MountClassification> _initial;
    int _memoryMounts[2] = {-1, -1};  // of memfds (shmem) and of huge-page memfds
    std::uint64_t _initialUserNamespace = 0;  // its inode
};

}  // namespace VL::Platform
