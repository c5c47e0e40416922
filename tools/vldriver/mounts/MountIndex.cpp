#include "MountIndex.h"

#include <string>

#include "Platform/Environment/MountInfoFile.h"

namespace VlDriver {

std::optional<VL::Platform::MountEntry> MountIndex::find(std::uint64_t mountId, dev_t device) const {
    const auto it = _mounts.find(mountId);
    if (it == _mounts.end() || it->second.device != device) return std::nullopt;
    return it->second;
}

void MountIndex::add(const std::vector<VL::Platform::MountEntry>& mounts) {
    std::lock_guard lock(_mutex);
    if (_mounts.size() + mounts.size() > MaxMounts) _mounts.clear();
    for (const auto& mount : mounts) _mounts[static_cast<std::uint64_t>(mount.mountId)] = mount;
}

std::optional<VL::Platform::MountEntry> MountIndex::lookup(std::uint32_t pid, std::uint64_t mountId, dev_t device) {
    {
        std::lock_guard lock(_mutex);
        if (auto known = find(mountId, device)) return known;
    }
    const auto table = VL::Platform::readMountInfoOf(static_cast<pid_t>(pid));
    if (!table) return std::nullopt;
    add(*table);
    std::lock_guard lock(_mutex);
    return find(mountId, device);
}

}  // namespace VlDriver
