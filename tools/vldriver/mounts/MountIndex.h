#pragma once
// The mounts of every namespace the driver has looked into, by mount id (the id of mountinfo
// and statx's STATX_MNT_ID, which no two live mounts share), each with the Platform's
// classification from its namespace's table, so a thread that found a file can tell what serves
// it (a user's FUSE daemon, a user's overlay, a network, a local disk) without asking that file
// system. Kept per namespace, each table whole as last read (a mount gone from it goes from the
// index), and forgotten with its namespace; the mounts of one owner's namespaces have a cap of
// their own (root's a larger one), so one user's many namespaces cost nobody else a lookup.
// A mount not known, or known with another device (its id was reused), is looked up in the
// mountinfo of the process that reached it (at most MaxTableMounts of it); only the driver's own
// namespace's table is kept from such a read. Shared by the threads that judge held starts'
// objects and late starts.
#include <sys/types.h>

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "Platform/Environment/MountProvenance.h"
#include "Platform/Environment/MountTable.h"

namespace VlDriver {

class MountIndex {
public:
    // The key of the driver's own namespace.
    static constexpr ino_t Own = 0;
    static constexpr std::size_t RootMounts = 1u << 20;
    static constexpr std::size_t DefaultUserMounts = 65536;
    // A namespace's table of more mounts is neither read past them nor kept: its mounts are unknown.
    static constexpr std::size_t MaxTableMounts = 10000;

    explicit MountIndex(std::size_t userMounts = DefaultUserMounts);

    // The mount `mountId` on which `pid` reached a file of the device `device`.
    std::optional<VL::Platform::MountEntry> lookup(std::uint32_t pid, std::uint64_t mountId, dev_t device);
    // The Platform's classification of that mount: as its namespace's table was classified,
    // else as the Platform's index finds it; Unknown when neither can tell.
    VL::Platform::MountProvenance provenanceOf(std::uint32_t pid, std::uint64_t mountId, dev_t device);
    // The whole table of namespace `ns` (Own: the driver's), owned by `owner`, in place of what
    // was kept of it, each mount as `classified` (that table) tells it; false when the owner's
    // mounts would pass their cap: nothing of it is kept.
    bool replace(ino_t ns, uid_t owner, const std::vector<VL::Platform::MountEntry>& mounts,
                 const VL::Platform::MountClassification* classified = nullptr);
    // The namespace is no longer followed.
    void forget(ino_t ns);
    // Mounts kept by owner.
    nlohmann::json stateJson() const;

private:
    struct Kept {
        VL::Platform::MountEntry mount;
        ino_t ns;
        std::optional<VL::Platform::MountProvenance> provenance;  // none: read without its table's classification
    };
    struct Table {
        uid_t owner;
        std::vector<std::uint64_t> ids;
    };

    std::size_t capOf(uid_t owner) const { return owner == 0 ? RootMounts : _userMounts; }
    // With the lock held.
    const Kept* find(std::uint64_t mountId, dev_t device) const;
    void drop(ino_t ns);

    const std::size_t _userMounts;
    ino_t _ownNs = 0;  // the inode of the driver's own namespace
    mutable std::mutex _mutex;
    std::unordered_map<std::uint64_t, Kept> _mounts;
    std::map<ino_t, Table> _tables;
    std::map<uid_t, std::size_t> _byOwner;
    std::uint64_t _overCap = 0;
};

}  // namespace VlDriver
