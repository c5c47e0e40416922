#pragma once
// Who stands behind the bytes of a mount, told from the kernel's records alone (mountinfo of
// the initial mount namespace and of the namespace a file was reached in, the owner of that
// namespace), never from anything the mount's own file system answers. The one classification
// of mounts for the service and the driver.
//
//   Local          bytes the kernel keeps, in any namespace: a local disk or memory file
//                  system (a user's own tmpfs or ramfs too), a bind of one, and an overlay of
//                  root's whose layers are all such
//   Slow           network, root's FUSE, pseudo and any other type of root's: a read may block
//   UserStacked    an overlay a user made in a namespace of their own whose layers, by the paths
//                  its options name in that namespace's table, are all Local or Slow: hashed,
//                  but those paths are the user's word (a layer unmounted since leaves its path
//                  to another mount), so opens and reads there go on that user's own time
//   UserControlled a user's daemon stands behind it: FUSE of a user's daemon (in a user's
//                  namespace whatever user_id it shows), every overlay or bind stacked on one,
//                  an overlay of a user's whose layers cannot all be found, and the pseudo file
//                  systems of a user's namespace
//   Memory         a memfd: bytes that cannot stall or lie, but no path
//   Unknown        the mount cannot be found: treat it as UserControlled
// Only a path in the initial namespace matches a path rule (MountProvenanceIndex).
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "Platform/Environment/MountTable.h"

namespace VL::Platform {

enum class MountProvenance { Local, Slow, UserStacked, UserControlled, Memory, Unknown };

std::string_view provenanceName(MountProvenance provenance);
// Whether a file there may be opened, read and hashed: Local, Slow, UserStacked and Memory.
bool mayBeRead(MountProvenance provenance);
// Whether a user stands behind it (UserStacked, UserControlled, Unknown): what opens or reads
// a file there may wait on that user, so it does so on their own time (their fanotify group,
// their lane), never on a thread that others wait for.
bool userStandsBehind(MountProvenance provenance);

// The provenance of every mount of one namespace's table.
class MountClassification {
public:
    // The table of the initial mount namespace: every mount there is root's (or a user's FUSE
    // through fusermount3, which its user_id tells).
    static MountClassification ofInitial(std::vector<MountEntry> table);
    // The table of another namespace. `userOwned`: the namespace's owner is a user namespace
    // other than the initial one. A mount of a superblock that the initial table holds takes
    // that mount's provenance (a copy made by unshare, or a bind of one); the rest goes by its
    // type, an overlay by its layers in this table.
    static MountClassification ofOther(std::vector<MountEntry> table, bool userOwned,
                                       const MountClassification& initial);

    const std::vector<MountEntry>& entries() const { return _entries; }
    // The mount `mountId` of this table; nullptr when it holds none.
    const MountEntry* mount(int mountId) const;
    // Unknown when the table holds no such mount.
    MountProvenance provenance(int mountId) const;
    // The mounts of the superblock `device` (major:minor) in this table.
    std::vector<const MountEntry*> mountsOfDevice(dev_t device) const;

private:
    explicit MountClassification(std::vector<MountEntry> table);
    void classify(const MountClassification* initial, bool userOwned);
    MountProvenance byKind(std::size_t index, int depth, bool userOwned);
    MountProvenance ofLayers(const MountEntry& overlay, int depth, bool userOwned);
    // The mount a layer's folder lies on in this table; nullptr when the path is not a plain
    // absolute one or no mount holds it.
    const MountEntry* layerMount(const std::string& folder) const;

    std::vector<MountEntry> _entries;
    std::vector<MountProvenance> _provenance;
    std::vector<bool> _done;
    std::unordered_map<int, std::size_t> _byId;
    std::unordered_multimap<dev_t, std::size_t> _byDevice;
    std::unordered_map<std::string, std::size_t> _byPoint;  // the later of equal mount points
};

}  // namespace VL::Platform
