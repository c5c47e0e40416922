#pragma once
// Where an open file comes from and the path that rules may match for it, for the service and
// the driver. The descriptor's mount is the one its fdinfo names (mnt_id), looked up in the
// initial mount namespace's table (the namespace of this process, which runs in it; read once
// and again after a mount event, found by id in O(1)) and, when not there, in the table of the
// namespace of the process that reached the file (read for that call). Only the kernel's
// records are asked: fdinfo, mountinfo, the namespace's owner (NS_GET_USERNS) and, for a file
// on a Local mount only, fstat.
//
// The rule path is the file's path in the initial namespace: for a mount of that namespace the
// descriptor's own path; for a mount of another namespace that is a copy of an initial mount
// (same superblock), the path below the initial mount's root, checked by opening it without
// following links (O_PATH) and comparing device and inode with the descriptor's. A file
// reachable only through a namespace's own mounts has none, and matches no path rule.
#include <sys/types.h>

#include <cstdint>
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
    // The index of this process.
    static MountProvenanceIndex& shared();

    MountProvenanceIndex();
    MountProvenanceIndex(const MountProvenanceIndex&) = delete;
    MountProvenanceIndex& operator=(const MountProvenanceIndex&) = delete;

    // Of the open file `fd` (the caller's descriptor) that process `pid` reached (0: none, then
    // a mount outside the initial namespace is Unknown).
    DescriptorOrigin originOf(int fd, pid_t pid = 0);
    // Of the mount `mountId` (fdinfo's mnt_id, statx's STATX_MNT_ID) that `pid` reached.
    MountOrigin originOfMount(int mountId, pid_t pid = 0);

    // The initial namespace's table as classified now (refreshed first when a mount changed).
    std::shared_ptr<const MountClassification> initialMounts();

private:
    // The table of `pid`'s namespace, classified, when the namespace can be told.
    std::shared_ptr<const MountClassification> otherMounts(pid_t pid, const MountClassification& initial) const;
    std::optional<std::string> initialPathOf(int fd, const MountOrigin& origin,
                                             const MountClassification& initial) const;

    std::mutex _mutex;
    UniqueFd _watch;  // /proc/self/mountinfo, polled for POLLPRI: a mount event since the last poll
    std::shared_ptr<const MountClassification> _initial;
    int _memoryMounts[2] = {-1, -1};  // of memfds (shmem) and of huge-page memfds
    std::uint64_t _initialUserNamespace = 0;  // its inode
};

}  // namespace VL::Platform
