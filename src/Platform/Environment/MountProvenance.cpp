#include "Platform/Environment/MountProvenance.h"

#include <algorithm>
#include <array>
#include <string>

namespace VL::Platform {

namespace {

// File systems whose files the kernel reads itself, from a local disk or memory.
constexpr std::array<std::string_view, 15> LocalTypes = {
    "ext2", "ext3", "ext4", "xfs", "btrfs", "f2fs", "tmpfs", "ramfs", "overlay", "squashfs",
    "erofs", "iso9660", "vfat", "exfat", "ntfs3",
};

// An overlay's layers may be overlays in turn; deeper than this is taken as a user's.
constexpr int MaxStackDepth = 8;

bool isFuse(const MountEntry& mount)
{
    return mount.fsType == "fuse" || mount.fsType == "fuseblk" || mount.fsType.rfind("fuse.", 0) == 0;
}

// How bad a provenance is for reading: Local < Slow < UserControlled.
int rank(MountProvenance provenance)
{
    switch (provenance) {
    case MountProvenance::Local:
    case MountProvenance::Memory: return 0;
    case MountProvenance::Slow: return 1;
    case MountProvenance::UserControlled:
    case MountProvenance::Unknown: return 2;
    }
    return 2;
}

MountProvenance worse(MountProvenance a, MountProvenance b)
{
    if (rank(b) > rank(a)) return b == MountProvenance::Unknown ? MountProvenance::UserControlled : b;
    return a;
}

// The folders an overlay's super options name: "lowerdir=/a:/b\:c,upperdir=/u,workdir=/w".
std::vector<std::string> overlayLayers(const MountEntry& mount)
{
    std::vector<std::string> layers;
    for (const char* name : {"lowerdir", "upperdir", "datadir"}) {
        const auto value = mount.superOption(name);
        if (!value) continue;
        std::string one;
        for (std::size_t i = 0; i < value->size(); ++i) {
            const char c = (*value)[i];
            if (c == '\\' && i + 1 < value->size()) {
                one.push_back((*value)[++i]);
            } else if (c == ':') {
                layers.push_back(one);
                one.clear();
            } else {
                one.push_back(c);
            }
        }
        layers.push_back(one);
    }
    return layers;
}

}  // namespace

std::string_view provenanceName(MountProvenance provenance)
{
    switch (provenance) {
    case MountProvenance::Local: return "local";
    case MountProvenance::Slow: return "slow";
    case MountProvenance::UserControlled: return "user-controlled";
    case MountProvenance::Memory: return "memory";
    case MountProvenance::Unknown: return "unknown";
    }
    return "unknown";
}

bool mayBeRead(MountProvenance provenance)
{
    return provenance == MountProvenance::Local || provenance == MountProvenance::Slow ||
           provenance == MountProvenance::Memory;
}

MountClassification::MountClassification(std::vector<MountEntry> table)
    : _entries(std::move(table)),
      _provenance(_entries.size(), MountProvenance::Unknown),
      _done(_entries.size(), false)
{
    for (std::size_t i = 0; i < _entries.size(); ++i) {
        _byId[_entries[i].mountId] = i;
        _byDevice.emplace(_entries[i].device, i);
    }
}

MountClassification MountClassification::ofInitial(std::vector<MountEntry> table)
{
    MountClassification result(std::move(table));
    result.classify(nullptr, false);
    return result;
}

MountClassification MountClassification::ofOther(std::vector<MountEntry> table, bool userOwned,
                                                  const MountClassification& initial)
{
    MountClassification result(std::move(table));
    result.classify(&initial, userOwned);
    return result;
}

void MountClassification::classify(const MountClassification* initial, bool userOwned)
{
    for (std::size_t i = 0; i < _entries.size(); ++i) {
        if (!initial) continue;
        // A superblock the initial namespace holds is what root mounted there: the worst of
        // its mounts there decides.
        const auto copies = initial->mountsOfDevice(_entries[i].device);
        if (copies.empty()) {
            if (userOwned) {
                _provenance[i] = MountProvenance::UserControlled;
                _done[i] = true;
            }
            continue;
        }
        MountProvenance p = MountProvenance::Local;
        for (const MountEntry* copy : copies) p = worse(p, initial->provenance(copy->mountId));
        // Same device but another type: not the same superblock after all.
        if (copies.front()->fsType != _entries[i].fsType) p = MountProvenance::UserControlled;
        _provenance[i] = p;
        _done[i] = true;
    }
    const MountTable table(_entries, {});
    for (std::size_t i = 0; i < _entries.size(); ++i) {
        if (!_done[i]) byKind(table, i, 0);
    }
}

// By the mount's type and owner, an overlay by its layers as well (each looked up in this
// table by the longest mount point that holds it).
MountProvenance MountClassification::byKind(const MountTable& table, std::size_t index, int depth)
{
    if (_done[index]) return _provenance[index];
    if (depth > MaxStackDepth) return MountProvenance::UserControlled;
    const MountEntry& mount = _entries[index];
    MountProvenance p = MountProvenance::Slow;
    if (isFuse(mount)) {
        p = mount.superOption("user_id").value_or(std::string()) == "0" ? MountProvenance::Slow
                                                                         : MountProvenance::UserControlled;
    } else if (std::find(LocalTypes.begin(), LocalTypes.end(), mount.fsType) != LocalTypes.end()) {
        p = MountProvenance::Local;
    }
    if (mount.fsType == "overlay") {
        for (const auto& layer : overlayLayers(mount)) {
            const MountEntry* under = layer.empty() || layer[0] != '/' ? nullptr : table.mountOf(layer);
            if (!under || under->mountId == mount.mountId) {
                p = MountProvenance::UserControlled;
                break;
            }
            p = worse(p, byKind(table, _byId.at(under->mountId), depth + 1));
        }
    }
    _provenance[index] = p;
    _done[index] = true;
    return p;
}

const MountEntry* MountClassification::mount(int mountId) const
{
    const auto it = _byId.find(mountId);
    return it == _byId.end() ? nullptr : &_entries[it->second];
}

MountProvenance MountClassification::provenance(int mountId) const
{
    const auto it = _byId.find(mountId);
    return it == _byId.end() ? MountProvenance::Unknown : _provenance[it->second];
}

std::vector<const MountEntry*> MountClassification::mountsOfDevice(dev_t device) const
{
    std::vector<const MountEntry*> out;
    const auto [begin, end] = _byDevice.equal_range(device);
    for (auto it = begin; it != end; ++it) out.push_back(&_entries[it->second]);
    return out;
}

}  // namespace VL::Platform
