#pragma once
// The mounts of every namespace the driver has looked into, by mount id (the id of mountinfo
// and statx's STATX_MNT_ID, which no two live mounts share), each with the Platform's
// classification from its namespace's table, so a thread that found a file can tell what
// serves it (a user's FUSE daemon, a user's overlay, a network, a local disk) without asking
// that file system. A mount not known yet, or known with another device (its id was reused),
// is looked up again in the mountinfo of the process that reached it. Shared by the threads
// that judge held starts' objects and late starts.
#include <sys/types.h>

#include <cstdint>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

#include "Platform/Environment/MountProvenance.h"
#include "Platform/Environment/MountTable.h"

namespace VlDriver {

class MountIndex {
public:
    // The mount `mountId` on which `pid` reached a file of the device `device`.
    std::optional<VL::Platform::MountEntry> lookup(std::uint32_t pid, std::uint64_t mountId, dev_t device);
    // The Platform's classification of that mount: as its namespace's table was classified,
    // else as the Platform's index finds it; Unknown when neither can tell.
    VL::Platform::MountProvenance provenanceOf(std::uint32_t pid, std::uint64_t mountId, dev_t device);
    // Mounts read elsewhere (a namespace's table), as `classified` (that table) tells them.
    void add(const std::vector<VL::Platform::MountEntry>& mounts, const VL::Platform::MountClassification& classified);

private:
    struct Known {
        VL::Platform::MountEntry mount;
        std::optional<VL::Platform::MountProvenance> provenance;  // none: read without its table's classification
    };

    // Past this many the index starts again from what is read next.
    static constexpr std::size_t MaxMounts = 65536;

    const Known* find(std::uint64_t mountId, dev_t device) const;
    void addUnclassified(const std::vector<VL::Platform::MountEntry>& mounts);

    std::mutex _mutex;
    std::unordered_map<std::uint64_t, Known> _mounts;
};

}  // namespace VlDriver
