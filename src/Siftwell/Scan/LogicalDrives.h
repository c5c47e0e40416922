#pragma once
// The drives a scan of all partitions walks, and the scanner's test for an executable file.
// On Linux the drives are the drive map's: C: (the whole tree) and those configured in the
// registry, each with the type it was configured with; mounts below a drive's folder are the
// walk's to judge (Platform/Environment/MountBoundary.h).
#include <cstdint>
#include <string>
#include <vector>

namespace VL::Scan {

struct DriveInfo {
    // The drive-type numbers of Windows.
    enum : std::uint32_t { Unknown = 0, NoRootDir = 1, Removable = 2, Fixed = 3, Remote = 4, CdRom = 5, RamDisk = 6 };

    std::wstring root;  // "C:\"
    std::uint32_t type = Unknown;
};

// In drive-letter order.
std::vector<DriveInfo> listLogicalDrives();

// True when the file starts with the DOS signature ("MZ" or "ZM"), the ELF signature or "#!".
// path: Windows form or a Linux path; a link at its last component is not followed.
bool isPortableExecutable(const std::wstring& path);

}  // namespace VL::Scan
