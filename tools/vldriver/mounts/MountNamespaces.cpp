#include "MountNamespaces.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <linux/nsfs.h>
#include <sys/fanotify.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "DriverLog.h"
#include "Platform/Environment/DescriptorRecord.h"
#include "Platform/Environment/MountInfoFile.h"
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
#ifndef FAN_EVENT_INFO_TYPE_MNT
#define FAN_EVENT_INFO_TYPE_MNT 7
#endif
#ifndef NS_GET_MNTNS_ID
#define NS_GET_MNTNS_ID _IOR(0xb7, 0x5, std::uint64_t)
#endif
#ifndef SYS_statmount
#define SYS_statmount 457
#endif

namespace VlDriver {

namespace {

// Bytes of tables reread in one round of the poll loop (at least one table a round).
constexpr std::size_t RoundBytes = 4u << 20;
// Owner of a namespace whose user namespace cannot be told: a user's cap, never root's.
constexpr uid_t UnknownOwner = static_cast<uid_t>(-1);

// The mount-event record of a FAN_REPORT_MNT group: the attached mount's unique id.
struct MountRecord {
    fanotify_event_info_header header;
    std::uint64_t mountId;
};

// statmount's request (its second version, which names the namespace to look in).
struct StatmountRequest {
    std::uint32_t size;
    std::uint32_t spare;
    std::uint64_t mountId;
    std::uint64_t param;
    std::uint64_t namespaceId;
};
constexpr std::uint64_t StatmountBasic = 0x2;

std::string proc(std::uint32_t pid, const char* what) { return "/proc/" + std::to_string(pid) + "/" + what; }

// The namespace of `pid` (the inode of its nsfs file), 0 when the process is gone.
ino_t namespaceOf(std::uint32_t pid) {
    struct stat info {};
    if (::stat(proc(pid, "ns/mnt").c_str(), &info) != 0) return 0;
    return info.st_ino;
}

// The uid owning the user namespace of the mount namespace `nsFile`, and that namespace's inode.
uid_t ownerOf(int nsFile, ino_t& users) {
    Fd user(::ioctl(nsFile, NS_GET_USERNS));
    uid_t owner = UnknownOwner;
    struct stat info {};
    users = user.valid() && ::fstat(user.get(), &info) == 0 ? info.st_ino : 0;
    if (!user.valid() || ::ioctl(user.get(), NS_GET_OWNER_UID, &owner) != 0) return UnknownOwner;
    return owner;
}

// The real gid of `pid` as the driver's namespace sees it; the overflow gid when it cannot tell.
gid_t realGidOf(std::uint32_t pid) {
    Fd status(::open(proc(pid, "status").c_str(), O_RDONLY | O_CLOEXEC));
    char buffer[4096];
    const ssize_t n = status.valid() ? ::read(status.get(), buffer, sizeof buffer - 1) : -1;
    if (n <= 0) return 65534;
    buffer[n] = '\0';
    const char* line = std::strstr(buffer, "\nGid:\t");
    return line ? static_cast<gid_t>(std::strtoul(line + 6, nullptr, 10)) : 65534;
}

}  // namespace

bool MountNamespaces::start(std::string& error) {
    _own = namespaceOf(static_cast<std::uint32_t>(::getpid()));
    if (_own == 0) {
        error = "cannot tell the driver's own mount namespace: " + describeErrno(errno);
        return false;
    }
    struct stat users {};
    _ownUsers = ::stat("/proc/self/ns/user", &users) == 0 ? users.st_ino : 0;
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
        Fd nsFile(::open(proc(pid, "ns/mnt").c_str(), O_RDONLY | O_CLOEXEC));
        if (!nsFile.valid()) return;
        ino_t users = 0;
        uid_t owner = ownerOf(nsFile.get(), users);
        const bool userOwned = users == 0 || users != _ownUsers;
        // A user namespace root made (a container's) is not a user's, but not the driver's either.
        if (userOwned && owner == 0) owner = UnknownOwner;
        bool first = false;
        if (!_caps.take(owner, first)) {
            ++_notFollowed;
            if (first) {
                DriverLog::warn("user " + std::to_string(owner) + " has " + std::to_string(_caps.capOf(owner)) +
                                " mount namespaces followed: starts from the mounts of their further ones are "
                                "judged after they began");
            }
            return;
        }
        Namespace space;
        space.owner = owner;
        space.userOwned = userOwned;
        space.ownerGid = realGidOf(pid);
        space.root.reset(::open(proc(pid, "root").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
        space.table.reset(::open(proc(pid, "mountinfo").c_str(), O_RDONLY | O_CLOEXEC));
        // Gone meanwhile, or moved on: nothing of it to follow.
        if (!space.root.valid() || !space.table.valid() || namespaceOf(pid) != ns) {
            _caps.give(owner);
            return;
        }
        if (::ioctl(nsFile.get(), NS_GET_MNTNS_ID, &space.id) != 0) space.id = 0;
        // Asked for before the first read, so no mount attached after it goes unreported.
        space.reported = _events.valid() && fanotify_mark(_events.get(), FAN_MARK_ADD | FAN_MARK_MNTNS, FAN_MNT_ATTACH,
                                                          nsFile.get(), nullptr) == 0;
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

std::size_t MountNamespaces::markNew(Namespace& space) {
    ++_rereads;
    auto table = VL::Platform::readMountInfoAt(space.table.get());
    if (!table) {
        if (_tableCapTold.insert(space.owner).second) {
            DriverLog::warn("a mount table of a namespace of user " + std::to_string(space.owner) +
                            " cannot be read, or is past " + std::to_string(VL::Platform::MaxMountInfoBytes >> 20) +
                            " MiB or " + std::to_string(VL::Platform::MaxMountInfoLines) +
                            " lines: its own mounts are not marked, starts from them are judged after they began");
        }
        return VL::Platform::MaxMountInfoBytes / 16;
    }
    std::size_t bytes = 0;
    for (const auto& mount : *table) bytes += mount.mountPoint.size() + mount.superOptions.size() + 64;
    const auto initial = _initial();
    const auto classified = VL::Platform::MountClassification::ofOther(std::move(*table), space.userOwned, *initial);
    const auto& mounts = classified.entries();
    _index.add(mounts, classified);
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
        const auto record = root.valid() ? VL::Platform::readDescriptorRecord(root.get()) : std::nullopt;
        const bool reached = record && record->mountId == mount.mountId;
        // Hidden under a later mount (or gone): tried again once that one goes.
        if (!reached) continue;
        space.known.insert(mount.mountId);
        std::string why;
        if (!_mark(mount, MountSource{std::make_shared<Fd>(std::move(root)), space.owner, space.ownerGid, space.alive,
                                      classified.provenance(mount.mountId)}, why)) {
            ++_refused;
            DriverLog::warn("cannot mark " + mount.mountPoint + " (" + mount.fsType + ") of another mount namespace: " +
                            why + "; starts from it are judged after they began");
        } else {
            ++_marked;
        }
    }
    return bytes;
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
    _caps.give(space->second.owner);
    const auto queued = _dirty.find(space->second.owner);
    if (queued != _dirty.end()) {
        queued->second.erase(space->first);
        if (queued->second.empty()) _dirty.erase(queued);
    }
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

ino_t MountNamespaces::namespaceOfMount(std::uint64_t mountId, std::uint32_t pid) const {
    const auto in = [&](const Namespace& space) {
        if (space.id == 0) return false;
        StatmountRequest request{sizeof request, 0, mountId, StatmountBasic, space.id};
        alignas(8) char answer[4096];
        return ::syscall(SYS_statmount, &request, answer, sizeof answer, 0) == 0;
    };
    // Mostly the namespace of the process that mounted it; a copy propagated elsewhere is found
    // by asking each followed namespace (a system call each, no table read).
    const auto member = _members.find(pid);
    if (member != _members.end()) {
        const auto space = _spaces.find(member->second.ns);
        if (space != _spaces.end() && in(space->second)) return space->first;
    }
    for (const auto& [ns, space] : _spaces) {
        if (space.reported && in(space)) return ns;
    }
    return 0;
}

void MountNamespaces::dirty(ino_t ns, const Namespace& space) { _dirty[space.owner].insert(ns); }

void MountNamespaces::onEvents() {
    alignas(fanotify_event_metadata) char buffer[8192];
    for (;;) {
        const ssize_t length = ::read(_events.get(), buffer, sizeof buffer);
        if (length <= 0) return;
        auto* event = reinterpret_cast<fanotify_event_metadata*>(buffer);
        ssize_t left = length;
        for (; FAN_EVENT_OK(event, left); event = FAN_EVENT_NEXT(event, left)) {
            ino_t ns = 0;
            // The record names the attached mount; its namespace is asked of the kernel.
            for (std::uint32_t at = event->metadata_len; at + sizeof(MountRecord) <= event->event_len;) {
                MountRecord record{};
                std::memcpy(&record, reinterpret_cast<const char*>(event) + at, sizeof record);
                if (record.header.len == 0) break;
                if (record.header.info_type == FAN_EVENT_INFO_TYPE_MNT) {
                    ns = namespaceOfMount(record.mountId, static_cast<std::uint32_t>(event->pid));
                }
                at += record.header.len;
            }
            const auto space = ns == 0 ? _spaces.end() : _spaces.find(ns);
            if (space != _spaces.end()) {
                dirty(space->first, space->second);
                continue;
            }
            // Not told (a kernel without statmount's namespace): every reported one is read, in turn.
            for (const auto& [each, followed] : _spaces) {
                if (followed.reported) dirty(each, followed);
            }
        }
    }
}

void MountNamespaces::rereadSome() {
    // Users in turn, from where the last round stopped: one user's many changes wait on their own.
    std::size_t read = 0;
    while (!_dirty.empty() && read < RoundBytes) {
        auto owner = _dirty.lower_bound(_nextOwner);
        if (owner == _dirty.end()) owner = _dirty.begin();
        const ino_t ns = *owner->second.begin();
        owner->second.erase(owner->second.begin());
        const uid_t who = owner->first;
        if (owner->second.empty()) _dirty.erase(owner);
        _nextOwner = who + 1;
        const auto space = _spaces.find(ns);
        if (space == _spaces.end()) continue;
        read += markNew(space->second);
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
        if (space.table.get() == fd) dirty(ns, space);
    }
}

nlohmann::json MountNamespaces::stateJson() const {
    std::size_t reported = 0;
    for (const auto& [ns, space] : _spaces) reported += space.reported ? 1 : 0;
    return {{"followed", _spaces.size()}, {"reported", reported}, {"met", _followed}, {"forgotten", _forgotten},
            {"marked", _marked}, {"refused", _refused}, {"members", _members.size()},
            {"mountEvents", _events.valid()}, {"notFollowed", _notFollowed}, {"owners", _caps.stateJson()},
            {"rereads", _rereads}, {"queued", _dirty.size()}};
}

}  // namespace VlDriver
