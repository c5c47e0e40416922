/*
 * Answers a walk's questions about mounts and drive folders. The constructor puts the normalized
 * mount points and drive folders into two sets, and each lookup normalizes its folder the same
 * way, so that equal paths are equal strings. The sets are not refreshed: a later mount needs a
 * new object.
 */
#include "Platform/Environment/MountBoundary.h"

namespace VL::Platform {

namespace {

// Works on the text alone, so links are not resolved. "/mnt/d/" becomes "/mnt/d", while "/" has no
// relative part and stays as it is.
std::string normal(const std::filesystem::path& path)
{
    auto p = path.lexically_normal();
    if (p.has_relative_path() && p.filename().empty()) p = p.parent_path();
    return p.string();
}

}  // namespace

MountBoundary MountBoundary::load()
{
    return MountBoundary(MountTable::load(MountSources::fromEnvironment()), DriveMap::load());
}

MountBoundary::MountBoundary(MountTable mounts, const DriveMap& drives) : _mounts(std::move(mounts))
{
    // Reads the member, since the parameter has already been moved from.
    for (const auto& entry : _mounts.entries()) _mountPoints.insert(normal(entry.mountPoint));
    for (const auto& drive : drives.drives()) _driveFolders.insert(normal(drive.folder));
}

bool MountBoundary::isOtherDriveRoot(const std::filesystem::path& folder, const std::filesystem::path& rootFolder) const
{
    const std::string f = normal(folder);
    return f != normal(rootFolder) && _driveFolders.count(f) != 0;
}

bool MountBoundary::isMountPoint(const std::filesystem::path& folder) const
{
    return _mountPoints.count(normal(folder)) != 0;
}

bool MountBoundary::mayEnterMount(const std::filesystem::path& folder) const
{
    const MountEntry* entry = _mounts.mountOf(folder);
    if (!entry) return false;
    // Both tests are needed: ext4 on a removable disk passes the first and fails the second, tmpfs
    // fails the first.
    return isDiskFileSystem(entry->fsType) && _mounts.kindOf(*entry) == DriveKind::Fixed;
}

bool MountBoundary::isDiskFileSystem(const std::string& fsType)
{
    // File systems that live on a disk or a loop image; everything else (pseudo, memory,
    // network, optical, overlay and FUSE file systems) is left alone.
    static const std::set<std::string> Disk{"ext2", "ext3", "ext4", "xfs", "btrfs", "vfat", "msdos", "exfat",
                                            "ntfs", "ntfs3", "fuseblk", "f2fs", "jfs", "reiserfs", "squashfs",
                                            "zfs", "bcachefs", "erofs", "hfsplus", "nilfs2"};
    return Disk.count(fsType) != 0;
}

}  // namespace VL::Platform
