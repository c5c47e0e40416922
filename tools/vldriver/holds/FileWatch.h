#pragma once
// The files that processes with open-file reporting write or rename, wherever they land (or,
// with --watch folders, below those folders). Two fanotify groups of their own: one for
// FAN_CLOSE_WRITE (a file closed after writing is a file-open entry: its content is whole
// then), one reporting directory entries by name for FAN_RENAME (a rename-source and a
// rename-target entry), where the kernel offers it. The groups carry marks only while some
// process's files are reported (sync), so the machine pays nothing for them otherwise.
// Machine-wide, every local file system is marked; FUSE and network file systems are not (a
// file of theirs cannot be looked at without waiting on a peer). With --watch folders, writes
// are marked on each folder's own bind mount (filtered in the kernel); renames, which the
// kernel reports on file system marks only, on the folder's file system, and only the ones
// below a folder are taken. Both are notification events: a driver that falls behind loses
// them (reported as lost events), it never holds up the processes that caused them.
// Reporting for a process covers the processes it starts as well (the installer's children do
// its writing), followed through the process tree; their files are reported under the process
// whose reporting covers them, the one the service knows. Reporting for a process ends with
// it, and a process is named by pid and start time, so a reused pid is not reported.
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <sys/types.h>

#include "DriverState.h"
#include "Fd.h"
#include "ProcessTree.h"
#include "Platform/Drives/DriveMap.h"
#include "Platform/Environment/MountTable.h"

struct file_handle;

namespace VlDriver {

class FileWatch {
public:
    // `folders` empty: the whole machine.
    FileWatch(const ProcessTree& tree, std::vector<std::string> folders);

    // Sets up what the kernel offers; what is missing and why goes to `skipped`.
    void start(std::string& skipped);
    bool active() const { return _writes.valid(); }
    bool renames() const { return _renames.valid(); }
    std::vector<int> fds() const;

    // Marks while some process's files are reported, none otherwise. `mounts`: the machine's.
    void sync(bool reporting, const std::vector<VL::Platform::MountEntry>& mounts);
    // Mounts that appeared: marked at once while reporting.
    void added(const std::vector<VL::Platform::MountEntry>& mounts);

    // Reads the file events (the caller drains the process tree first and settles it after, so
    // a child that ended after writing is still known as the reporting process's child).
    void onReadable(DriverState& state, const VL::Platform::DriveMap& drives);

private:
    void markMounts(const std::vector<VL::Platform::MountEntry>& mounts);
    void markFolders();
    void readWrites(DriverState& state, const VL::Platform::DriveMap& drives);
    void readRenames(DriverState& state, const VL::Platform::DriveMap& drives);
    // The process whose reporting covers `pid` (itself or an ancestor), 0 when none.
    std::uint32_t reportingProcess(std::uint32_t pid, const DriverState& state) const;
    // The folder of a directory handle from a rename event; empty when unknown.
    std::string folderOf(std::uint64_t fsid, const file_handle& handle) const;
    bool inScope(const std::string& path) const;
    void queueFile(DriverState& state, std::uint32_t kind, std::uint32_t pid, bool forProcess,
                   std::uint64_t identity, const std::wstring& path);

    const ProcessTree& _tree;
    const std::vector<std::string> _folders;
    Fd _writes;
    Fd _renames;
    bool _marked = false;
    // A folder of each marked file system, to look directory handles up in (by fsid).
    std::map<std::uint64_t, Fd> _roots;
};

}  // namespace VlDriver
