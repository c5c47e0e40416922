#pragma once
// A file as the kernel gate knows it: its device (the kernel's dev_t, major << 20 | minor) and
// inode, and its change time. Read from a descriptor, which never waits on a file system's daemon
// (the attributes the kernel holds).
#include <cstdint>
#include <optional>

namespace VlDriver {

struct FileStamp {
    std::uint32_t device = 0;
    std::uint64_t inode = 0;
    std::int64_t ctimeSec = 0;
    std::uint32_t ctimeNsec = 0;

    static std::optional<FileStamp> of(int fd);
};

}  // namespace VlDriver
