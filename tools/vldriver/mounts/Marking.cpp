#include "Marking.h"

#include <fcntl.h>
#include <sys/fanotify.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cerrno>

#include "Listener.h"

namespace VlDriver {

namespace {

// Whether `path` leads to the file system `device` now, without waiting on it.
bool leadsTo(const std::string& path, dev_t device) {
    struct statx info {};
    if (::statx(AT_FDCWD, path.c_str(), AT_STATX_DONT_SYNC | AT_NO_AUTOMOUNT | AT_SYMLINK_NOFOLLOW,
                STATX_TYPE, &info) != 0) {
        return false;
    }
    return makedev(info.stx_dev_major, info.stx_dev_minor) == device;
}

// `follow`: FAN_MARK_DONT_FOLLOW, or 0 where the path is a magic link to the mount.
Marked markPath(int group, std::uint64_t mask, const char* path, unsigned follow, std::string& error) {
    if (fanotify_mark(group, FAN_MARK_ADD | FAN_MARK_FILESYSTEM | follow, mask, AT_FDCWD, path) == 0) {
        return Marked::FileSystem;
    }
    const std::string whole = describeErrno(errno);
    if (fanotify_mark(group, FAN_MARK_ADD | FAN_MARK_MOUNT | follow, mask, AT_FDCWD, path) == 0) {
        return Marked::Mount;
    }
    error = "file system: " + whole + "; mount: " + describeErrno(errno);
    return Marked::No;
}

}  // namespace

Marked markMount(int group, std::uint64_t mask, const VL::Platform::MountEntry& mount, std::string& error) {
    if (!leadsTo(mount.mountPoint, mount.device)) {
        error = "hidden under another mount";
        return Marked::No;
    }
    return markPath(group, mask, mount.mountPoint.c_str(), FAN_MARK_DONT_FOLLOW, error);
}

Marked markReached(int group, std::uint64_t mask, int mountRoot, std::string& error) {
    // fanotify_mark takes no O_PATH descriptor itself, but the path of its magic link.
    const std::string path = "/proc/self/fd/" + std::to_string(mountRoot);
    return markPath(group, mask, path.c_str(), 0, error);
}

}  // namespace VlDriver
