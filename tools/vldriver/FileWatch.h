#pragma once
// The files that processes with open-file reporting write or rename in the watched folders
// (files directly in them, as for held starts). Two fanotify groups of their own: one for
// FAN_CLOSE_WRITE (a file closed after writing is a file-open entry: its content is whole
// then), one reporting directory entries by name for FAN_RENAME (a rename-source and a
// rename-target entry), where the kernel offers it. Reporting for a process covers the
// processes it starts as well (the installer's children do its writing), followed through
// the process tree; their files are reported under the process whose reporting covers them,
// the one the service knows. Reporting for a process ends with it, and a process is named by
// pid and start time, so a reused pid is not reported.
#include <cstdint>
#include <string>
#include <vector>

#include <sys/types.h>

#include "DriverState.h"
#include "Fd.h"
#include "ProcessTree.h"
#include "Platform/Drives/DriveMap.h"

struct file_handle;

namespace VlDriver {

class FileWatch {
public:
    // Sets up what the kernel offers on `folders`; what is missing and why goes to `skipped`.
    void start(const std::vector<std::string>& folders, std::string& skipped);
    bool active() const { return _writes.valid(); }
    bool renames() const { return _renames.valid(); }
    std::vector<int> fds() const;

    // Any of fds() became readable: forks first, then the file events, then the exits, so a
    // child that ended after writing is still known as the reporting process's child.
    void onReadable(DriverState& state, const VL::Platform::DriveMap& drives);

private:
    struct Folder {
        std::string path;
        Fd dir;
        std::uint64_t fsid = 0;
        int handleType = 0;
        std::vector<unsigned char> handle;
    };

    void readWrites(DriverState& state, const VL::Platform::DriveMap& drives);
    void readRenames(DriverState& state, const VL::Platform::DriveMap& drives);
    // The process whose reporting covers `pid` (itself or an ancestor), 0 when none.
    std::uint32_t reportingProcess(std::uint32_t pid, const DriverState& state) const;
    // The folder of a directory handle from a rename event; empty when unknown.
    std::string folderOf(std::uint64_t fsid, const file_handle& handle) const;
    void queueFile(DriverState& state, std::uint32_t kind, std::uint32_t pid, bool forProcess,
                   std::uint64_t identity, const std::wstring& path);

    ProcessTree _tree;
    Fd _writes;
    Fd _renames;
    std::vector<Folder> _folders;
};

}  // namespace VlDriver
