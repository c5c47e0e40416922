/*
 * Turns a Linux path into its device path in two steps, through the Windows drive path, and works
 * out how much of the result is the device name. Where either step fails, the Linux path is
 * returned with translated false and a length of 0.
 */
#include "NtImagePath.h"

#include "DriverLog.h"
#include "Platform/DeviceChannel/RemoteFileSystem.h"
#include "Platform/Text/NoCase.h"
#include "Platform/Text/Utf.h"

namespace VlDriver {

using VL::Platform::Text::startsWithNoCase;

NtImagePath toNtImagePath(const VL::Platform::DriveMap& drives, const std::string& linuxPath, int fd) {
    NtImagePath result;
    bool remoteFs = false;
    if (fd >= 0) VL::Platform::isRemoteFileSystem(fd, remoteFs);

    const auto windows = linuxPath.find('\\') == std::string::npos
                             ? drives.toWindows(std::filesystem::path(linuxPath))
                             : std::nullopt;
    const auto device = windows ? drives.toDevicePath(*windows) : std::nullopt;
    if (!device) {
        DriverLog::warn("no NT form for \"" + linuxPath + "\", kept raw");
        result.path = VL::Platform::Text::fromUtf8(linuxPath);
        result.isRemote = remoteFs;
        return result;
    }
    const auto drive = drives.drive((*windows)[0]);
    result.path = *device;
    result.translated = true;
    result.isRemote = remoteFs || (drive && drive->type == VL::Platform::DriveType::Remote);
    std::wstring deviceName = drive ? drive->device : VL::Platform::DriveMap::kSystemDevice;
    // A network drive named "\Device\Mup\server\share": the device part is "\Device\Mup", so
    // the rest reads as a UNC path.
    if (result.isRemote && startsWithNoCase(deviceName, L"\\Device\\Mup\\")) {
        // Only the reported length gets shorter; result.path keeps the server and share.
        deviceName = L"\\Device\\Mup";
    }
    // Counted as two-byte UTF-16 units, not as wchar_t, which has four bytes on Linux:
    // "\Device\Mup" is 11 characters, so 22.
    result.deviceNameLength = static_cast<std::uint16_t>(deviceName.size() * 2);
    return result;
}

}  // namespace VlDriver
