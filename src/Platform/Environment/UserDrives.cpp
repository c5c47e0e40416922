/*
 * Turns each configured drive into a DriveInfo by joining it with the mount its folder lies on.
 * The form without arguments loads the map and the mounts and passes them to the other. There the
 * folder is resolved first, because the mount lookup, the type and the universal name all depend
 * on it.
 */
#include "Platform/Environment/UserDrives.h"

namespace VL::Platform {

namespace {

// Links are resolved so that the mount found is the one really holding the folder; on an error the
// configured path is used.
std::filesystem::path realFolder(const std::filesystem::path& folder) {
    std::error_code ec;
    auto real = std::filesystem::weakly_canonical(folder, ec);
    return ec ? folder : real;
}

std::filesystem::path partBelow(const std::string& mountPoint, const std::filesystem::path& folder) {
    return folder.lexically_normal().lexically_relative(std::filesystem::path(mountPoint).lexically_normal());
}

}  // namespace

std::vector<DriveInfo> UserDrives::list() {
    return list(DriveMap::load(), MountTable::load(MountSources::fromEnvironment()));
}

std::vector<DriveInfo> UserDrives::list(const DriveMap& map, const MountTable& mounts) {
    std::vector<DriveInfo> out;
    for (const auto& drive : map.drives()) {
        DriveInfo info;
        info.letter = std::wstring(1, drive.letter) + L":";
        const auto folder = realFolder(drive.folder);
        const MountEntry* mount = mounts.mountOf(folder);
        // A folder without a known mount counts as Fixed.
        const DriveKind mounted = mount ? mounts.kindOf(*mount) : DriveKind::Fixed;
        DriveKind kind = mounted;
        if (drive.type == DriveType::Remote) {
            kind = DriveKind::Remote;
        } else if (drive.type == DriveType::Removable) {
            kind = mounted == DriveKind::CdRom ? DriveKind::CdRom : DriveKind::Removable;
        }
        info.driveType = static_cast<std::uint32_t>(kind);
        if (kind == DriveKind::Remote && mount) {
            std::filesystem::path rest = partBelow(mount->mountPoint, folder);
            // The mount point itself yields ".", which is no part of a share path; /mnt/s/a on
            // mount /mnt/s yields "a".
            if (rest == ".") rest.clear();
            info.universalName = MountTable::universalName(*mount, rest);
        }
        out.push_back(std::move(info));
    }
    return out;
}

}  // namespace VL::Platform
