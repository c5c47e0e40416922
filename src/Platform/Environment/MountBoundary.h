#pragma once
// Where a walk of a drive may go when it meets a mount: into local file systems on a fixed
// disk or a loop device (ext4, xfs, btrfs, vfat, squashfs of Snaps, ...), never into pseudo
// file systems (proc, sysfs, devtmpfs, cgroup, devpts, ...), tmpfs, network, CD or removable
// mounts, and never into the folder of another drive, which is walked as that drive.
//
// A folder counts as a mount when its device differs from its parent's or the mount table
// names it as a mount point (bind mounts keep the device). A mount without an entry of its
// own (a btrfs subvolume) is judged by the mount it lies on.
#include <filesystem>
#include <set>
#include <string>

#include "Platform/Drives/DriveMap.h"
#include "Platform/Environment/MountTable.h"

namespace VL::Platform {

class MountBoundary {
public:
    // The mount sources of the environment and the drive map of the registry, read now.
    static MountBoundary load();
    MountBoundary(MountTable mounts, const DriveMap& drives);

    // Folder is another drive's root than the one being walked (rootFolder).
    bool isOtherDriveRoot(const std::filesystem::path& folder, const std::filesystem::path& rootFolder) const;
    // True when the mount table lists `folder` as a mount point.
    bool isMountPoint(const std::filesystem::path& folder) const;
    // Whether a walk may enter `folder`, a mount (see above).
    bool mayEnterMount(const std::filesystem::path& folder) const;
    // Whether a file system type is one a walk may enter on a fixed disk.
    static bool isDiskFileSystem(const std::string& fsType);

private:
    MountTable _mounts;
    std::set<std::string> _mountPoints;
    std::set<std::string> _driveFolders;
};

}  // namespace VL::Platform
