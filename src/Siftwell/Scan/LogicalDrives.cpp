/*
 * Turns the platform's drive map into the scanner's own drive records, and tests whether a path
 * leads to an executable image.
 */
#include "Siftwell/Scan/LogicalDrives.h"

#include "Keelhold/FileSignature/FilePaths.h"
#include "Platform/Drives/DriveMap.h"
#include "Platform/File/Directory.h"
#include "Platform/File/ExecutableImage.h"

namespace VL::Scan {

std::vector<DriveInfo> listLogicalDrives()
{
    std::vector<DriveInfo> out;
    const auto map = VL::Platform::DriveMap::load();
    for (const auto& drive : map.drives()) {
        DriveInfo info;
        info.root = drive.root();
        // A type without a case here would leave info.type at its default, Unknown.
        switch (drive.type) {
        case VL::Platform::DriveType::Fixed: info.type = DriveInfo::Fixed; break;
        case VL::Platform::DriveType::Removable: info.type = DriveInfo::Removable; break;
        case VL::Platform::DriveType::Remote: info.type = DriveInfo::Remote; break;
        }
        out.push_back(info);
    }
    return out;
}

bool isPortableExecutable(const std::wstring& path)
{
    // A path that cannot be resolved or opened as a regular file gives false, just like a file of
    // another kind, so callers cannot tell these cases apart.
    const auto resolved = resolveFilePath(path);
    if (!resolved) return false;
    const auto fd = VL::Platform::openRegularFile(*resolved);
    return fd && VL::Platform::isExecutableImage(fd.get());
}

}  // namespace VL::Scan
