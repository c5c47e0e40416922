#pragma once
// The scanner's walker: one run opens one write on the scan store, empties the four scan
// tables, walks the given roots (or the installed store apps and every fixed drive), records
// every executable file and commits only when the walk was not aborted; until then the store
// keeps the previous run's rows. scan() runs on the driver's scan thread; abort() and the
// accessors may be called from any thread.
//
// The walk never follows a symbolic link: below a root every folder and file is opened
// relative to its parent's descriptor with O_NOFOLLOW, files without blocking and only when
// they are regular files, and all facts of a file come from that one descriptor. It enters a
// mount only when it is a local disk file system (see Platform/Environment/MountBoundary.h)
// and never another drive's folder or a trash folder.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>

#include "Siftwell/FileFacts/FileRecord.h"
#include "Siftwell/Scan/ScanProgress.h"
#include "VlAgentCommon/Enums/Enums.h"
#include "VlAgentCommon/Store/Stores.h"

namespace VL::Platform {
class Directory;
class MountBoundary;
}  // namespace VL::Platform

namespace VL::Scan {

class InventoryScan {
public:
    InventoryScan();
    InventoryScan(const InventoryScan&) = delete;
    InventoryScan& operator=(const InventoryScan&) = delete;

    // Roots separated by ";"; empty: the store apps and every fixed drive. Set before scan().
    void setScanPath(const std::wstring& scanPath);
    // The scan thread's body: true when the walk completed (its commit attempted).
    bool scan();
    // Stops the walk at its next root or directory entry; nothing is committed.
    void abort() { _abort.store(true); }
    bool isRunning() const { return _running.load(); }
    // Files recorded in this run, store-app manifests included.
    std::int32_t fileCount() const { return _fileCount.load(); }
    // Seconds since 1970 when the completed walk was committed; 0 before or without that.
    std::int64_t endTime() const { return _endTime.load(); }

    // The pause after every directory entry (500 microseconds: the walk shares the machine
    // with its users). Set before scan().
    void setEntryPause(std::chrono::microseconds pause) { _entryPause = pause; }
    // The entry pauses of this run so far: how many, and their lengths added up.
    std::uint64_t pauseCount() const { return _pauseCount.load(); }
    std::chrono::nanoseconds pauseTotal() const { return std::chrono::nanoseconds(_pauseNanos.load()); }

    // The steps of a run, each inside the open write of `writer`.
    // Deletes all rows of the four scan tables.
    void cleanStore(VL::Store::ScanStoreWriter& writer);
    // The store apps, then every fixed drive; false when aborted.
    bool scanAllPartitions(VL::Store::ScanStoreWriter& writer);
    // One tree; root: "C:\dir" or a Linux path. False only when the walk was aborted; throws
    // std::system_error when the root exists but cannot be listed.
    bool scanPathRecursively(const std::wstring& root, VL::Store::ScanStoreWriter& writer);
    // One entry per installed Flatpak application and Snap, its description file standing for it.
    void scanMetroApps(VL::Store::ScanStoreWriter& writer);

    // Writes one file's rows (Inventory, FileAttributes and Signatures once per hash, Locations
    // per path) as one step: a failure part of the way drops the file's rows of this call.
    // location, when not empty, replaces the record's folder and file name.
    static void insertInventory(VL::Store::ScanStoreWriter& writer, const std::wstring& path, const FileRecord& record,
                                VL::Enums::FileType fileType, const std::wstring& location);

private:
    struct Walk;
    bool walkDirectory(Walk& walk, VL::Platform::Directory& dir, const std::filesystem::path& linuxPath,
                       const std::wstring& windowsPath, std::uint64_t device, int depth);
    bool walkEntry(Walk& walk, VL::Platform::Directory& dir, const std::string& name,
                   const std::filesystem::path& linuxPath, const std::wstring& windowsPath, std::uint64_t device,
                   int depth);
    void recordFile(Walk& walk, int fd, const std::wstring& windowsPath);

    std::atomic<bool> _abort{false};
    std::atomic<bool> _running{false};
    std::wstring _scanPath;
    std::atomic<std::int32_t> _fileCount{0};
    ScanProgress _progress{_fileCount};
    std::atomic<std::int64_t> _endTime{0};
    std::chrono::microseconds _entryPause{500};
    std::atomic<std::uint64_t> _pauseCount{0};
    std::atomic<std::int64_t> _pauseNanos{0};
};

}  // namespace VL::Scan
