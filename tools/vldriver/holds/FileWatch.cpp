/*
 * Turns finished file writes and renames into entries for the session, through two fanotify groups
 * that only notify and hold nobody up. start() opens the groups, and sync() sets or flushes their
 * marks as reporting goes on or off, with added() covering mounts that appear in between.
 * onReadable() then drains both groups: an event is matched to a reported process or ancestor, its
 * file is checked and its path is tested against the folders before queueFile() hands it to
 * DriverState. Write events bring an open descriptor, while rename events bring only directory
 * handles, which are resolved through the root descriptors in _roots collected while marking.
 */
#include "FileWatch.h"

#include <fcntl.h>
#include <sys/fanotify.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "DriverLog.h"
#include "FdTarget.h"
#include "FileIdentity.h"
#include "Keelhold/DriverAdapter/DriverProtocol.h"
#include "Listener.h"
#include "Marking.h"
#include "MountWatch.h"
#include "NtImagePath.h"
#include "ProcessFacts.h"

namespace VlDriver {

namespace P = VL::DriverAdapter;

namespace {

// Ancestors looked at for a covering report; deeper trees are not followed.
constexpr int MaxAncestors = 64;

// Copied byte for byte, as fsidOfFolder() does, so that the fsid in an event and the one read from
// a mounted folder give the same key in _roots.
std::uint64_t fsidOf(const __kernel_fsid_t& fsid) {
    std::uint64_t value = 0;
    static_assert(sizeof value == sizeof fsid);
    std::memcpy(&value, &fsid, sizeof value);
    return value;
}

// Returns 0 when the file system can't be queried.
std::uint64_t fsidOfFolder(int dir) {
    struct statfs info {};
    if (::fstatfs(dir, &info) != 0) return 0;
    std::uint64_t value = 0;
    static_assert(sizeof value == sizeof info.f_fsid);
    std::memcpy(&value, &info.f_fsid, sizeof value);
    return value;
}

// A folder that can't be resolved, for example because it doesn't exist yet, stays as it was
// given.
std::string canonical(const std::string& folder) {
    char resolved[PATH_MAX];
    return ::realpath(folder.c_str(), resolved) ? std::string(resolved) : folder;
}

std::vector<std::string> canonicalAll(std::vector<std::string> folders) {
    for (auto& folder : folders) folder = canonical(folder);
    return folders;
}

}  // namespace

// Folders are resolved once, here. inScope() compares plain text, so with /w linking to /srv/w the
// stored folder has to be /srv/w for a file reported as /srv/w/a to match.
FileWatch::FileWatch(const ProcessTree& tree, std::vector<std::string> folders)
    : _tree(tree), _folders(canonicalAll(std::move(folders))) {}

// Failures are appended to `skipped` instead of ending the start. Without the write group the
// rename group isn't opened either; without the rename group, writes are still reported.
void FileWatch::start(std::string& skipped) {
    _writes.reset(fanotify_init(FAN_CLASS_NOTIF | FAN_CLOEXEC | FAN_NONBLOCK,
                                O_RDONLY | O_CLOEXEC | O_LARGEFILE | O_NONBLOCK));
    if (!_writes.valid()) {
        skipped += "file events: fanotify_init: " + describeErrno(errno);
        return;
    }
#ifdef FAN_RENAME
    // A group of its own, because a group that reports directory handles and names delivers no
    // open descriptor with its events, and readWrites() depends on one.
    _renames.reset(fanotify_init(FAN_CLASS_NOTIF | FAN_REPORT_DFID_NAME | FAN_CLOEXEC | FAN_NONBLOCK,
                                 O_RDONLY | O_CLOEXEC));
    if (!_renames.valid()) skipped += "rename events: fanotify_init with names: " + describeErrno(errno);
#else
    skipped += "rename events: this system's headers have no FAN_RENAME";
#endif
}

std::vector<int> FileWatch::fds() const {
    std::vector<int> fds;
    if (_writes.valid()) fds.push_back(_writes.get());
    if (_renames.valid()) fds.push_back(_renames.get());
    return fds;
}

// Acts only on a change, so it can be called repeatedly with the same value. _marked records what
// was asked for, not what succeeded: a mark that failed is not tried again by another call with
// the same value.
void FileWatch::sync(bool reporting, const std::vector<VL::Platform::MountEntry>& mounts) {
    if (reporting == _marked || !_writes.valid()) return;
    _marked = reporting;
    if (!reporting) {
        for (const Fd* group : {&_writes, &_renames}) {
            if (!group->valid()) continue;
            // A flush removes only the marks of the type it names, so mount marks and file system
            // marks each need a call of their own.
            fanotify_mark(group->get(), FAN_MARK_FLUSH | FAN_MARK_FILESYSTEM, 0, AT_FDCWD, nullptr);
            fanotify_mark(group->get(), FAN_MARK_FLUSH | FAN_MARK_MOUNT, 0, AT_FDCWD, nullptr);
        }
        // Closes the root descriptors, which would otherwise keep their mounts busy and block an
        // unmount.
        _roots.clear();
        return;
    }
    if (_folders.empty()) {
        markMounts(mounts);
    } else {
        markFolders();
    }
}

void FileWatch::added(const std::vector<VL::Platform::MountEntry>& mounts) {
    // Mounts that appear while reporting is off need nothing here, since sync() gets a full list
    // when it is turned on. With folders, the marks are bound to those folders alone.
    if (_marked && _folders.empty()) markMounts(mounts);
}

void FileWatch::markMounts(const std::vector<VL::Platform::MountEntry>& mounts) {
    for (const auto& mount : mounts) {
        if (roleOf(mount) != MountRole::Local) continue;
        std::string why;
        // Without the write mark the mount is skipped altogether, its rename mark and root
        // included; a failed rename mark below costs only the renames.
        if (markMount(_writes.get(), FAN_CLOSE_WRITE, mount, why) == Marked::No) {
            DriverLog::warn("no file reports from " + mount.mountPoint + ": " + why);
            continue;
        }
#ifdef FAN_RENAME
        if (_renames.valid() && markMount(_renames.get(), FAN_RENAME, mount, why) == Marked::No) {
            DriverLog::warn("no rename reports from " + mount.mountPoint + ": " + why);
        }
#endif
        Fd root(::open(mount.mountPoint.c_str(), O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC));
        // The first root of a file system is kept. For a second mount of the same one, try_emplace
        // leaves `root` untouched and it closes at the end of the loop body.
        if (root.valid()) _roots.try_emplace(fsidOfFolder(root.get()), std::move(root));
    }
}

void FileWatch::markFolders() {
    for (const auto& folder : _folders) {
        // The folder's own bind mount (made for the held starts) is what the path leads to.
        if (fanotify_mark(_writes.get(), FAN_MARK_ADD | FAN_MARK_MOUNT, FAN_CLOSE_WRITE, AT_FDCWD, folder.c_str()) != 0) {
            DriverLog::warn("no file reports from " + folder + ": " + describeErrno(errno));
        }
#ifdef FAN_RENAME
        // Rename events can't be had from a mount mark, so the whole file system is marked.
        // Renames outside the folders therefore arrive too, and inScope() drops them in
        // readRenames().
        if (_renames.valid() && fanotify_mark(_renames.get(), FAN_MARK_ADD | FAN_MARK_FILESYSTEM, FAN_RENAME,
                                              AT_FDCWD, folder.c_str()) != 0) {
            DriverLog::warn("no rename reports from " + folder + ": " + describeErrno(errno));
        }
#endif
        Fd root(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC));
        if (root.valid()) _roots.try_emplace(fsidOfFolder(root.get()), std::move(root));
    }
}

void FileWatch::onReadable(DriverState& state, const VL::Platform::DriveMap& drives) {
    // Both groups are read whichever descriptor woke the loop; they are non-blocking, so an empty
    // one returns at once.
    if (_writes.valid()) readWrites(state, drives);
    if (_renames.valid()) readRenames(state, drives);
}

bool FileWatch::inScope(const std::string& path) const {
    if (_folders.empty()) return true;
    for (const auto& folder : _folders) {
        // The character after the prefix must be a slash: for the folder /srv/a, the path /srv/a/x
        // is inside, but /srv/ab is not. The folder itself doesn't count as inside.
        if (path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0 && path[folder.size()] == '/') {
            return true;
        }
    }
    return false;
}

// Climbs from `pid` to the nearest process whose files are reported and returns that one, or 0 if
// there is none. Example: 300 was forked by 200, which has ended, so /proc now names 1 as the
// parent of 300; the fork record still leads to 200, which is then asked about by pid alone.
std::uint32_t FileWatch::reportingProcess(std::uint32_t pid, const DriverState& state) const {
    for (int depth = 0; depth < MaxAncestors && pid > 1; ++depth) {
        std::uint32_t parent = 0;
        std::uint64_t startTime = 0;
        // A process that has ended is known by its pid alone (its reporting ends with it).
        const bool running = readProcessStat(pid, parent, startTime);
        if (state.reportsProcess(pid, running ? startTime : 0)) return pid;
        // The fork as it was seen: /proc shows a new parent once the real one has ended.
        if (const std::uint32_t forked = _tree.parentOf(pid); forked != 0) {
            parent = forked;
        } else if (!running) {
            // Neither /proc nor a fork record knows a parent, so the climb can't go on.
            return 0;
        }
        pid = parent;
    }
    return 0;
}

void FileWatch::queueFile(DriverState& state, std::uint32_t kind, std::uint32_t pid, bool forProcess,
                          std::uint64_t identity, const std::wstring& path) {
    PendingEvent event;
    event.entry.requestType = kind;
    event.entry.processId = pid;
    event.entry.fileHandle = identity;
    // Only a write entry can carry this flag, and only when a reported process or ancestor was
    // found, not when the event passed through reportsAll().
    event.entry.reportForProcess = (kind == P::REQUEST_FILE_OPEN && forProcess) ? 1 : 0;
    event.entry.path = path;
    state.queue(std::move(event));
}

void FileWatch::readWrites(DriverState& state, const VL::Platform::DriveMap& drives) {
    alignas(fanotify_event_metadata) char buffer[8192];
    for (;;) {
        const ssize_t length = ::read(_writes.get(), buffer, sizeof buffer);
        if (length <= 0) return;  // EAGAIN: drained
        auto* event = reinterpret_cast<fanotify_event_metadata*>(buffer);
        ssize_t left = length;
        for (; FAN_EVENT_OK(event, left); event = FAN_EVENT_NEXT(event, left)) {
            if (event->vers != FANOTIFY_METADATA_VERSION) continue;
            // Tested before the descriptor, because an overflow event has none. The session is
            // told that events were lost, as the kernel's queue dropped them.
            if ((event->mask & FAN_Q_OVERFLOW) != 0) {
                if (state.sessionOpen()) {
                    state.queue(PendingEvent::notice(P::REQUEST_EVENTS_LOST, 1));
                }
                continue;
            }
            if (event->fd < 0) continue;
            // Owns the descriptor from here on, so each `continue` below closes it. Events are
            // read and dropped even without a session, which keeps the queue from filling up.
            Fd file(event->fd);
            const auto pid = static_cast<std::uint32_t>(event->pid);
            // These cheap tests come before the climb through /proc. The driver's own writes are
            // left out.
            if (!state.sessionOpen() || !state.reportsAny() || event->pid == ::getpid()) continue;
            const std::uint32_t covering = reportingProcess(pid, state);
            if (covering == 0 && !state.reportsAll()) continue;
            struct stat info {};
            // A file removed before it was closed has nothing left to trust.
            if (::fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_nlink == 0) continue;
            const std::string path = fdTarget(file.get());
            if (!inScope(path)) continue;
            const NtImagePath nt = toNtImagePath(drives, path, file.get());
            // The entry names the covering ancestor when there is one, not the child that wrote.
            queueFile(state, P::REQUEST_FILE_OPEN, covering != 0 ? covering : pid, covering != 0,
                      fileIdentity(info.st_dev, info.st_ino), nt.path);
        }
    }
}

// Opens the directory by its handle, relative to the root kept for its file system, and reads the
// path from that descriptor. Empty when no root is known or the directory is gone.
std::string FileWatch::folderOf(std::uint64_t fsid, const file_handle& handle) const {
    const auto root = _roots.find(fsid);
    if (root == _roots.end()) return std::string();
    Fd dir(::open_by_handle_at(root->second.get(), const_cast<file_handle*>(&handle), O_PATH | O_DIRECTORY | O_CLOEXEC));
    return dir.valid() ? fdTarget(dir.get()) : std::string();
}

void FileWatch::readRenames(DriverState& state, const VL::Platform::DriveMap& drives) {
#ifdef FAN_RENAME
    alignas(fanotify_event_metadata) char buffer[8192];
    for (;;) {
        const ssize_t length = ::read(_renames.get(), buffer, sizeof buffer);
        if (length <= 0) return;
        auto* event = reinterpret_cast<fanotify_event_metadata*>(buffer);
        ssize_t left = length;
        for (; FAN_EVENT_OK(event, left); event = FAN_EVENT_NEXT(event, left)) {
            if (event->vers != FANOTIFY_METADATA_VERSION) continue;
            if ((event->mask & FAN_Q_OVERFLOW) != 0) {
                if (state.sessionOpen()) state.queue(PendingEvent::notice(P::REQUEST_EVENTS_LOST, 1));
                continue;
            }
            if ((event->mask & FAN_RENAME) == 0 || !state.sessionOpen() || !state.reportsAny() ||
                event->pid == ::getpid()) {
                continue;
            }
            // Who renamed first: the folders are looked up only for a reported process.
            const auto pid = static_cast<std::uint32_t>(event->pid);
            const std::uint32_t covering = reportingProcess(pid, state);
            if (covering == 0 && !state.reportsAll()) continue;
            std::string oldPath, newPath;
            // The information records follow the metadata, each with its own length.
            const char* at = reinterpret_cast<const char*>(event) + event->metadata_len;
            const char* end = reinterpret_cast<const char*>(event) + event->event_len;
            while (at + sizeof(fanotify_event_info_header) <= end) {
                const auto* header = reinterpret_cast<const fanotify_event_info_header*>(at);
                // A zero length would keep the loop on the same record forever, and one past the
                // end would lead outside this event.
                if (header->len == 0 || at + header->len > end) break;
                if (header->info_type == FAN_EVENT_INFO_TYPE_OLD_DFID_NAME ||
                    header->info_type == FAN_EVENT_INFO_TYPE_NEW_DFID_NAME) {
                    const auto* fid = reinterpret_cast<const fanotify_event_info_fid*>(at);
                    const auto* handle = reinterpret_cast<const file_handle*>(fid->handle);
                    // The name follows the handle's bytes directly and ends with a null character.
                    const char* name = reinterpret_cast<const char*>(handle->f_handle + handle->handle_bytes);
                    const std::string folder = folderOf(fsidOf(fid->fsid), *handle);
                    if (!folder.empty()) {
                        (header->info_type == FAN_EVENT_INFO_TYPE_OLD_DFID_NAME ? oldPath : newPath) =
                            (folder == "/" ? "" : folder) + "/" + name;
                    }
                }
                at += header->len;
            }
            // Both names are needed, but one inside the folders is enough, so moves into and out
            // of them are reported.
            if (oldPath.empty() || newPath.empty() || (!inScope(oldPath) && !inScope(newPath))) continue;
            struct stat info {};
            // Looks at what the new name holds now: a file already moved on or deleted gives no
            // entry. Links are not followed, so renamed links and directories are dropped as well.
            if (::lstat(newPath.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) continue;
            const std::uint64_t identity = fileIdentity(info.st_dev, info.st_ino);
            const std::uint32_t owner = covering != 0 ? covering : pid;
            // Source first, then target, with the same identity and process, so the two entries
            // can be paired.
            queueFile(state, P::REQUEST_RENAME_SOURCE, owner, false, identity,
                      toNtImagePath(drives, oldPath, -1).path);
            queueFile(state, P::REQUEST_RENAME_TARGET, owner, false, identity,
                      toNtImagePath(drives, newPath, -1).path);
        }
    }
#else
    (void)state;
    (void)drives;
#endif
}

}  // namespace VlDriver
