#include "MountNamespaces.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/nsfs.h>
#include <sys/fanotify.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "DriverLog.h"
#include "Listener.h"
#include "bpf/KernelGate.h"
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
                                " mount namespaces followed: starts from their further ones are judged without "
                                "their mounts, and from the mounts there after they began");
            }
            return;
        }
        Namespace space;
        space.owner = owner;
        space.ownerGid = realGidOf(pid);
        space.table = std::make_shared<NamespaceTable>();
        space.table->userOwned = userOwned;
        space.table->root.reset(::open(proc(pid, "root").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
        space.table->table.reset(::open(proc(pid, "mountinfo").c_str(), O_RDONLY | O_CLOEXEC));
        // Gone meanwhile, or moved on: nothing of it to follow.
        if (!space.table->root.valid() || !space.table->table.valid() || namespaceOf(pid) != ns) {
            _caps.give(owner);
            return;
        }
        if (::ioctl(nsFile.get(), NS_GET_MNTNS_ID, &space.id) != 0) space.id = 0;
        // Asked for before the first read, so no mount attached after it goes unreported.
        space.reported = _events.valid() && fanotify_mark(_events.get(), FAN_MARK_ADD | FAN_MARK_MNTNS, FAN_MNT_ATTACH,
                                                          nsFile.get(), nullptr) == 0;
        it = _spaces.emplace(ns, std::move(space)).first;
        ++_followed;
        read(ns, it->second);
    }
    it->second.members.insert(pid);
    std::uint32_t parent = 0;
    std::uint64_t startTime = 0;
    readProcessStat(pid, parent, startTime);
    _members[pid] = Member{ns, startTime};
}

void MountNamespaces::tellUnknown(uid_t owner, const std::string& why) {
    ++_unknown;
    if (!_unknownTold.insert(owner).second) return;
    DriverLog::warn("the mounts of a namespace of user " + std::to_string(owner) + " are unknown (" + why +
                    "): its starts are judged without them, and from its own mounts after they began");
}

void MountNamespaces::read(ino_t ns, Namespace& space, bool changed) {
    if (space.inFlight) {
        space.again = true;
        space.changed = space.changed || changed;
        return;
    }
    ++(changed ? _rereads : _looks);
    if (space.phase == Phase::Known) space.phase = Phase::Reading;
    space.waiters.began();
    if (!_lanes.read(space.owner, ns, space.table, _initial(), std::move(space.reach))) {
        space.reach.clear();
        tellUnknown(space.owner, "every lane of the mount tables is taken");
        settle(space, Phase::Unknown);
        return;
    }
    space.reach.clear();
    space.inFlight = true;
}

void MountNamespaces::settle(Namespace& space, Phase phase) {
    space.phase = phase;
    _judgedWithout += space.waiters.abandon();
}

void MountNamespaces::marked(Namespace& space, const TableResult& result) {
    for (const auto& reached : result.reached) {
        std::string why;
        MountSource source{reached.root, space.owner, space.ownerGid, space.alive, result.ns, reached.provenance};
        if (!_mark(reached.mount, source, why)) {
            ++_refused;
            DriverLog::warn("cannot mark " + reached.mount.mountPoint + " (" + reached.mount.fsType +
                            ") of another mount namespace: " + why + "; starts from it are judged after they began");
        } else {
            ++_marked;
        }
    }
}

void MountNamespaces::onTables() {
    for (auto& result : _lanes.take()) {
        const auto it = _spaces.find(result.ns);
        if (it == _spaces.end()) continue;  // forgotten meanwhile
        Namespace& space = it->second;
        space.inFlight = false;
        const std::uint64_t generation = space.waiters.generation();
        Phase phase = Phase::Known;
        if (!result.read) {
            tellUnknown(space.owner, "its table is unreadable or has more than " + std::to_string(TableLanes::MaxMounts) +
                                         " mounts");
            phase = Phase::Unknown;
            _index.forget(result.ns);
        } else if (!_index.replace(result.ns, space.owner, result.mounts, result.classified.get())) {
            tellUnknown(space.owner, "the mounts of their namespaces are past the index's cap");
            phase = Phase::Unknown;
        } else if (!result.whole) {
            tellUnknown(space.owner, "a mount of it cannot be walked to from the cache, nor through its starting processes");
            phase = Phase::Unknown;
        }
        marked(space, result);
        if (!result.unreachable.empty()) {
            tellUnknown(space.owner, "a process of it reaches a mount that no table shows: its starts are refused");
        }
        // The starts held before this read began are answered; later ones wait for the next.
        _judgedWithout += space.waiters.ended(generation, phase == Phase::Known, result.unreachable);
        if (space.again) {
            space.again = false;
            read(result.ns, space, std::exchange(space.changed, false));
            // What this read made known holds meanwhile; an unknown table stays unknown until read.
            if (phase == Phase::Unknown) space.phase = phase;
            continue;
        }
        space.phase = phase;
    }
}

Responder MountNamespaces::hold(std::uint32_t pid, SteadyTime deadline, const std::function<bool()>& refuseWithout,
                                Responder answer) {
    const auto member = _members.find(pid);
    const auto space = member == _members.end() ? _spaces.end() : _spaces.find(member->second.ns);
    Phase phase = Phase::Unknown;
    if (space != _spaces.end()) {
        phase = space->second.phase;
        // What a user's process reaches besides the root is looked at after its hold.
        if (space->second.table->userOwned) {
            phase = Phase::Reading;
            space->second.reach.push_back(pid);
        }
    } else if (namespaceOf(pid) == _own || namespaceOf(pid) == 0) {
        // The driver's own namespace, or a process gone (its start cannot go on).
        phase = Phase::Known;
    }
    if (phase == Phase::Known) return answer;
    auto wait = std::make_shared<NamespaceWait>(std::move(answer), refuseWithout());
    if (phase == Phase::Reading) {
        ++_waited;
        space->second.waiters.hold(pid, deadline, wait);
        // Served by the next read, begun now or once the one under way is done.
        read(space->first, space->second, false);
    } else {
        ++_judgedWithout;
        wait->table(false);
    }
    return [wait](bool block, bool anyOpener) { wait->verdict(block, anyOpener); };
}

void MountNamespaces::expire(SteadyTime now) {
    for (auto& [ns, space] : _spaces) _judgedWithout += space.waiters.expire(now);
}

std::optional<SteadyTime> MountNamespaces::nextDeadline() const {
    if (pending()) return std::chrono::steady_clock::now();
    std::optional<SteadyTime> soonest;
    for (const auto& [ns, space] : _spaces) {
        const auto deadline = space.waiters.nextDeadline();
        if (deadline && (!soonest || *deadline < *soonest)) soonest = deadline;
    }
    return soonest;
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
    _dirty.erase({space->second.owner, space->first});
    _index.forget(space->first);
    KernelGate::forgetNamespace(space->first);
    // Nobody of it is left to start anything; a start still held is judged without it.
    settle(space->second, Phase::Unknown);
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

void MountNamespaces::dirty(ino_t ns, const Namespace& space) { _dirty.insert({space.owner, ns}); }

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
    // Asking costs the loop nothing: each read waits on its owner's lane, behind only theirs.
    auto dirty = std::move(_dirty);
    _dirty.clear();
    for (const auto& [owner, ns] : dirty) {
        const auto space = _spaces.find(ns);
        if (space != _spaces.end()) read(ns, space->second);
    }
}

std::vector<int> MountNamespaces::tableFds() const {
    std::vector<int> fds;
    for (const auto& [ns, space] : _spaces) {
        if (!space.reported) fds.push_back(space.table->table.get());
    }
    return fds;
}

void MountNamespaces::onTableChanged(int fd) {
    for (auto& [ns, space] : _spaces) {
        if (space.table->table.get() == fd) dirty(ns, space);
    }
}

nlohmann::json MountNamespaces::stateJson() const {
    std::size_t reported = 0, reading = 0, unknown = 0;
    for (const auto& [ns, space] : _spaces) {
        reported += space.reported ? 1 : 0;
        reading += space.phase == Phase::Reading ? 1 : 0;
        unknown += space.phase == Phase::Unknown ? 1 : 0;
    }
    return {{"followed", _spaces.size()}, {"reported", reported}, {"met", _followed}, {"forgotten", _forgotten},
            {"marked", _marked}, {"refused", _refused}, {"members", _members.size()},
            {"mountEvents", _events.valid()}, {"notFollowed", _notFollowed}, {"owners", _caps.stateJson()},
            {"rereads", _rereads}, {"looks", _looks}, {"queued", _dirty.size()}, {"reading", reading}, {"unknownNow", unknown},
            {"unknown", _unknown}, {"waited", _waited}, {"judgedWithout", _judgedWithout},
            {"tableLanes", {{"started", _lanes.started()}, {"now", _lanes.lanes()}}}, {"index", _index.stateJson()}};
}

}  // namespace VlDriver
