#pragma once
// mounts/: which mounts hold starts, in which fanotify group. The driver's own mounts
// (MountWatch) and other namespaces' (MountNamespaces, MountIndex), their tables read on their
// owners' lanes (TableLanes) while their starts wait (NamespaceWait), all classified by the
// Platform's MountProvenance; --watch's bind mount (WatchMount); the groups of FUSE and network
// mounts, one per user or per root file system (SlowMounts, SlowGroup); caps per owner
// (OwnerCaps); a mark that needs a user's credentials, made by the fresh program of mark/
// (OwnerMark). This header: one mark.
//
// Marks the file system of one mount in a fanotify group: the whole file system
// (FAN_MARK_FILESYSTEM), or, where the kernel refuses that, the mount alone (FAN_MARK_MOUNT).
// The mount is reached through its mount point, which must still lead to its file system: a
// mount hidden under a later one on the same point cannot be reached, and is not marked.
#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>

#include "Fd.h"
#include "Platform/Environment/MountProvenance.h"
#include "Platform/Environment/MountTable.h"

namespace VlDriver {

enum class Marked { No, FileSystem, Mount };

// Where a mount to mark was found. `reached`: its root as another mount namespace reaches it
// (O_PATH), none for a mount of the driver's own table (reached through its mount point).
// `owner`: the uid owning the user namespace of the mount's namespace (0: root's, or the
// driver's own namespace), `ownerGid` the gid its processes have outside it. `alive`: expires once that namespace is no longer followed, which
// ends the retries of a failed mark there.
struct MountSource {
    std::shared_ptr<Fd> reached;
    uid_t owner = 0;
    gid_t ownerGid = 0;
    std::weak_ptr<const void> alive;
    ino_t ns = 0;  // the namespace it was reached in (0: the driver's own)
    // The Platform's classification of the mount in its namespace's table.
    VL::Platform::MountProvenance provenance = VL::Platform::MountProvenance::Local;
};

// `error` says why nothing was marked. Never waits on the file system (no attribute is fetched
// from a FUSE daemon or a server).
Marked markMount(int group, std::uint64_t mask, const VL::Platform::MountEntry& mount, std::string& error);

// The same for a mount reached through `mountRoot`, an O_PATH descriptor of its root (a mount
// of another mount namespace, which no path of the driver's own leads to).
Marked markReached(int group, std::uint64_t mask, int mountRoot, std::string& error);

}  // namespace VlDriver
