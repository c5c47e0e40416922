/*
 * Splits the scan path into roots, finds the Linux folder for each and words the line that
 * announces the run. scanPlanLine takes its roots from scanRoots and lists the fixed drives only
 * when there are none. Both read the drive map afresh, and nothing is kept between calls.
 */
#include "Siftwell/Program/ScanRoots.h"

#include "Platform/Drives/DriveMap.h"
#include "Platform/Text/Utf.h"
#include "Siftwell/Scan/LogicalDrives.h"
#include "VlAgentCommon/Strings/StringHelpers.h"

namespace VL::Scan {

namespace {

namespace fs = std::filesystem;
using VL::Platform::Text::toUtf8;

// "E:\x at /srv/x"; a Linux root alone as it is.
std::string shown(const std::wstring& given, const std::optional<fs::path>& folder)
{
    if (!folder || (!given.empty() && given[0] == L'/')) return toUtf8(given);
    return toUtf8(given) + " at " + folder->string();
}

}  // namespace

std::vector<ScanRoot> scanRoots(const std::wstring& scanPath)
{
    std::vector<std::wstring> pieces;
    split(false, scanPath, L";", pieces);
    const auto drives = VL::Platform::DriveMap::load();
    std::vector<ScanRoot> roots;
    for (const auto& piece : pieces) {
        if (piece.empty()) continue;
        ScanRoot root{piece, std::nullopt, false};
        // A leading '/' marks a Linux path, which is tidied as text only ("/srv/../tmp" becomes
        // "/tmp"); other text goes through the drive map and may find no folder.
        if (piece[0] == L'/') root.folder = fs::path(toUtf8(piece)).lexically_normal();
        else root.folder = drives.toLinux(piece);
        std::error_code error;
        // With the error code, a folder whose status cannot be read counts as not there instead of
        // throwing.
        root.exists = root.folder && fs::is_directory(*root.folder, error);
        roots.push_back(root);
    }
    return roots;
}

std::string scanPlanLine(const std::string& program, const std::wstring& scanPath)
{
    const auto roots = scanRoots(scanPath);
    std::string line = program + " scans ";
    if (!roots.empty()) {
        for (std::size_t i = 0; i < roots.size(); ++i) line += (i ? ", " : "") + shown(roots[i].given, roots[i].folder);
        return line;
    }
    const auto drives = VL::Platform::DriveMap::load();
    line += "every fixed drive (";
    bool first = true;
    for (const auto& drive : listLogicalDrives()) {
        if (drive.type != DriveInfo::Fixed) continue;
        line += (first ? "" : ", ") + shown(drive.root, drives.toLinux(drive.root));
        first = false;
    }
    return line + ") and the installed Store apps";
}

}  // namespace VL::Scan
