/*
 * Rebuilds the inventory by walking folder trees depth first and recording the executable images
 * found. scan() empties the tables, walks the given roots or else the store apps and fixed drives,
 * and commits through the same writer when the walk ends with true. walkDirectory lists a folder
 * and walkEntry judges each entry, calling walkDirectory again for a subfolder and recordFile for
 * an executable. A false result means an abort and is passed up through all levels. File system
 * errors travel as exceptions and cost one entry inside a tree, but end the run at a root.
 */
#include "Siftwell/Scan/InventoryScan.h"

#include "Platform/Clock/Clock.h"
#include "Platform/Clock/PacedPause.h"
#include "Platform/Drives/DriveMap.h"
#include "Platform/Environment/MountBoundary.h"
#include "Platform/File/Directory.h"
#include "Platform/File/ExecutableImage.h"
#include "Platform/Text/Utf.h"
#include "Siftwell/FileFacts/CollectFileInfo.h"
#include "Siftwell/FileFacts/FileLock.h"
#include "Siftwell/FileFacts/RecycleBin.h"
#include "Siftwell/Scan/LogicalDrives.h"
#include "VlAgentCommon/Logger/Logger.h"
#include "VlAgentCommon/Strings/StringHelpers.h"

#include <cerrno>
#include <optional>
#include <system_error>
#include <vector>

namespace VL::Scan {

namespace {

using VL::Enums::LogLevel;
namespace Entities = VL::DBAdapter::Entities;

// Every level holds one open folder; past this depth (a tree built to exhaust descriptors)
// the walk goes no deeper.
constexpr int MaxDepth = 256;

// Adds a separator only where none is there: "C:\" and "a" give "C:\a", "C:\x" and "a" give
// "C:\x\a".
std::wstring childPath(const std::wstring& folder, const std::wstring& name)
{
    if (!folder.empty() && (folder.back() == L'\\' || folder.back() == L'/')) return folder + name;
    return folder + L"\\" + name;
}

// A root as the Linux folder to open and the Windows form its locations are written in.
std::optional<std::pair<std::filesystem::path, std::wstring>> resolveRoot(const std::wstring& root,
                                                                          const VL::Platform::DriveMap& drives)
{
    if (root.empty()) return std::nullopt;
    std::optional<std::filesystem::path> linux;
    if (root[0] == L'/') linux = std::filesystem::path(VL::Platform::Text::toUtf8(root)).lexically_normal();
    else linux = drives.toLinux(root);
    if (!linux) return std::nullopt;
    const auto windows = drives.toWindows(*linux);
    // When no drive covers the folder, the locations begin with the root as it was written.
    return std::make_pair(*linux, windows ? *windows : root);
}

}  // namespace

// What stays the same for every folder below one root. It holds references to locals of
// scanPathRecursively and must not outlive that call; path, device and depth change per level and
// are passed as arguments.
struct InventoryScan::Walk {
    VL::Store::ScanStoreWriter& writer;
    const VL::Platform::MountBoundary& boundary;
    std::filesystem::path rootFolder;
    VL::Platform::PacedPause& pause;
};

InventoryScan::InventoryScan() = default;

// Call it before scan(), which reads the text at its start; an empty text selects the store apps
// and every fixed drive.
void InventoryScan::setScanPath(const std::wstring& scanPath)
{
    _scanPath = scanPath;
}

bool InventoryScan::scan()
{
    _running.store(true);
    bool result = false;
    _fileCount.store(0);
    _progress.reset();
    _pauseCount.store(0);
    _pauseNanos.store(0);
    if (!_scanPath.empty()) VL_LOG(LogLevel::INFO, LogCategory::GENERAL, L"Scanning paths: %s", _scanPath);
    VL_LOG(LogLevel::INFO, LogCategory::GENERAL, L"***** INVENTORY SCAN HAS BEEN STARTED *****");
    // An abort set before this line is dropped, which is why waitForStoppedScan sets it again on
    // each pass.
    _abort.store(false);
    try {
        VL::Store::ScanStoreWriter writer(VL::Store::ScanStore::defaultStore());
        // The deletes go through the writer that also takes the new rows, and the one commit call
        // comes after the walk. They must precede the first insert, or they would remove fresh
        // rows.
        cleanStore(writer);
        if (_scanPath.empty()) {
            result = scanAllPartitions(writer);
        } else {
            std::vector<std::wstring> roots;
            split(true, _scanPath, L";", roots);
            for (const auto& root : roots) {
                VL_LOG(LogLevel::INFO, LogCategory::GENERAL, L"- Inventory scan start path: %s", root);
                result = scanPathRecursively(root, writer);
            }
        }
        VL_LOG(LogLevel::INFO, LogCategory::GENERAL, L"***** INVENTORY SCAN HAS FINISHED *****");
        if (!result) {
            VL_LOG(LogLevel::DEBUG, LogCategory::GENERAL, L"- Inventory scan has been aborted.");
        } else {
            // From here the result is the outcome of the commit, so a walk that ran to its end but
            // could not be stored returns false.
            result = writer.commit();
            VL_LOG(LogLevel::INFO, LogCategory::GENERAL, L"- Commit all inventory data, result = %d.", result ? 1 : 0);
            _endTime.store(VL::Platform::Clock::current().nowSeconds());
            VL_LOG(LogLevel::INFO, LogCategory::GENERAL, L"- Inventory has been scanned '%d' applications. Time - %u",
                   _fileCount.load(), static_cast<std::uint32_t>(_endTime.load()));
        }
    } catch (const std::exception& e) {
        VL_LOG(LogLevel::ERROR, LogCategory::GENERAL, L"- Inventory scan exception occured: %S", e.what());
    }
    // Also reached after a caught exception, so the running flag does not stay set when a walk
    // fails.
    _running.store(false);
    return result;
}

void InventoryScan::cleanStore(VL::Store::ScanStoreWriter& writer)
{
    const int inventory = writer.deleteAll<Entities::InventoryEntity>();
    VL_LOG(LogLevel::DEBUG, LogCategory::GENERAL, L"Deleted from InventoryEntity: %d", inventory);
    const int locations = writer.deleteAll<Entities::LocationsEntity>();
    VL_LOG(LogLevel::DEBUG, LogCategory::GENERAL, L"Deleted from LocationsEntity: %d", locations);
    const int attributes = writer.deleteAll<Entities::FileAttributesEntity>();
    VL_LOG(LogLevel::DEBUG, LogCategory::GENERAL, L"Deleted from FileAttributesEntity: %d", attributes);
    const int signatures = writer.deleteAll<Entities::SignaturesEntity>();
    VL_LOG(LogLevel::DEBUG, LogCategory::GENERAL, L"Deleted from SignaturesEntity: %d", signatures);
}

bool InventoryScan::scanAllPartitions(VL::Store::ScanStoreWriter& writer)
{
    scanMetroApps(writer);
    for (const auto& drive : listLogicalDrives()) {
        if (drive.type != DriveInfo::Fixed) continue;
        VL_LOG(LogLevel::INFO, LogCategory::GENERAL, L"- Inventory scans partition: %s", drive.root);
        // False comes only from an abort, so the remaining drives are not started. A drive that
        // was skipped gives true and the loop goes on.
        if (!scanPathRecursively(drive.root, writer)) return false;
    }
    return true;
}

// Walks one root. True means walked to the end or passed over, false means aborted, and an
// exception means that the root is there but could not be opened, read or listed.
bool InventoryScan::scanPathRecursively(const std::wstring& root, VL::Store::ScanStoreWriter& writer)
{
    const auto drives = VL::Platform::DriveMap::load();
    const auto resolved = resolveRoot(root, drives);
    // No drive stands for this root, so there is nothing to walk, and the other roots still get
    // their turn.
    if (!resolved) return true;
    int error = 0;
    VL::Platform::Directory dir = VL::Platform::Directory::open(resolved->first, &error);
    if (!dir.valid()) {
        // A root that is missing or no folder counts as done; one that cannot be listed ends the run.
        if (error == ENOENT || error == ENOTDIR || error == ENAMETOOLONG || error == ELOOP) return true;
        throw std::system_error(error, std::generic_category(), "cannot open the root " + resolved->first.string());
    }
    if (_abort.load()) return false;
    // Asked of the open handle and not of the path, so the device number belongs to the very
    // folder that is walked. walkEntry compares the entries with it to notice a mount.
    const auto status = VL::Platform::statusOf(dir.fd(), &error);
    if (!status) throw std::system_error(error, std::generic_category(), "cannot read the root " + resolved->first.string());
    const auto boundary = VL::Platform::MountBoundary::load();
    VL::Platform::PacedPause pause(_entryPause);
    Walk walk{writer, boundary, resolved->first, pause};
    // The figures count also when the walk ends by an exception.
    struct Tally {
        InventoryScan& scan;
        const VL::Platform::PacedPause& pause;
        // Adds to the totals instead of setting them, so several roots sum up; scan() has set both
        // to zero.
        ~Tally()
        {
            scan._pauseCount += pause.count();
            scan._pauseNanos += pause.total().count();
        }
    } tally{*this, pause};
    _progress.rootBegins(resolved->first);
    if (!walkDirectory(walk, dir, resolved->first, resolved->second, status->device, 0)) return false;
    // Reached only after a complete walk: an abort or an exception leaves the root without its end
    // mark.
    _progress.rootEnds();
    return true;
}

// Handles one folder whose handle the caller keeps open, reading a single entry at a time. The
// recursion through walkEntry holds one such handle per level.
bool InventoryScan::walkDirectory(Walk& walk, VL::Platform::Directory& dir, const std::filesystem::path& linuxPath,
                                  const std::wstring& windowsPath, std::uint64_t device, int depth)
{
    _progress.folderVisited(linuxPath);
    for (;;) {
        // Asked before each entry at every depth, so a stop takes effect once the entry in hand is
        // done.
        if (_abort.load()) return false;
        std::string name;
        int error = 0;
        if (!dir.next(name, &error)) {
            // next() returns false both at the end and on a failure; only the error tells them
            // apart. Thrown from a subfolder, this is caught by the loop of its parent, which goes
            // on with the next entry. Thrown from the root folder, it reaches scan() and ends the
            // run.
            if (error != 0)
                throw std::system_error(error, std::generic_category(), "cannot list the folder " + linuxPath.string());
            return true;
        }
        try {
            if (!walkEntry(walk, dir, name, linuxPath, windowsPath, device, depth)) return false;
            // Paces the walk after each entry that was handled; one that threw goes on without the
            // pause.
            walk.pause.pause();
        } catch (const std::system_error& e) {
            // A folder or file we may not read is no news; anything else is worth a line.
            if (e.code().value() != EACCES && e.code().value() != EPERM)
                VL_LOG(LogLevel::WARN, LogCategory::GENERAL, L"- File system error. error message = %S. error = %d",
                       e.what(), e.code().value());
        }
    }
}

// Decides on one entry. True means go on, also when the entry was skipped; false comes only from
// an abort noticed in a subfolder. The tests run from cheap to costly, and the mount tests stand
// before anything is opened.
bool InventoryScan::walkEntry(Walk& walk, VL::Platform::Directory& dir, const std::string& name,
                              const std::filesystem::path& linuxPath, const std::wstring& windowsPath,
                              std::uint64_t device, int depth)
{
    int error = 0;
    const auto status = VL::Platform::statusAt(dir.fd(), name, &error);
    if (!status) {
        if (error == ENOENT) return true;  // gone since it was listed
        throw std::system_error(error, std::generic_category(), "cannot read " + (linuxPath / name).string());
    }
    // Set to false by the conversion when the name is not valid text. A backslash is legal in a
    // Linux name, but "a\b" in "C:\x" would read as file "b" in the folder "C:\x\a".
    bool valid = true;
    const std::wstring wideName = VL::Platform::Text::fromUtf8(name, &valid);
    // A name without a Windows form could never be matched by a location.
    if (!valid || wideName.find(L'\\') != std::wstring::npos) return true;
    const std::filesystem::path childLinux = linuxPath / name;
    const std::wstring childWindows = childPath(windowsPath, wideName);
    // The device number alone is not enough: a bind mount within one file system keeps it, so the
    // mount table is asked too. The comparison is with the containing folder, so inside an entered
    // mount its own number counts.
    const bool crossesMount = status->device != device || walk.boundary.isMountPoint(childLinux);
    if (crossesMount && !walk.boundary.mayEnterMount(childLinux)) return true;

    using Kind = VL::Platform::FileStatus::Kind;
    if (status->kind == Kind::Directory) {
        // When all drives are walked in turn, a drive root lying inside another would be met
        // twice. With C: at / and E: at /srv/x, the walk of C: leaves /srv/x to E:.
        if (walk.boundary.isOtherDriveRoot(childLinux, walk.rootFolder)) return true;
        VL::Platform::Directory child = dir.openChild(name, &error);
        if (!child.valid()) {
            if (error == ENOENT || error == ELOOP || error == ENOTDIR) return true;  // replaced meanwhile
            throw std::system_error(error, std::generic_category(), "cannot open the folder " + childLinux.string());
        }
        const auto opened = VL::Platform::statusOf(child.fd(), &error);
        if (!opened) throw std::system_error(error, std::generic_category(), "cannot read " + childLinux.string());
        // The name may have been given to another folder between the status call and the open. The
        // mount tests above were made for the first one, so a different device or inode must not
        // be entered on their strength.
        if (opened->device != status->device || opened->inode != status->inode) return true;  // replaced meanwhile
        if (isRecycleBin(child.fd(), childLinux)) return true;
        // The root has depth 0, so the deepest folder walked has depth 255; its subfolders would
        // be 256 and are left out with a warning. ELOOP only supplies the number for that log
        // line.
        if (depth + 1 >= MaxDepth) {
            VL_LOG(LogLevel::WARN, LogCategory::GENERAL, L"- File system error. error message = %S. error = %d",
                   "folder nesting too deep", ELOOP);
            return true;
        }
        // The child handle lives in this frame until the subtree is done. Its own device is passed
        // on, which makes it the measure for the entries below.
        return walkDirectory(walk, child, childLinux, childWindows, opened->device, depth + 1);
    }
    // Links, FIFOs, sockets and devices are never opened.
    if (status->kind != Kind::Regular) return true;
    // Counted before the file is opened or tested, so the progress covers every regular file
    // reached and not just the executables.
    _progress.fileVisited();
    const auto fd = VL::Platform::openRegularFileAt(dir.fd(), name, &error);
    if (!fd) return true;  // not readable, or no longer a regular file: nothing to record
    // Stands before the lock test so that a locked file that is no executable causes no warning.
    if (!VL::Platform::isExecutableImage(fd.get())) return true;
    if (isFileLocked(fd.get())) {
        VL_LOG(LogLevel::WARN, LogCategory::GENERAL,
               L"- The file (%s) is not readable to collect file information. This can happens when the file has "
               L"been locked by another process.",
               childWindows);
        return true;
    }
    // Hands over the descriptor that was tested, so the facts come from that same file even if its
    // name has been replaced since.
    recordFile(walk, fd.get(), childWindows);
    return true;
}

// Collects the facts of one executable and adds them through the writer; they count only once
// scan() commits.
void InventoryScan::recordFile(Walk& walk, int fd, const std::wstring& windowsPath)
{
    FileRecord record;
    collectFileInfo(fd, windowsPath, record);
    VL_LOG(LogLevel::DEBUG, LogCategory::GENERAL, L"- Inventory scans: %s", windowsPath);
    insertInventory(walk.writer, windowsPath, record, VL::Enums::FileType::Executable, L"");
    // The new count is kept in a local, so the test and the log line use the same number. It gives
    // a line at 100, 200 and so on.
    const std::int32_t count = ++_fileCount;
    if (count % 100 == 0) VL_LOG(LogLevel::INFO, LogCategory::GENERAL, L"- Inventory has scanned '%d' applications.", count);
}

}  // namespace VL::Scan
