/*
 * Resolves a mount id to its mount table entry from a cache behind a mutex; on a miss it adds the
 * asking process's mountinfo to the cache and looks once more.
 */
#include "MountIndex.h"

#include <string>

#include "Platform/File/ReadConfigFile.h"

namespace VlDriver {

namespace {

constexpr std::size_t MaxMountInfoBytes = 4 * 1024 * 1024;

}  // namespace

// The caller holds _mutex. An id known with another device counts as a miss, so lookup() reads the
// table again.
std::optional<VL::Platform::MountEntry> MountIndex::find(std::uint64_t mountId, dev_t device) const {
    const auto it = _mounts.find(mountId);
    if (it == _mounts.end() || it->second.device != device) return std::nullopt;
    return it->second;
}

void MountIndex::add(const std::vector<VL::Platform::MountEntry>& mounts) {
    std::lock_guard lock(_mutex);
    // Ids already held are counted again here, so the cache may be emptied early; later misses
    // refill it.
    if (_mounts.size() + mounts.size() > MaxMounts) _mounts.clear();
    for (const auto& mount : mounts) _mounts[static_cast<std::uint64_t>(mount.mountId)] = mount;
}

std::optional<VL::Platform::MountEntry> MountIndex::lookup(std::uint32_t pid, std::uint64_t mountId, dev_t device) {
    {
        std::lock_guard lock(_mutex);
        if (auto known = find(mountId, device)) return known;
    }
    // Read with the lock released, so other lookups need not wait for procfs.
    const auto text = VL::Platform::readConfigFile("/proc/" + std::to_string(pid) + "/mountinfo", MaxMountInfoBytes,
                                                   VL::Platform::FileTrust::AnyOwner);
    if (!text) return std::nullopt;
    add(VL::Platform::MountTable::parse(*text));
    std::lock_guard lock(_mutex);
    return find(mountId, device);
}

}  // namespace VlDriver
