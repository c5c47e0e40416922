#include "FileStamp.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

namespace VlDriver {

std::optional<FileStamp> FileStamp::of(int fd) {
    struct stat st{};
    if (::fstat(fd, &st) != 0) return std::nullopt;
    return from(st);
}

FileStamp FileStamp::from(const struct stat& st) {
    FileStamp stamp;
    // The kernel's own encoding of the device, as the gate reads it from the superblock.
    stamp.device = (static_cast<std::uint32_t>(major(st.st_dev)) << 20) | static_cast<std::uint32_t>(minor(st.st_dev));
    stamp.inode = st.st_ino;
    stamp.ctimeSec = st.st_ctim.tv_sec;
    stamp.ctimeNsec = static_cast<std::uint32_t>(st.st_ctim.tv_nsec);
    stamp.mtimeSec = st.st_mtim.tv_sec;
    stamp.mtimeNsec = static_cast<std::uint32_t>(st.st_mtim.tv_nsec);
    stamp.size = st.st_size;
    return stamp;
}

}  // namespace VlDriver
