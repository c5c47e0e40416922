#pragma once
// A file as the kernel gate knows it: its device (the kernel's dev_t, major << 20 | minor) and
// inode, and its change time; with its modification time and size, what a guard of a start
// compares to tell that the file moved since it was read. Read from a descriptor, which never
// waits on a local file system (the attributes the kernel holds).
#include <sys/stat.h>

#include <cstdint>
#include <optional>

namespace VlDriver {

struct FileStamp {
    std::uint32_t device = 0;
    std::uint64_t inode = 0;
    std::int64_t ctimeSec = 0;
    std::uint32_t ctimeNsec = 0;
    std::int64_t mtimeSec = 0;
    std::uint32_t mtimeNsec = 0;
    std::int64_t size = 0;

    static std::optional<FileStamp> of(int fd);
    static FileStamp from(const struct stat& info);
    bool operator==(const FileStamp&) const = default;
};

}  // namespace VlDriver
