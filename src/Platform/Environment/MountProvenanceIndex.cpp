#include "Platform/Environment/MountProvenanceIndex.h"

#include <fcntl.h>
#include <linux/nsfs.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "Platform/Environment/DescriptorRecord.h"
#include "Platform/Environment/MountInfoFile.h"
#include "Platform/File/UntrustedOpen.h"

namespace VL::Platform {

namespace {

constexpr const char* OwnMountInfo = "/proc/self/mountinfo";

// The mount that every memfd of this kind lies on: a kernel-internal one that no table lists.
int memoryMountOf(unsigned int flags)
{
    const UniqueFd probe(::memfd_create("vl-mount-probe", MFD_CLOEXEC | flags));
    if (!probe) return -1;
    const auto record = readDescriptorRecord(probe.get());
    return record ? record->mountId : -1;
}

std::uint64_t inodeOf(int fd)
{
    struct stat info {};
    return fd >= 0 && ::fstat(fd, &info) == 0 ? static_cast<std::uint64_t>(info.st_ino) : 0;
}

// A mount namespace as the kernel names it, and who stands behind it.
struct Namespace {
    std::pair<dev_t, ino_t> key{};
    bool userOwned = true;  // owned by a user namespace other than the initial one
    uid_t owner = 0;        // the uid that made its user namespace
};

std::optional<Namespace> namespaceOf(pid_t pid, std::uint64_t initialUsers)
{
    const std::string file = "/proc/" + std::to_string(pid) + "/ns/mnt";
    const UniqueFd ns(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat info {};
    if (!ns || ::fstat(ns.get(), &info) != 0 || info.st_ino == 0) return std::nullopt;
    Namespace found;
    found.key = {info.st_dev, info.st_ino};
    const UniqueFd users(::ioctl(ns.get(), NS_GET_USERNS));
    // EPERM: the owner is outside this process's user namespace (never the initial one's).
    if (!users) {
        if (errno != EPERM) return std::nullopt;
        found.owner = static_cast<uid_t>(-1);
        return found;
    }
    const std::uint64_t owner = inodeOf(users.get());
    found.userOwned = owner == 0 || owner != initialUsers;
    if (found.userOwned && ::ioctl(users.get(), NS_GET_OWNER_UID, &found.owner) != 0) found.owner = static_cast<uid_t>(-1);
    return found;
}

// Whether the file's superblock is one that the initial namespace mounts as Local. Its device
// number only, as the inode keeps it: no file system is asked (AT_STATX_DONT_SYNC).
bool onInitialLocalSuperblock(int fd, const MountClassification& initial)
{
    struct statx info {};
    if (::statx(fd, "", AT_EMPTY_PATH | AT_STATX_DONT_SYNC, STATX_INO, &info) != 0) return false;
    const dev_t device = makedev(info.stx_dev_major, info.stx_dev_minor);
    for (const MountEntry* mount : initial.mountsOfDevice(device))
        if (initial.provenance(mount->mountId) == MountProvenance::Local) return true;
    return false;
}

// Whether the namespace behind the open table had a mount event since the last poll.
bool changedSince(int table)
{
    pollfd watch{table, POLLPRI, 0};
    return ::poll(&watch, 1, 0) > 0 && (watch.revents & (POLLPRI | POLLERR)) != 0;
}

// `path` below `prefix`, component by component; nullopt when `prefix` does not hold it.
std::optional<std::filesystem::path> below(const std::filesystem::path& prefix, const std::filesystem::path& path)
{
    auto a = prefix.begin();
    auto b = path.begin();
    for (; a != prefix.end(); ++a) {
        if (a->empty()) continue;  // the trailing separator of "/x/"
        if (*a == "/" && b != path.end() && *b == "/") {
            ++b;
            continue;
        }
        if (b == path.end() || *a != *b) return std::nullopt;
        ++b;
    }
    std::filesystem::path rest;
    for (; b != path.end(); ++b) {
        if (b->empty() || *b == "/") continue;
        if (*b == "." || *b == "..") return std::nullopt;
        rest /= *b;
    }
    return rest;
}

// The kernel's name of the descriptor's file (d_path): no file system is asked.
std::optional<std::string> linkOf(int fd)
{
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    std::string target(4096, '\0');
    const ssize_t n = ::readlink(link.c_str(), target.data(), target.size());
    if (n <= 0 || static_cast<std::size_t>(n) >= target.size()) return std::nullopt;
    target.resize(static_cast<std::size_t>(n));
    const std::string deleted = " (deleted)";
    if (target.empty() || target[0] != '/') return std::nullopt;
    if (target.size() > deleted.size() && target.compare(target.size() - deleted.size(), deleted.size(), deleted) == 0)
        return std::nullopt;
    return target;
}

}  // namespace

MountProvenanceIndex& MountProvenanceIndex::shared()
{
    static MountProvenanceIndex index;
    return index;
}

MountProvenanceIndex::MountProvenanceIndex()
    : _watch(::open(OwnMountInfo, O_RDONLY | O_CLOEXEC))
{
    _memoryMounts[0] = memoryMountOf(0);
    _memoryMounts[1] = memoryMountOf(MFD_HUGETLB);
    const UniqueFd users(::open("/proc/self/ns/user", O_RDONLY | O_CLOEXEC));
    _initialUserNamespace = inodeOf(users.get());
}

std::shared_ptr<const MountClassification> MountProvenanceIndex::initialMounts()
{
    std::lock_guard lock(_mutex);
    bool changed = !_initial || !_watch;
    if (_watch) {
        pollfd watch{_watch.get(), POLLPRI, 0};
        // Polled before the read: an event during the read is seen by the next call.
        if (::poll(&watch, 1, 0) > 0 && (watch.revents & (POLLPRI | POLLERR)) != 0) changed = true;
    }
    if (changed) {
        if (auto table = readMountInfo(OwnMountInfo))
            _initial = std::make_shared<const MountClassification>(MountClassification::ofInitial(std::move(*table)));
        else if (!_initial)
            _initial = std::make_shared<const MountClassification>(MountClassification::ofInitial({}));
    }
    return _initial;
}

std::shared_ptr<const MountClassification> MountProvenanceIndex::otherMounts(
    pid_t pid, const std::shared_ptr<const MountClassification>& initial, bool mayRead)
{
    if (pid <= 0) return nullptr;
    const auto ns = namespaceOf(pid, _initialUserNamespace);
    if (!ns) return nullptr;
    const auto now = Clock::now();
    UniqueFd table;
    {
        std::lock_guard lock(_keptMutex);
        const auto kept = _kept.find(ns->key);
        if (kept != _kept.end()) {
            // Classified against the initial table of then: a copy of a superblock is one while it lives.
            if (!changedSince(kept->second.table.get())) {
                kept->second.used = now;
                return kept->second.mounts;
            }
            // Read again through the same table: an event during that read shows at the next poll.
            table = std::move(kept->second.table);
            _kept.erase(kept);
        }
    }
    if (!mayRead) return nullptr;
    if (!table) {
        table = UniqueFd(::open(("/proc/" + std::to_string(pid) + "/mountinfo").c_str(), O_RDONLY | O_CLOEXEC));
        // The process may have moved meanwhile: then the table is of another namespace.
        const auto after = namespaceOf(pid, _initialUserNamespace);
        if (!table || !after || after->key != ns->key) return nullptr;
    }
    auto entries = readMountInfoAt(table.get(), MaxMountsPerNamespace);
    std::shared_ptr<const MountClassification> mounts;
    if (entries)
        mounts = std::make_shared<const MountClassification>(MountClassification::ofOther(std::move(*entries), ns->userOwned, *initial));
    std::lock_guard lock(_keptMutex);
    makeRoom(ns->owner, now);
    _kept[ns->key] = Kept{std::move(table), mounts, ns->owner, now};
    return mounts;
}

void MountProvenanceIndex::makeRoom(uid_t owner, Clock::time_point now)
{
    std::size_t mine = 0;
    auto oldest = _kept.end(), oldestMine = _kept.end();
    for (auto it = _kept.begin(); it != _kept.end();) {
        if (now - it->second.used >= IdleEnd) {
            it = _kept.erase(it);
            continue;
        }
        if (oldest == _kept.end() || it->second.used < oldest->second.used) oldest = it;
        if (it->second.owner == owner) {
            ++mine;
            if (oldestMine == _kept.end() || it->second.used < oldestMine->second.used) oldestMine = it;
        }
        ++it;
    }
    if (mine >= NamespacesPerOwner) _kept.erase(oldestMine);
    else if (_kept.size() >= MaxNamespaces) _kept.erase(oldest);
}

std::size_t MountProvenanceIndex::keptNamespaces() const
{
    std::lock_guard lock(_keptMutex);
    return _kept.size();
}

std::size_t MountProvenanceIndex::keptNamespacesOf(uid_t owner) const
{
    std::lock_guard lock(_keptMutex);
    std::size_t n = 0;
    for (const auto& [key, kept] : _kept) n += kept.owner == owner;
    return n;
}

MountOrigin MountProvenanceIndex::originOfMount(int mountId, pid_t pid) { return originOfMount(mountId, pid, true); }

MountOrigin MountProvenanceIndex::originOfMount(int mountId, pid_t pid, bool mayRead)
{
    MountOrigin origin;
    if (mountId < 0) return origin;
    // Kernel-internal mounts may share the id 0; only a descriptor tells a memfd among them.
    if (mountId > 0 && (mountId == _memoryMounts[0] || mountId == _memoryMounts[1])) {
        origin.provenance = MountProvenance::Memory;
        return origin;
    }
    const auto initial = initialMounts();
    if (const MountEntry* mount = initial->mount(mountId)) {
        origin.provenance = initial->provenance(mountId);
        origin.mount = *mount;
        origin.initialNamespace = true;
        return origin;
    }
    const auto other = otherMounts(pid, initial, mayRead);
    if (!other) return origin;
    if (const MountEntry* mount = other->mount(mountId)) {
        origin.provenance = other->provenance(mountId);
        origin.mount = *mount;
    }
    return origin;
}

DescriptorOrigin MountProvenanceIndex::originOf(int fd, pid_t pid) { return origin(fd, pid, true); }

DescriptorOrigin MountProvenanceIndex::knownOriginOf(int fd, pid_t pid) { return origin(fd, pid, false); }

DescriptorOrigin MountProvenanceIndex::origin(int fd, pid_t pid, bool mayRead)
{
    DescriptorOrigin origin;
    const auto record = readDescriptorRecord(fd);
    if (!record) return origin;
    // A memfd: on the mount of the memfds and of shared memory (seals are the VFS's own record).
    if ((record->mountId == _memoryMounts[0] || record->mountId == _memoryMounts[1]) &&
        ::fcntl(fd, F_GET_SEALS) >= 0) {
        origin.provenance = MountProvenance::Memory;
        return origin;
    }
    static_cast<MountOrigin&>(origin) = originOfMount(record->mountId, pid, mayRead);
    // A mount of a namespace whose table is unknown (past its cap, not read): its bytes are
    // still the kernel's where its superblock is a local one of the initial namespace, though
    // its path there is unknown.
    if (origin.provenance == MountProvenance::Unknown && pid > 0) {
        if (onInitialLocalSuperblock(fd, *initialMounts())) origin.provenance = MountProvenance::Local;
        return origin;
    }
    if (origin.provenance == MountProvenance::Local || origin.provenance == MountProvenance::Slow)
        origin.initialNamespacePath = initialPathOf(fd, origin, *initialMounts());
    return origin;
}

std::optional<std::string> MountProvenanceIndex::initialPathOf(int fd, const MountOrigin& origin,
                                                               const MountClassification& initial) const
{
    const auto seen = linkOf(fd);
    if (!seen || !origin.mount) return std::nullopt;
    if (origin.initialNamespace) return seen;
    // Another namespace's copy of an initial superblock: the same file below an initial
    // mount's root, opened and compared only where the file system is a local one.
    if (origin.provenance != MountProvenance::Local) return std::nullopt;
    const auto inMount = below(origin.mount->mountPoint, *seen);
    if (!inMount) return std::nullopt;
    const std::filesystem::path inFileSystem = std::filesystem::path(origin.mount->root) / *inMount;
    struct stat file {};
    if (::fstat(fd, &file) != 0) return std::nullopt;
    for (const MountEntry* copy : initial.mountsOfDevice(origin.mount->device)) {
        if (initial.provenance(copy->mountId) != MountProvenance::Local) continue;
        const auto rest = below(copy->root, inFileSystem);
        if (!rest) continue;
        const UniqueFd top = openPathNoLinks(copy->mountPoint);
        const auto topRecord = top ? readDescriptorRecord(top.get()) : std::nullopt;
        if (!topRecord || topRecord->mountId != copy->mountId) continue;  // mounted over since
        const UniqueFd named = rest->empty() ? UniqueFd(::fcntl(top.get(), F_DUPFD_CLOEXEC, 0))
                                             : openPathNoLinks(*rest, top.get(), true);
        struct stat found {};
        if (!named || ::fstat(named.get(), &found) != 0) continue;
        if (found.st_dev != file.st_dev || found.st_ino != file.st_ino) continue;
        return (std::filesystem::path(copy->mountPoint) / *rest).lexically_normal().string();
    }
    return std::nullopt;
}

}  // namespace VL::Platform
