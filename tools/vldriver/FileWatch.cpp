/*
 * Turns fanotify events on the watched folders into file-open and rename entries on the driver's
 * queue. One group delivers an open descriptor for each file closed after writing; the other
 * delivers directory handles and names, which folderOf turns back into paths. Both readers drain
 * their group, walk up the ancestors to find the process to report under, and queue entries for
 * regular files only, while a session is open. start comes first: a failed rename group leaves the
 * write group working, while a failed write group leaves both off.
 */
#include "FileWatch.h"

#include <fcntl.h>
#include <sys/fanotify.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iostream>

#include "FdTarget.h"
#include "FileIdentity.h"
#include "Keelhold/DriverAdapter/DriverProtocol.h"
#include "Listener.h"
#include "NtImagePath.h"
#include "ProcessFacts.h"

namespace VlDriver {

namespace P = VL::DriverAdapter;

namespace {

// Ancestors looked at for a covering report; deeper trees are not followed.
constexpr int MaxAncestors = 64;

std::uint64_t fsidOf(const __kernel_fsid_t& fsid) {
    std::uint64_t value = 0;
    static_assert(sizeof value == sizeof fsid);
    std::memcpy(&value, &fsid, sizeof value);
    return value;
}

// Packs the bytes of statfs's id the way fsidOf packs an event's, so the two can be compared as
// plain integers.
std::uint64_t fsidOfFolder(int dir) {
    struct statfs info {};
    if (::fstatfs(dir, &info) != 0) return 0;
    std::uint64_t value = 0;
    static_assert(sizeof value == sizeof info.f_fsid);
    std::memcpy(&value, &info.f_fsid, sizeof value);
    return value;
}

}  // namespace

void FileWatch::start(const std::vector<std::string>& folders, std::string& skipped) {
    if (folders.empty()) return;
    std::string treeError;
    // Not fatal: without recorded forks, reportingProcess still has the parents that /proc shows
    // for running processes.
    if (!_tree.start(treeError)) skipped = treeError + " (children that end early are missed); ";
    _writes.reset(fanotify_init(FAN_CLASS_NOTIF | FAN_CLOEXEC | FAN_NONBLOCK,
                                O_RDONLY | O_CLOEXEC | O_LARGEFILE));
    if (!_writes.valid()) {
        skipped += "file events: fanotify_init: " + describeErrno(errno);
        return;
    }
    for (const auto& folder : folders) {
        // FAN_EVENT_ON_CHILD makes the mark on a folder cover the files directly in it; without it
        // only events on the folder itself would count.
        if (fanotify_mark(_writes.get(), FAN_MARK_ADD, FAN_CLOSE_WRITE | FAN_EVENT_ON_CHILD, AT_FDCWD,
                          folder.c_str()) != 0) {
            skipped += "file events: fanotify_mark " + folder + ": " + describeErrno(errno);
            // One folder that cannot be marked gives up the whole group, so active() means that
            // every folder is watched.
            _writes.reset();
            return;
        }
    }
#ifdef FAN_RENAME
    // With FAN_REPORT_DFID_NAME the events carry a directory handle and an entry name instead of
    // an open descriptor.
    _renames.reset(fanotify_init(FAN_CLASS_NOTIF | FAN_REPORT_DFID_NAME | FAN_CLOEXEC | FAN_NONBLOCK,
                                 O_RDONLY | O_CLOEXEC));
    if (!_renames.valid()) {
        skipped += "rename events: fanotify_init with names: " + describeErrno(errno);
        return;
    }
    for (const auto& path : folders) {
        Folder folder;
        folder.path = path;
        folder.dir.reset(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        struct {
            file_handle header;
            unsigned char bytes[MAX_HANDLE_SZ];
        } handle{};
        // Read and written by the call: the room for the handle goes in, its real length comes out
        // and is what gets stored below.
        handle.header.handle_bytes = MAX_HANDLE_SZ;
        int mountId = 0;
        if (!folder.dir.valid() ||
            ::name_to_handle_at(folder.dir.get(), "", &handle.header, &mountId, AT_EMPTY_PATH) != 0 ||
            fanotify_mark(_renames.get(), FAN_MARK_ADD, FAN_RENAME, AT_FDCWD, path.c_str()) != 0) {
            skipped += "rename events: " + path + ": " + describeErrno(errno);
            _renames.reset();
            _folders.clear();
            return;
        }
        folder.fsid = fsidOfFolder(folder.dir.get());
        folder.handleType = handle.header.handle_type;
        folder.handle.assign(handle.header.f_handle, handle.header.f_handle + handle.header.handle_bytes);
        _folders.push_back(std::move(folder));
    }
#else
    skipped += "rename events: this system's headers have no FAN_RENAME";
#endif
}

std::vector<int> FileWatch::fds() const {
    std::vector<int> fds;
    if (_tree.active()) fds.push_back(_tree.fd());
    if (_writes.valid()) fds.push_back(_writes.get());
    if (_renames.valid()) fds.push_back(_renames.get());
    return fds;
}

// Which descriptor woke the loop does not matter: both groups are non-blocking, so reading one
// with nothing in it just returns.
void FileWatch::onReadable(DriverState& state, const VL::Platform::DriveMap& drives) {
    _tree.drain();
    if (_writes.valid()) readWrites(state, drives);
    if (_renames.valid()) readRenames(state, drives);
    for (std::uint32_t pid : _tree.settle()) state.forgetReportedProcess(pid);
}

// Walks from the process upwards and returns the first one with reporting. If 500 is reported,
// started 510, and that started 520, a write by 520 passes 520 and 510 and gives 500. The walk
// ends without a result at pid 1 or 0.
std::uint32_t FileWatch::reportingProcess(std::uint32_t pid, const DriverState& state) const {
    for (int depth = 0; depth < MaxAncestors && pid > 1; ++depth) {
        std::uint32_t parent = 0;
        std::uint64_t startTime = 0;
        // A process that has ended is known by its pid alone (its reporting ends with it).
        const bool running = readProcessStat(pid, parent, startTime);
        if (state.reportsProcess(pid, running ? startTime : 0)) return pid;
        // The fork as it was seen: /proc shows a new parent once the real one has ended.
        if (const std::uint32_t forked = _tree.parentOf(pid); forked != 0) {
            // An orphan is handed to init or a subreaper, so following /proc here would miss the
            // ancestor that really started it.
            parent = forked;
        } else if (!running) {
            // Ended, and its fork was not seen: nothing tells who its parent was.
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
    // Only file-open entries carry this mark; rename entries have 0 whatever the caller passes.
    event.entry.reportForProcess = (kind == P::REQUEST_FILE_OPEN && forProcess) ? 1 : 0;
    event.entry.path = path;
    state.queue(std::move(event));
}

void FileWatch::readWrites(DriverState& state, const VL::Platform::DriveMap& drives) {
    // The events are read in place through a cast pointer, so the buffer needs the alignment of
    // their structure.
    alignas(fanotify_event_metadata) char buffer[8192];
    for (;;) {
        const ssize_t length = ::read(_writes.get(), buffer, sizeof buffer);
        if (length <= 0) return;  // EAGAIN: drained
        auto* event = reinterpret_cast<fanotify_event_metadata*>(buffer);
        ssize_t left = length;
        for (; FAN_EVENT_OK(event, left); event = FAN_EVENT_NEXT(event, left)) {
            if (event->vers != FANOTIFY_METADATA_VERSION) continue;
            // Comes before the descriptor check, since an overflow event has no descriptor and
            // would be dropped there unnoticed.
            if ((event->mask & FAN_Q_OVERFLOW) != 0) {
                if (state.sessionOpen()) {
                    state.queue(PendingEvent::notice(P::REQUEST_EVENTS_LOST, 1));
                }
                continue;
            }
            if (event->fd < 0) continue;
            // Each event hands over an open descriptor. It is owned before the filters below, so a
            // skipped event closes it too instead of leaking it.
            Fd file(event->fd);
            const auto pid = static_cast<std::uint32_t>(event->pid);
            if (!state.sessionOpen() || event->pid == ::getpid()) continue;
            const std::uint32_t covering = reportingProcess(pid, state);
            // With reportsAll a write that no process covers still goes on, under the writer's own
            // pid.
            if (covering == 0 && !state.reportsAll()) continue;
            struct stat info {};
            // A file removed before it was closed has nothing left to trust.
            if (::fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_nlink == 0) continue;
            const NtImagePath nt = toNtImagePath(drives, fdTarget(file.get()), file.get());
            // A write by 520 covered by 500 is queued for 500 with the process mark; one let in by
            // reportsAll alone keeps 520 and no mark.
            queueFile(state, P::REQUEST_FILE_OPEN, covering != 0 ? covering : pid, covering != 0,
                      fileIdentity(info.st_dev, info.st_ino), nt.path);
        }
    }
}

std::string FileWatch::folderOf(std::uint64_t fsid, const file_handle& handle) const {
    for (const auto& folder : _folders) {
        // The lengths are compared before the bytes, so memcmp stays within both handles.
        if (folder.fsid == fsid && folder.handleType == handle.handle_type &&
            folder.handle.size() == handle.handle_bytes &&
            std::memcmp(folder.handle.data(), handle.f_handle, handle.handle_bytes) == 0) {
            return folder.path;
        }
    }
    // A folder that is not watched (the other side of a move): looked up by its handle.
    for (const auto& folder : _folders) {
        if (folder.fsid != fsid) continue;
        // A handle is opened relative to a descriptor on its own file system, which is why start
        // keeps each folder open. O_PATH is enough, as only the path behind the descriptor is
        // wanted.
        Fd dir(::open_by_handle_at(folder.dir.get(), const_cast<file_handle*>(&handle),
                                   O_PATH | O_DIRECTORY | O_CLOEXEC));
        if (dir.valid()) return fdTarget(dir.get());
    }
    return std::string();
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
            // These events hold no descriptor, so skipping one leaves nothing to close.
            if ((event->mask & FAN_RENAME) == 0 || !state.sessionOpen() || event->pid == ::getpid()) continue;
            std::string oldPath, newPath;
            // The information records follow the metadata, each with its own length.
            const char* at = reinterpret_cast<const char*>(event) + event->metadata_len;
            const char* end = reinterpret_cast<const char*>(event) + event->event_len;
            while (at + sizeof(fanotify_event_info_header) <= end) {
                const auto* header = reinterpret_cast<const fanotify_event_info_header*>(at);
                // A length of zero would keep the loop on the same record for ever, and one past
                // the event's end would read into the next event.
                if (header->len == 0 || at + header->len > end) break;
                if (header->info_type == FAN_EVENT_INFO_TYPE_OLD_DFID_NAME ||
                    header->info_type == FAN_EVENT_INFO_TYPE_NEW_DFID_NAME) {
                    const auto* fid = reinterpret_cast<const fanotify_event_info_fid*>(at);
                    const auto* handle = reinterpret_cast<const file_handle*>(fid->handle);
                    // The entry name follows the handle's bytes and ends with a null: with an
                    // 8-byte handle it starts at f_handle + 8.
                    const char* name = reinterpret_cast<const char*>(handle->f_handle + handle->handle_bytes);
                    const std::string folder = folderOf(fsidOf(fid->fsid), *handle);
                    if (!folder.empty()) {
                        (header->info_type == FAN_EVENT_INFO_TYPE_OLD_DFID_NAME ? oldPath : newPath) =
                            folder + "/" + name;
                    }
                }
                at += header->len;
            }
            // Both paths are needed for the pair of entries; a rename with one side not named, or
            // in a folder that was not found, is dropped.
            if (oldPath.empty() || newPath.empty()) continue;
            const auto pid = static_cast<std::uint32_t>(event->pid);
            const std::uint32_t covering = reportingProcess(pid, state);
            if (covering == 0 && !state.reportsAll()) continue;
            struct stat info {};
            // The event has no file to ask, so the identity comes from the new path as it is now.
            // A file already moved on or removed fails here, and lstat keeps a symbolic link from
            // standing for its target.
            if (::lstat(newPath.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) continue;
            const std::uint64_t identity = fileIdentity(info.st_dev, info.st_ino);
            const std::uint32_t owner = covering != 0 ? covering : pid;
            // Source goes before target, both with the same identity and process: a.tmp renamed to
            // a.exe gives a.tmp, then a.exe. The -1 says that no descriptor is open for either
            // path.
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
