#pragma once
// Who stands behind the bytes of a mount, told from the kernel's records alone (mountinfo of
// the initial mount namespace and of the namespace a file was reached in, the owner of that
// namespace), never from anything the mount's own file system answers. The one classification
// of mounts for the service and the driver.
//
//   Local          a local disk or memory file system whose superblock root mounted in a
//                  namespace of the initial user namespace: reads are quick and the same for all
//   Slow           network, root's FUSE, pseudo and any other type: a read may block
//   UserControlled a user stands behind it, whatever its type: FUSE of a user's daemon; every
//                  mount of a namespace owned by a user namespace other than the initial one
//                  whose superblock has no mount in the initial namespace (a user's tmpfs,
//                  overlay, FUSE, even one showing user_id=0); an overlay stacked on such a one
//   Memory         a memfd: bytes that cannot stall or lie, but no path
//   Unknown        the mount cannot be found: treat it as UserControlled
#include <string_view>
#include <unordered_map>
#include <vector>

#include "Platform/Environment/MountTable.h"

namespace VL::Platform {

enum class MountProvenance { Local, Slow, UserControlled, Memory, Unknown };

std::string_view provenanceName(MountProvenance provenance);
// Whether the service may open and read a file there: Local, Slow (off the pool) and Memory.
bool mayBeRead(MountProvenance provenance);

// The provenance of every mount of one namespace's table.
class MountClassification {
public:
    // The table of the initial mount namespace: every mount there is root's (or a user's FUSE
    // through fusermount3, which its user_id tells).
    static MountClassification ofInitial(std::vector<MountEntry> table);
    // The table of another namespace. `userOwned`: the namespace's owner is a user namespace
    // other than the initial one. A mount of a superblock that the initial table holds takes
    // that mount's provenance (a copy made by unshare, or a bind of one).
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
    MountProvenance byKind(const MountTable& table, std::size_t index, int depth);

    std::vector<MountEntry> _entries;
    std::vector<MountProvenance> _provenance;
    std::vector<bool> _done;
    std::unordered_map<int, std::size_t> _byId;
    std::unordered_multimap<dev_t, std::size_t> _byDevice;
};

}  // namespace VL::Platform
