/*
 * Turns a Linux, device or drive path into a Linux path and opens it for reading. The first
 * character selects the route, and only the last two consult the drive map.
 */
#include "Keelhold/FileSignature/FilePaths.h"

#include "Platform/Drives/DriveMapCache.h"
#include "Platform/File/UntrustedOpen.h"
#include "Platform/Text/Utf.h"

std::optional<std::filesystem::path> resolveFilePath(const std::wstring& path)
{
    if (path.empty()) return std::nullopt;
    if (path[0] == L'/') return std::filesystem::path(VL::Platform::Text::toUtf8(path));
    const auto drives = VL::Platform::DriveMapCache::current();
    // Device paths are first converted to DOS form, which toLinux then maps.
    if (path[0] == L'\\') {
        const auto dos = drives->fromDevicePath(path);
        if (!dos) return std::nullopt;
        return drives->toLinux(*dos);
    }
    return drives->toLinux(path);
}

VL::Platform::UniqueFd openFileForReading(const std::wstring& path)
{
    const auto resolved = resolveFilePath(path);
    if (!resolved) return {};
    auto opened = VL::Platform::openUntrusted(*resolved);
    // A file that fails this test gives the same empty descriptor as an unresolved path.
    if (!opened.regular()) return {};
    return std::move(opened.fd);
}
