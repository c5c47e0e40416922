#pragma once
// What /proc/self/fdinfo tells about one of the driver's descriptors: the mount it was opened
// through and its inode number. The kernel's own record of the open file: its file system is
// not asked, so a FUSE daemon or a network server cannot make this wait.
#include <cstdint>

namespace VlDriver {

struct FdInfo {
    int mountId = -1;
    std::uint64_t inode = 0;
};

// False when the record cannot be read (the descriptor is not open).
bool readFdInfo(int fd, FdInfo& info);

}  // namespace VlDriver
