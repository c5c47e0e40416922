#include "WatchMount.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <cerrno>

#include "DriverLog.h"
#include "Listener.h"
#include "Platform/Environment/MountInfoFile.h"

namespace VlDriver {

namespace {

std::uint64_t mountIdOf(const std::string& path) {
    struct statx info {};
    if (::statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT, STATX_MNT_ID, &info) != 0 ||
        (info.stx_mask & STATX_MNT_ID) == 0) {
        return 0;
    }
    return info.stx_mnt_id;
}

// Whether the mount `id` shows exactly what its parent shows at its mount point.
bool isSelfBind(std::uint64_t id) {
    const auto table = VL::Platform::readMountInfo("/proc/self/mountinfo");
    if (!table) return false;
    const auto& mounts = *table;
    const VL::Platform::MountEntry* self = nullptr;
    for (const auto& m : mounts) {
        if (static_cast<std::uint64_t>(m.mountId) == id) self = &m;
    }
    if (!self) return false;
    for (const auto& parent : mounts) {
        if (parent.mountId != self->parentId || parent.device != self->device) continue;
        // The folder as its parent's file system sees it: the parent's root, then the rest.
        const std::string& point = parent.mountPoint;
        if (self->mountPoint.compare(0, point.size(), point) != 0) return false;
        std::string rest = self->mountPoint.substr(point == "/" ? 0 : point.size());
        std::string expected = parent.root == "/" ? rest : parent.root + rest;
        return expected == self->root;
    }
    return false;
}

}  // namespace

WatchMount::~WatchMount() { undo(); }

bool WatchMount::make(const std::string& folder, std::string& error) {
    // Bind mounts of earlier runs first; a mount of anything else stays where it is.
    for (int left = 16; left > 0; --left) {
        const std::uint64_t id = mountIdOf(folder);
        if (id == 0 || !isSelfBind(id)) break;
        if (::umount2(folder.c_str(), MNT_DETACH | UMOUNT_NOFOLLOW) != 0) break;
        DriverLog::note("undid the bind mount an earlier run left on " + folder);
    }
    if (::mount(folder.c_str(), folder.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0) {
        error = "cannot bind-mount " + folder + " onto itself: " + describeErrno(errno);
        return false;
    }
    _folder = folder;
    _mountId = mountIdOf(folder);
    return true;
}

void WatchMount::undo() {
    if (_folder.empty()) return;
    if (_mountId != 0 && mountIdOf(_folder) == _mountId) ::umount2(_folder.c_str(), MNT_DETACH | UMOUNT_NOFOLLOW);
    _folder.clear();
    _mountId = 0;
}

}  // namespace VlDriver
