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

// Overlays stack at most twice in the kernel; deeper than this is taken as a user's.
constexpr int MaxStackDepth = 8;
// The kernel takes up to 500 layers; a user's long list is not walked past this (root's is).
constexpr std::size_t MaxLayers = 64;

bool isFuse(const MountEntry& mount)
{
    return mount.fsType == "fuse" || mount.fsType == "fuseblk" || mount.fsType.rfind("fuse.", 0) == 0;
}

// How bad a provenance is for reading: Local < Slow < UserStacked < UserControlled.
int rank(MountProvenance provenance)
{
    switch (provenance) {
    case MountProvenance::Local:
    case MountProvenance::Memory: return 0;
    case MountProvenance::Slow: return 1;
    case MountProvenance::UserStacked: return 2;
    case MountProvenance::UserControlled:
    case MountProvenance::Unknown: return 3;
    }
    return 3;
}

MountProvenance worse(MountProvenance a, MountProvenance b)
{
    if (rank(b) > rank(a)) return b == MountProvenance::Unknown ? MountProvenance::UserControlled : b;
    return a;
}

bool isOctal(char c) { return c >= '0' && c <= '7'; }

// The folders an overlay's super options name: "lowerdir=/a:/b\:c,upperdir=/u,workdir=/w".
// mountinfo escapes a few bytes as octal ("\040"), the overlay its separator and backslash.
std::vector<std::string> overlayLayers(const MountEntry& mount)
{
    std::vector<std::string> layers;
    for (const char* name : {"lowerdir", "upperdir", "datadir"}) {
        const auto raw = mount.superOption(name);
        if (!raw) continue;
        std::string value;
        for (std::size_t i = 0; i < raw->size(); ++i) {
            if ((*raw)[i] == '\\' && i + 3 < raw->size() && isOctal((*raw)[i + 1]) && isOctal((*raw)[i + 2]) &&
                isOctal((*raw)[i + 3])) {
                value.push_back(static_cast<char>(((*raw)[i + 1] - '0') * 64 + ((*raw)[i + 2] - '0') * 8 + ((*raw)[i + 3] - '0')));
                i += 3;
            } else {
                value.push_back((*raw)[i]);
            }
        }
        std::string one;
        for (std::size_t i = 0; i < value.size(); ++i) {
            const char c = value[i];
            if (c == '\\' && i + 1 < value.size()) {
                one.push_back(value[++i]);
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

// An absolute path without empty, "." or ".." components: one the table can be asked about.
bool isPlainPath(const std::string& path)
{
    if (path.empty() || path[0] != '/') return false;
    if (path == "/") return true;
    if (path.back() == '/') return false;
    for (std::size_t at = 0; at != std::string::npos;) {
        const std::size_t next = path.find('/', at + 1);
        const std::string part = path.substr(at + 1, next == std::string::npos ? std::string::npos : next - at - 1);
        if (part.empty() || part == "." || part == "..") return false;
        at = next;
    }
    return true;
}

}  // namespace

std::string_view provenanceName(MountProvenance provenance)
{
    switch (provenance) {
    case MountProvenance::Local: return "local";
    case MountProvenance::Slow: return "slow";
    case MountProvenance::UserStacked: return "user-stacked";
    case MountProvenance::UserControlled: return "user-controlled";
    case MountProvenance::Memory: return "memory";
    case MountProvenance::Unknown: return "unknown";
    }
    return "unknown";
}

bool mayBeRead(MountProvenance provenance)
{
    return provenance == MountProvenance::Local || provenance == MountProvenance::Slow ||
           provenance == MountProvenance::UserStacked || provenance == MountProvenance::Memory;
}

bool userStandsBehind(MountProvenance provenance)
{
    return provenance == MountProvenance::UserStacked || provenance == MountProvenance::UserControlled ||
           provenance == MountProvenance::Unknown;
}

MountClassification::MountClassification(std::vector<MountEntry> table)
    : _entries(std::move(table)),
      _provenance(_entries.size(), MountProvenance::Unknown),
      _done(_entries.size(), false)
{
    for (std::size_t i = 0; i < _entries.size(); ++i) {
        _byId[_entries[i].mountId] = i;
        _byDevice.emplace(_entries[i].device, i);
        _byPoint[_entries[i].mountPoint] = i;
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
    for (std::size_t i = 0; initial && i < _entries.size(); ++i) {
        // A superblock the initial namespace holds is what root mounted there: the worst of
        // its mounts there decides.
        const auto copies = initial->mountsOfDevice(_entries[i].device);
        if (copies.empty()) continue;
        MountProvenance p = MountProvenance::Local;
        for (const MountEntry* copy : copies) p = worse(p, initial->provenance(copy->mountId));
        // Same device but another type: not the same superblock after all.
        if (copies.front()->fsType != _entries[i].fsType) p = MountProvenance::UserControlled;
        _provenance[i] = p;
        _done[i] = true;
    }
    for (std::size_t i = 0; i < _entries.size(); ++i) {
        if (!_done[i]) byKind(i, 0, userOwned);
    }
}

// By the mount's type and owner, an overlay by its layers as well.
MountProvenance MountClassification::byKind(std::size_t index, int depth, bool userOwned)
{
    if (_done[index]) return _provenance[index];
    // Until its layers are known: a stack that reaches itself again is a user's.
    _provenance[index] = MountProvenance::UserControlled;
    _done[index] = true;
    const MountEntry& mount = _entries[index];
    MountProvenance p = userOwned ? MountProvenance::UserControlled : MountProvenance::Slow;
    if (isFuse(mount)) {
        // In a user's namespace user_id=0 is the namespace's root: the user.
        const bool roots = !userOwned && mount.superOption("user_id").value_or(std::string()) == "0";
        p = roots ? MountProvenance::Slow : MountProvenance::UserControlled;
    } else if (mount.fsType == "overlay") {
        p = ofLayers(mount, depth, userOwned);
    } else if (std::find(LocalTypes.begin(), LocalTypes.end(), mount.fsType) != LocalTypes.end()) {
        p = MountProvenance::Local;
    }
    _provenance[index] = p;
    return p;
}

// The worst of an overlay's layers, each looked up in this table by the longest mount point
// that holds its folder; in a user's namespace the folders are the user's word.
MountProvenance MountClassification::ofLayers(const MountEntry& overlay, int depth, bool userOwned)
{
    const auto layers = overlayLayers(overlay);
    if (depth >= MaxStackDepth || layers.empty() || (userOwned && layers.size() > MaxLayers))
        return MountProvenance::UserControlled;
    MountProvenance p = MountProvenance::Local;
    for (const auto& layer : layers) {
        const MountEntry* under = layerMount(layer);
        if (!under || under->mountId == overlay.mountId) return MountProvenance::UserControlled;
        p = worse(p, byKind(_byId.at(under->mountId), depth + 1, userOwned));
        if (p == MountProvenance::UserControlled) return p;
    }
    return userOwned ? MountProvenance::UserStacked : p;
}

const MountEntry* MountClassification::layerMount(const std::string& folder) const
{
    if (!isPlainPath(folder)) return nullptr;
    for (std::string prefix = folder;;) {
        if (const auto it = _byPoint.find(prefix); it != _byPoint.end()) return &_entries[it->second];
        if (prefix == "/") return nullptr;
        const std::size_t slash = prefix.rfind('/');
        prefix = slash == 0 ? std::string("/") : prefix.substr(0, slash);
    }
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
