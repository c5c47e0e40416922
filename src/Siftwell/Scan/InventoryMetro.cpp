/*
 * Lists the installed packages into a map by folder, then adds an inventory record for each one
 * whose manifest can be opened and is not locked. The manifest stands for the package: its file
 * facts are collected first and then overlaid with the package's own name and version. A package
 * that cannot be read is skipped with a log line, and scanMetroApps reports no result, so the
 * drive walk that follows does not depend on it.
 */
#include "Siftwell/Scan/InventoryMetro.h"

#include "Platform/Drives/DriveMap.h"
#include "Platform/File/Directory.h"
#include "Platform/StoreApps/StoreApps.h"
#include "Platform/Text/Utf.h"
#include "Siftwell/FileFacts/CollectFileInfo.h"
#include "Siftwell/FileFacts/FileLock.h"
#include "Siftwell/Scan/InventoryScan.h"
#include "VlAgentCommon/Logger/Logger.h"

#include <cerrno>

namespace VL::Scan {

namespace {

using VL::Enums::LogLevel;
constexpr std::int32_t NotInitialised = 120;

std::wstring wide(const std::string& text)
{
    return VL::Platform::Text::fromUtf8(text);
}

}  // namespace

std::int32_t CInventoryMetro::GetInstalledPackages(std::uint32_t& errCount)
{
    _packages.clear();
    // The map is already empty here, so a refused call leaves no packages from an earlier one;
    // errCount stays as it was.
    if (!_initialised) return NotInitialised;
    int skipped = 0;
    const auto roots = VL::Platform::StoreAppRoots::fromEnvironment();
    for (auto& found : VL::Platform::listInstalledPackages(roots, skipped)) {
        PackageInfo info{wide(found.name), wide(found.version), wide(found.architecture),
                         VL::Platform::DriveMap::windowsFormOrText(found.folder),
                         found.root, roots.profiles, found.manifest};
        // Logged before the move below takes the path away, so a folder found twice is logged
        // twice but kept once.
        VL_LOG(LogLevel::DEBUG, LogCategory::INVENTORY, L"Found the following Metro App: %s", info.path);
        // The first entry of a folder stays.
        _packages.emplace(info.path, std::move(info));
    }
    errCount = static_cast<std::uint32_t>(skipped);
    return 0;
}

void InventoryScan::scanMetroApps(VL::Store::ScanStoreWriter& writer)
{
    CInventoryMetro metro;
    std::uint32_t errors = 0;
    const std::int32_t result = metro.GetInstalledPackages(errors);
    VL_LOG(LogLevel::INFO, LogCategory::GENERAL,
           L" Metro Apps Scan - Result %u Number of found Apps: %d ErrCount in scanning: %u",
           static_cast<std::uint32_t>(result), static_cast<std::int32_t>(metro.packages().size()), errors);
    if (result != 0) return;
    for (const auto& [folder, package] : metro.packages()) {
        const std::wstring manifest = VL::Platform::DriveMap::windowsFormOrText(package.manifest);
        int error = 0;
        VL::Platform::StoreAppRoots roots;
        roots.profiles = package.profiles;
        const auto root = VL::Platform::openInstallationRoot(roots, package.root);
        // Preset for a root that cannot be opened: no manifest open is tried then, and the test
        // below must still take the "cannot find" branch.
        error = ENOENT;
        const auto fd = root.valid() ? VL::Platform::openRegularFileBeneath(
                                           root, package.manifest.lexically_relative(package.root), &error)
                                     : VL::Platform::UniqueFd();
        if (!fd && (error == ENOENT || error == ENOTDIR || error == ELOOP)) {
            VL_LOG(LogLevel::DEBUG, LogCategory::GENERAL,
                   L"Metro App Error: cannot find manifest. Partial path:%s -skipping...", folder);
            continue;
        }
        VL_LOG(LogLevel::DEBUG, LogCategory::GENERAL, L"Metro App found. Path: %s", manifest);
        // Other open errors, such as a refused permission, arrive here without a descriptor; the
        // order of the two tests keeps isFileLocked from being asked about one.
        if (!fd || isFileLocked(fd.get())) {
            VL_LOG(LogLevel::DEBUG, LogCategory::GENERAL,
                   L"- The file (%s) is not readable to collect file information. This can happens when the file "
                   L"has been locked by another process.",
                   manifest);
            continue;
        }
        FileRecord record;
        collectFileInfo(fd.get(), manifest, record);
        VL_LOG(LogLevel::DEBUG, LogCategory::GENERAL, L"- Inventory scans: %s (%s)", package.name, manifest);
        if (!package.name.empty()) record.fileName = package.name;
        // One package version fills both fields; an empty one leaves what was collected from the
        // file.
        if (!package.version.empty()) {
            record.productVersion = package.version;
            record.fileVersion = package.version;
        }
        insertInventory(writer, manifest, record, VL::Enums::FileType::WindowsAppPackage, manifest);
        // The count is shared with the executables: after 40 packages the first progress line of
        // recordFile comes at the 60th executable.
        ++_fileCount;
    }
}

}  // namespace VL::Scan
