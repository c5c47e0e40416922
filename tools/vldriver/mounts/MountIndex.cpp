#include "MountIndex.h"

#include <string>

#include "Platform/Environment/MountInfoFile.h"
#include "Platform/Environment/MountProvenanceIndex.h"

namespace VlDriver {

const MountIndex::Known* MountIndex::find(std::uint64_t mountId, dev_t device) const {
    const auto it = _mounts.find(mountId);
    if (it == _mounts.end() || it->second.mount.device != device) return nullptr;
    return &it->second;
}

void MountIndex::add(const std::vector<VL::Platform::MountEntry>& mounts,
                     const VL::Platform::MountClassification& classified) {
    std::lock_guard lock(_mutex);
    if (_mounts.size() + mounts.size() > MaxMounts) _mounts.clear();
    for (const auto& mount : mounts) {
        _mounts[static_cast<std::uint64_t>(mount.mountId)] = Known{mount, classified.provenance(mount.mountId)};
    }
}

void MountIndex::addUnclassified(const std::vector<VL::Platform::MountEntry>& mounts) {
    std::lock_guard lock(_mutex);
    if (_mounts.size() + mounts.size() > MaxMounts) _mounts.clear();
    for (const auto& mount : mounts) _mounts[static_cast<std::uint64_t>(mount.mountId)] = Known{mount, std::nullopt};
}

std::optional<VL::Platform::MountEntry> MountIndex::lookup(std::uint32_t pid, std::uint64_t mountId, dev_t device) {
    {
        std::lock_guard lock(_mutex);
        if (const Known* known = find(mountId, device)) return known->mount;
    }
    const auto table = VL::Platform::readMountInfoOf(static_cast<pid_t>(pid));
    if (!table) return std::nullopt;
    addUnclassified(*table);
    std::lock_guard lock(_mutex);
    const Known* known = find(mountId, device);
    return known ? std::optional(known->mount) : std::nullopt;
}

VL::Platform::MountProvenance MountIndex::provenanceOf(std::uint32_t pid, std::uint64_t mountId, dev_t device) {
    {
        std::lock_guard lock(_mutex);
        if (const Known* known = find(mountId, device); known && known->provenance) return *known->provenance;
    }
    if (mountId > 0x7fffffffu) return VL::Platform::MountProvenance::Unknown;
    const auto origin = VL::Platform::MountProvenanceIndex::shared().originOfMount(static_cast<int>(mountId),
                                                                                static_cast<pid_t>(pid));
    // A memfd's mount is in no table; any other must still be of the device the file showed.
    if (origin.provenance == VL::Platform::MountProvenance::Memory) return origin.provenance;
    if (!origin.mount || origin.mount->device != device) return VL::Platform::MountProvenance::Unknown;
    return origin.provenance;
}

}  // namespace VlDriver
