#pragma once
// The drive letters a user sees, with Windows' drive type and, for network drives, the
// universal name: the drive map (C: and the drives configured in the registry) joined with
// the mount table. A drive configured as removable or remote keeps that type (a removable one
// on a CD file system is a CD); a fixed one takes the type of the mount its folder lies on.
// A remote drive has a universal name only when it lies on a network mount.
// Linux has no per-user drive mapping: every user sees the service's mount namespace.
#include <cstdint>
#include <string>
#include <vector>

#include "Platform/Drives/DriveMap.h"
#include "Platform/Environment/MountTable.h"

namespace VL::Platform {

struct DriveInfo {
    std::wstring letter;         // "E:"
    std::wstring universalName;  // "\\server\share", empty when none
    std::uint32_t driveType = 0; // DriveKind as a number

    bool operator==(const DriveInfo&) const = default;
};

class UserDrives {
public:
    // The registry's drive map and the mount sources of the environment.
    static std::vector<DriveInfo> list();
    // In letter order.
    static std::vector<DriveInfo> list(const DriveMap& map, const MountTable& mounts);
};

}  // namespace VL::Platform
