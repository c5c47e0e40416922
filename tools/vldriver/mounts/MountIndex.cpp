/*
 * Keeps three maps in step under one lock: mounts by id, the ids of each namespace's table, and a
 * mount count per owner. A new table first drops the namespace's old one, whose id list tells
 * which mounts and how much of the count to take back. Lookups try the maps, then release the lock
 * before they read /proc or ask the Platform's index, so a slow read holds up no other thread.
 */
#include "MountIndex.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <string>

#include "Fd.h"
#include "Platform/Environment/MountInfoFile.h"
#include "Platform/Environment/MountProvenanceIndex.h"

namespace VlDriver {

namespace {

ino_t namespaceOf(const std::string& process) {
    struct stat info {};
    return ::stat(("/proc/" + process + "/ns/mnt").c_str(), &info) == 0 ? info.st_ino : 0;
}

}  // namespace

MountIndex::MountIndex(std::size_t userMounts) : _userMounts(userMounts), _ownNs(namespaceOf("self")) {}

// The pointer is good only while the caller holds the lock, since a later replace or drop may
// erase the entry; callers copy what they need before unlocking.
const MountIndex::Kept* MountIndex::find(std::uint64_t mountId, dev_t device) const {
    const auto it = _mounts.find(mountId);
    if (it == _mounts.end() || it->second.mount.device != device) return nullptr;
    return &it->second;
}

void MountIndex::drop(ino_t ns) {
    const auto table = _tables.find(ns);
    if (table == _tables.end()) return;
    for (std::uint64_t id : table->second.ids) {
        const auto it = _mounts.find(id);
        // The id may name a mount of a later namespace by now.
        if (it != _mounts.end() && it->second.ns == ns) _mounts.erase(it);
    }
    auto& count = _byOwner[table->second.owner];
    // The count is unsigned: taking off no more than it holds keeps it from wrapping round to a
    // huge number that would put the owner past the cap for good.
    count -= std::min(count, table->second.ids.size());
    if (count == 0) _byOwner.erase(table->second.owner);
    _tables.erase(table);
}

bool MountIndex::replace(ino_t ns, uid_t owner, const std::vector<VL::Platform::MountEntry>& mounts,
                         const VL::Platform::MountClassification* classified) {
    std::lock_guard lock(_mutex);
    drop(ns);
    const auto held = _byOwner.find(owner);
    // The old table is already dropped, so it does not count against the new one, and a refusal
    // leaves the namespace with nothing kept. With a cap of 65536 and 60000 mounts in the owner's
    // other namespaces, a table of 5000 fits and one of 6000 is refused.
    if (ns != Own && (held == _byOwner.end() ? 0 : held->second) + mounts.size() > capOf(owner)) {
        ++_overCap;
        return false;
    }
    Table& table = _tables[ns];
    table.owner = owner;
    table.ids.reserve(mounts.size());
    for (const auto& mount : mounts) {
        const auto id = static_cast<std::uint64_t>(mount.mountId);
        table.ids.push_back(id);
        std::optional<VL::Platform::MountProvenance> provenance;
        if (classified) provenance = classified->provenance(mount.mountId);
        _mounts.insert_or_assign(id, Kept{mount, ns, provenance});
    }
    _byOwner[owner] += mounts.size();
    return true;
}

void MountIndex::forget(ino_t ns) {
    std::lock_guard lock(_mutex);
    drop(ns);
}

std::optional<VL::Platform::MountEntry> MountIndex::lookup(std::uint32_t pid, std::uint64_t mountId, dev_t device) {
    {
        std::lock_guard lock(_mutex);
        if (const Kept* known = find(mountId, device)) return known->mount;
    }
    // Read on the caller's thread (a lane of the process's user, or the late starts' thread).
    const Fd file(::open(("/proc/" + std::to_string(pid) + "/mountinfo").c_str(), O_RDONLY | O_CLOEXEC));
    const auto table = file.valid() ? VL::Platform::readMountInfoAt(file.get(), MaxTableMounts) : std::nullopt;
    if (!table) return std::nullopt;
    // Kept without a classification, so provenanceOf asks the Platform's index for these mounts.
    if (_ownNs != 0 && namespaceOf(std::to_string(pid)) == _ownNs) replace(Own, 0, *table);
    for (const auto& mount : *table) {
        if (static_cast<std::uint64_t>(mount.mountId) == mountId && mount.device == device) return mount;
    }
    return std::nullopt;
}

VL::Platform::MountProvenance MountIndex::provenanceOf(std::uint32_t pid, std::uint64_t mountId, dev_t device) {
    {
        std::lock_guard lock(_mutex);
        if (const Kept* known = find(mountId, device); known && known->provenance) return *known->provenance;
    }
    // Above the largest int the cast below would turn the id into another number.
    if (mountId > 0x7fffffffu) return VL::Platform::MountProvenance::Unknown;
    const auto origin = VL::Platform::MountProvenanceIndex::shared().originOfMount(static_cast<int>(mountId),
                                                                                static_cast<pid_t>(pid));
    // A memfd's mount is in no table; any other must still be of the device the file showed.
    if (origin.provenance == VL::Platform::MountProvenance::Memory) return origin.provenance;
    if (!origin.mount || origin.mount->device != device) return VL::Platform::MountProvenance::Unknown;
    return origin.provenance;
}

nlohmann::json MountIndex::stateJson() const {
    std::lock_guard lock(_mutex);
    nlohmann::json byOwner = nlohmann::json::object();
    for (const auto& [owner, count] : _byOwner) byOwner[std::to_string(owner)] = count;
    return {{"mounts", _mounts.size()}, {"tables", _tables.size()}, {"byOwner", byOwner}, {"overCap", _overCap},
            {"userCap", _userMounts}};
}

}  // namespace VlDriver
