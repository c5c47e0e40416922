/*
 * Finds files as another process would reach them and returns O_PATH descriptors with their
 * identity. `find` walks an absolute path from the process's root; for a relative one it first
 * asks `folderPath` where the starting folder lies in that root, and falls back to a walk confined
 * below the folder. The opens of files found end in `finish`, which turns errno or the descriptor
 * into a `Found`. The root is opened once, in the constructor, and folder places are remembered in
 * `_folders`.
 */
#include "ProcessView.h"

#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>

#include "FdTarget.h"

namespace VlDriver {

namespace {

int openHow(int dirFd, const std::string& path, std::uint64_t resolve) {
    open_how how{};
    how.flags = O_PATH | O_CLOEXEC;
    how.resolve = resolve;
    long fd = -1;
    do {
        fd = ::syscall(SYS_openat2, dirFd, path.c_str(), &how, sizeof how);
    } while (fd < 0 && errno == EINTR);
    return static_cast<int>(fd);
}

std::uint64_t cached(ProcessView::Walk walk) { return walk == ProcessView::Walk::CachedOnly ? RESOLVE_CACHED : 0; }

// Takes ownership of `fd`. It reads errno, so it has to follow the failed open directly, with no
// other call in between.
ProcessView::Found finish(int fd) {
    ProcessView::Found found;
    if (fd < 0) {
        found.error = errno;
        return found;
    }
    found.fd.reset(fd);
    if (!ProcessView::describe(found)) found.fd.reset();
    return found;
}

bool sameObject(const ProcessView::Found& a, const ProcessView::Found& b) {
    // The mount counts too: a bind mount shows the same device and inode at another place.
    return a.fd.valid() && b.fd.valid() && a.device == b.device && a.inode == b.inode && a.mountId == b.mountId;
}

}  // namespace

ProcessView::ProcessView(std::uint32_t pid)
    : _pid(pid),
      _root(::open(("/proc/" + std::to_string(pid) + "/root").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC)) {}

bool ProcessView::describe(Found& found) {
    struct statx info {};
    if (::statx(found.fd.get(), "", AT_EMPTY_PATH | AT_STATX_DONT_SYNC, STATX_TYPE | STATX_INO | STATX_MNT_ID, &info) != 0) {
        found.error = errno;
        return false;
    }
    found.device = makedev(info.stx_dev_major, info.stx_dev_minor);
    found.inode = info.stx_ino;
    found.mountId = info.stx_mnt_id;
    found.mode = info.stx_mode;
    return true;
}

ProcessView::Found ProcessView::descriptor(int fd) const {
    // The magic link leads to the process's open file, whatever became of its path.
    return finish(::open(("/proc/" + std::to_string(_pid) + "/fd/" + std::to_string(fd)).c_str(), O_PATH | O_CLOEXEC));
}

std::optional<std::string> ProcessView::folderPath(const std::string& link, Walk walk) {
    if (const auto known = _folders.find(link); known != _folders.end()) return known->second;
    // The link's text is only a hint: it may name a deleted folder or one outside the root. The
    // path is therefore walked from the root and accepted only if it ends at the object the link
    // itself opens.
    const std::string path = linkTarget(link);
    if (path.empty() || path[0] != '/') return std::nullopt;
    Found there = finish(::open(link.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    Found reached = finish(openHow(_root.get(), path, RESOLVE_IN_ROOT | cached(walk)));
    // Not kept when the walk could not finish: a later one that may wait can.
    if (reached.error == EAGAIN) return std::nullopt;
    // Creates an empty entry first, so a failed check is remembered as well and not repeated.
    auto& known = _folders[link];
    if (sameObject(there, reached)) known = path;
    return known;
}

ProcessView::Found ProcessView::find(const std::string& path, Walk walk, int dirFd) {
    if (!valid()) {
        Found none;
        none.error = ESRCH;
        return none;
    }
    if (path.empty()) {
        Found none;
        none.error = ENOENT;
        return none;
    }
    if (path[0] == '/') return finish(openHow(_root.get(), path, RESOLVE_IN_ROOT | cached(walk)));
    const std::string proc = "/proc/" + std::to_string(_pid) + "/";
    // `dirFd` is a number in that process's descriptor table, not in the driver's, hence the way
    // through /proc.
    const std::string link = dirFd == AT_FDCWD ? proc + "cwd" : proc + "fd/" + std::to_string(dirFd);
    if (const auto folder = folderPath(link, walk)) {
        // Joined and walked from the root so that ".." can climb above the folder: from /home/u,
        // "../v/x" reaches /home/v/x.
        return finish(openHow(_root.get(), *folder + "/" + path, RESOLVE_IN_ROOT | cached(walk)));
    }
    // A folder whose place is unknown: only what lies below it can be told.
    Fd base(::open(link.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!base.valid()) return finish(-1);
    return finish(openHow(base.get(), path, RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS | cached(walk)));
}

}  // namespace VlDriver
