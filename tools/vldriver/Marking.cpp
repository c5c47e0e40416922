/*
 * Places a fanotify mark for one mount table entry, on its whole file system where the kernel
 * accepts that and on the single mount otherwise, after checking that the path still leads to the
 * entry's device.
 */
#include "Marking.h"

#include <fcntl.h>
#include <sys/fanotify.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cerrno>

#include "Listener.h"

namespace VlDriver {

bool leadsTo(const std::string& path, dev_t device) {
    struct statx info {};
    if (::statx(AT_FDCWD, path.c_str(), AT_STATX_DONT_SYNC | AT_NO_AUTOMOUNT | AT_SYMLINK_NOFOLLOW,
                STATX_TYPE, &info) != 0) {
        return false;
    }
    return makedev(info.stx_dev_major, info.stx_dev_minor) == device;
}

Marked markMount(int group, std::uint64_t mask, const VL::Platform::MountEntry& mount, std::string& error) {
    // A path reaches whatever is mounted on top: with device 0:50 mounted over an entry of 8:1,
    // the mark would land on 0:50.
    if (!leadsTo(mount.mountPoint, mount.device)) {
        error = "hidden under another mount";
        return Marked::No;
    }
    const char* path = mount.mountPoint.c_str();
    if (fanotify_mark(group, FAN_MARK_ADD | FAN_MARK_FILESYSTEM | FAN_MARK_DONT_FOLLOW, mask, AT_FDCWD, path) == 0) {
        return Marked::FileSystem;
    }
    // Kept before the second try, which may overwrite errno.
    const std::string whole = describeErrno(errno);
    if (fanotify_mark(group, FAN_MARK_ADD | FAN_MARK_MOUNT | FAN_MARK_DONT_FOLLOW, mask, AT_FDCWD, path) == 0) {
        return Marked::Mount;
    }
    error = "file system: " + whole + "; mount: " + describeErrno(errno);
    return Marked::No;
}

}  // namespace VlDriver
