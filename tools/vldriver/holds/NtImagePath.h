#pragma once
// The NT form of a Linux file path, as the driver reports it: the drive's device name, then
// the path on the drive with "\" separators ("/tmp/x" -> "\Device\HarddiskVolume1\tmp\x").
// A Linux name that contains "\" has no NT form: it is kept raw, with a WARN in the driver's log.
#include <string>

#include "Platform/Drives/DriveMap.h"

namespace VlDriver {

struct NtImagePath {
    std::wstring path;
    std::uint16_t deviceNameLength = 0;  // bytes
    bool isRemote = false;
    bool translated = false;
};

// `fd` (or -1) is the open file, for the remote test.
NtImagePath toNtImagePath(const VL::Platform::DriveMap& drives, const std::string& linuxPath, int fd);

}  // namespace VlDriver
