#include "MountNamespaces.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/fanotify.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

#include "DriverLog.h"
#include "FdInfo.h"
#include "Listener.h"
#include "Marking.h"
#include "ProcessFacts.h"

// Debian 12's headers predate the mount events of 6.14.
#ifndef FAN_REPORT_MNT
#define FAN_REPORT_MNT 0x00004000
#endif
#ifndef FAN_MARK_MNTNS
#define FAN_MARK_MNTNS 0x00000110
#endif
#ifndef FAN_MNT_ATTACH
#define FAN_MNT_ATTACH 0x01000000ull
#endif

namespace VlDriver {

namespace {

constexpr std::size_t MaxTableBytes = 16u << 20;

std::string proc(std::uint32_t pid, const char* what) { return "/proc/" + std::to_string(pid) + "/" + what; }

// The namespace of `pid` (the inode of its nsfs file), 0 when the process is gone.
ino_t namespaceOf(std::uint32_t pid) {
    struct stat info {};
    if (::stat(proc(pid, "ns/mnt").c_str(), &info) != 0) return 0;
    return info.st_ino;
}

bool readTable(int fd, std::string& text) {
    text.clear();
    char buffer[16384];
    for (off_t at = 0;;) {
        const ssize_t n = ::pread(fd, buffer, sizeof buffer, at);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) return true;
        text.append(buffer, static_cast<std::size_t>(n));
        at += n;
        if (text.size() > MaxTableBytes) return false;
    }
}

}  // namespace

bool MountNamespaces::start(std::string& error) {
    _own = namespaceOf(static_cast<std::uint32_t>(::getpid()));
    if (_own == 0) {
        error = "cannot tell the driver's own mount namespace: " + describeErrno(errno);
        return false;
    }
    _events.reset(fanotify_init(FAN_CLASS_NOTIF | FAN_REPORT_MNT | FAN_CLOEXEC | FAN_NONBLOCK, O_RDONLY | O_CLOEXEC));
    if (!_events.valid()) {
        DriverLog::note("the kernel reports no mount events (" + describeErrno(errno) +
                        "): other namespaces' mounts are followed through their mountinfo");
    }
    return true;
}

void MountNamespaces::scan() {
    DIR* dir = ::opendir("/proc");
    if (!dir) return;
    while (const dirent* entry = ::readdir(dir)) {
        if (entry->d_name[0] < '1' || entry->d_name[0] > '9') continue;
        see(static_cast<std::uint32_t>(std::strtoul(entry->d_name, nullptr, 10)));
    }
    ::closedir(dir);
}

void MountNamespaces::see(std::uint32_t pid) {
    const ino_t ns = namespaceOf(pid);
    if (ns == 0) return;
    const auto member = _members.find(pid);
    if (member != _members.end()) {
        if (member->second.ns == ns) return;
        // It moved (unshare, setns), or its pid was reused.
        forget(pid);
    }
    if (ns != _own) follow(pid, ns);
}

void MountNamespaces::follow(std::uint32_t pid, ino_t ns) {
    auto it = _spaces.find(ns);
    if (it == _spaces.end()) {
        if (_spaces.size() >= MaxNamespaces) {
            if (_notFollowed++ == 0) {
                DriverLog::warn(std::to_string(MaxNamespaces) + " mount namespaces are followed: starts from the "
                                "mounts of further ones are judged after they began");
            }
            return;
        }
        Namespace space;
        space.root.reset(::open(proc(pid, "root").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
        space.table.reset(::open(proc(pid, "mountinfo").c_str(), O_RDONLY | O_CLOEXEC));
        // Gone meanwhile, or moved on: nothing of it to follow.
        if (!space.root.valid() || !space.table.valid() || namespaceOf(pid) != ns) return;
        if (_events.valid()) {
            // Asked for before the first read, so no mount attached after it goes unreported.
            Fd nsFile(::open(proc(pid, "ns/mnt").c_str(), O_RDONLY | O_CLOEXEC));
            space.reported = nsFile.valid() &&
                             fanotify_mark(_events.get(), FAN_MARK_ADD | FAN_MARK_MNTNS, FAN_MNT_ATTACH, nsFile.get(), nullptr) == 0;
        }
        it = _spaces.emplace(ns, std::move(space)).first;
        ++_followed;
        markNew(it->second);
    }
    it->second.members.insert(pid);
    std::uint32_t parent = 0;
    std::uint64_t startTime = 0;
    readProcessStat(pid, parent, startTime);
    _members[pid] = Member{ns, startTime};
}

void MountNamespaces::markNew(Namespace& space) {
    std::string text;
    if (!readTable(space.table.get(), text)) return;
    const auto mounts = VL::Platform::MountTable::parse(text);
    _index.add(mounts);
    for (const auto& mount : mounts) {
        if (space.known.count(mount.mountId) != 0) continue;
        if (!_runsFrom(mount)) {
            space.known.insert(mount.mountId);
            continue;
        }
        open_how how{};
        how.flags = O_PATH | O_CLOEXEC;
        // A mount point is a plain path; a link in its way was put there since.
        how.resolve = RESOLVE_IN_ROOT | RESOLVE_NO_SYMLINKS | RESOLVE_CACHED;
        Fd root(static_cast<int>(::syscall(SYS_openat2, space.root.get(), mount.mountPoint.c_str(), &how, sizeof how)));
        if (!root.valid() && errno == EAGAIN) continue;  // the walk would wait: tried at the next change
        // The kernel's record of the descriptor, not a question to the file system (a FUSE
        // mount without allow_other refuses every other user's stat, root's too).
        FdInfo info;
        const bool reached = root.valid() && readFdInfo(root.get(), info) && info.mountId == mount.mountId;
        // Hidden under a later mount (or gone): tried again once that one goes.
        if (!reached) continue;
        space.known.insert(mount.mountId);
        std::string why;
        if (!_mark(mount, std::make_shared<Fd>(std::move(root)), why)) {
            ++_refused;
            DriverLog::warn("cannot mark " + mount.mountPoint + " (" + mount.fsType + ") of another mount namespace: " +
                            why + "; starts from it are judged after they began");
        } else {
            ++_marked;
        }
    }
}

void MountNamespaces::gone(std::uint32_t pid) {
    if (_members.count(pid) != 0) forget(pid);
}

void MountNamespaces::forget(std::uint32_t pid) {
    const auto member = _members.find(pid);
    if (member == _members.end()) return;
    const auto space = _spaces.find(member->second.ns);
    _members.erase(member);
    if (space == _spaces.end()) return;
    space->second.members.erase(pid);
    if (!space->second.members.empty()) return;
    // Its descriptors kept it alive: with its last process gone it goes too.
    _spaces.erase(space);
    ++_forgotten;
}

void MountNamespaces::sweep() {
    std::vector<std::uint32_t> gone;
    for (const auto& [pid, member] : _members) {
        std::uint32_t parent = 0;
        std::uint64_t startTime = 0;
        if (!readProcessStat(pid, parent, startTime) || startTime != member.startTime || namespaceOf(pid) != member.ns) {
            gone.push_back(pid);
        }
    }
    for (std::uint32_t pid : gone) forget(pid);
}

void MountNamespaces::onEvents() {
    // Which namespace an event is of the record does not say (a mount propagates into many):
    // every namespace the kernel reports for is read again.
    alignas(fanotify_event_metadata) char buffer[8192];
    bool any = false;
    while (::read(_events.get(), buffer, sizeof buffer) > 0) any = true;
    if (!any) return;
    for (auto& [ns, space] : _spaces) {
        if (space.reported) markNew(space);
    }
}

std::vector<int> MountNamespaces::tableFds() const {
    std::vector<int> fds;
    for (const auto& [ns, space] : _spaces) {
        if (!space.reported) fds.push_back(space.table.get());
    }
    return fds;
}

void MountNamespaces::onTableChanged(int fd) {
    for (auto& [ns, space] : _spaces) {
        if (space.table.get() == fd) markNew(space);
    }
}

nlohmann::json MountNamespaces::stateJson() const {
    std::size_t reported = 0;
    for (const auto& [ns, space] : _spaces) reported += space.reported ? 1 : 0;
    return {{"followed", _spaces.size()}, {"reported", reported}, {"met", _followed}, {"forgotten", _forgotten},
            {"marked", _marked}, {"refused", _refused}, {"members", _members.size()},
            {"mountEvents", _events.valid()}, {"notFollowed", _notFollowed}};
}

}  // namespace VlDriver
