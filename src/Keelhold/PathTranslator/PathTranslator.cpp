#include "Keelhold/PathTranslator/PathTranslator.h"

#include <cwctype>
#include <mutex>

#include "Platform/DeviceChannel/RemoteFileSystem.h"
#include "Platform/Drives/DriveMap.h"
#include "VlAgentCommon/Enums/Enums.h"
#include "VlAgentCommon/Logger/Logger.h"

namespace VL::ProcessEvaluator {

namespace {

constexpr std::size_t PREFIX_LENGTH = 8;  // "\device\"

std::mutex sourceMutex;
PathTranslator::DosNameSource customSource;

bool sameNoCase(const std::wstring& a, const std::wstring& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (std::towupper(static_cast<wint_t>(a[i])) != std::towupper(static_cast<wint_t>(b[i]))) {
            return false;
        }
    }
    return true;
}

const VL::Platform::Drive* findDrive(const VL::Platform::DriveMap& map, const std::wstring& device) {
    for (const auto& drive : map.drives()) {
        if (sameNoCase(drive.device, device)) return &drive;
    }
    return nullptr;
}

std::int32_t driveMapDosName(const std::wstring& device, std::size_t capacity, std::wstring& dosName) {
    // Read afresh: drives can be configured while the service runs.
    const VL::Platform::DriveMap map = VL::Platform::DriveMap::load();
    const VL::Platform::Drive* drive = findDrive(map, device);
    if (drive == nullptr) return PathTranslator::E_DEVICE_NOT_FOUND;
    std::wstring name = std::wstring(1, drive->letter) + L":";
    if (name.size() + 1 > capacity) return PathTranslator::E_INSUFFICIENT_BUFFER;
    dosName = std::move(name);
    return 0;
}

std::int32_t dosName(const std::wstring& device, std::size_t capacity, std::wstring& name) {
    PathTranslator::DosNameSource source;
    {
        std::lock_guard lock(sourceMutex);
        source = customSource;
    }
    return source ? source(device, capacity, name) : driveMapDosName(device, capacity, name);
}

// A network drive may be named after its share ("\Device\Mup\server\share"): the device
// part found in a path ("\Device\Mup") is then the start of the drive's name.
bool onRemoteDrive(const std::wstring& device) {
    const VL::Platform::DriveMap map = VL::Platform::DriveMap::load();
    for (const auto& drive : map.drives()) {
        if (drive.type != VL::Platform::DriveType::Remote) continue;
        if (sameNoCase(drive.device, device) ||
            (drive.device.size() > device.size() && drive.device[device.size()] == L'\\' &&
             sameNoCase(drive.device.substr(0, device.size()), device))) {
            return true;
        }
    }
    return false;
}

// A given length is used only when it is even, within the path and followed by "\" or the
// end of the path: it comes from outside the service.
std::size_t usableDeviceChars(std::uint16_t lengthBytes, const std::wstring& path) {
    if (lengthBytes == 0 || lengthBytes % 2 != 0) return 0;
    const std::size_t chars = lengthBytes / 2;
    if (chars > path.size() || (chars < path.size() && path[chars] != L'\\')) return 0;
    return chars;
}

void keepNtPath(const std::wstring& ntPath, ProcessInfo& record) { record.path = ntPath; }

}  // namespace

bool PathTranslator::hasDevicePrefix(const std::wstring& ntPath) {
    if (ntPath.size() < PREFIX_LENGTH) return false;
    return sameNoCase(ntPath.substr(0, PREFIX_LENGTH), L"\\device\\");
}

void PathTranslator::setDosNameSource(DosNameSource source) {
    std::lock_guard lock(sourceMutex);
    customSource = std::move(source);
}

std::int32_t PathTranslator::makeDosPath(const std::wstring& ntPath, std::uint16_t deviceNameLength,
                                         bool remote, std::wstring& dosPath) {
    dosPath.clear();
    const std::size_t chars = std::min<std::size_t>(deviceNameLength / 2, ntPath.size());
    const std::wstring device = ntPath.substr(0, chars);
    const std::wstring rest = ntPath.substr(chars);
    if (remote) {
        // "\" + "\server\share\..." is the UNC form.
        dosPath = L"\\" + rest;
        return 0;
    }
    std::wstring prefix;
    std::int32_t result = dosName(device, FIRST_BUFFER_CHARS, prefix);
    if (result != 0) result = dosName(device, LONG_BUFFER_CHARS, prefix);
    if (result != 0) return result;
    dosPath = prefix + rest;
    return 0;
}

bool PathTranslator::setPaths(const VL::ProcessProvider::ProcessEvent& event, ProcessInfo& record) {
    const std::wstring& ntPath = event.imagePath;
    if (!hasDevicePrefix(ntPath)) {
        VL_LOG(VL::Enums::LogLevel::WARN, LogCategory::MONITOR,
               L"For NT path \"%s\", we couldn't get \\device\\ header. Incorrect path will be given to the PolicyEvaluator!",
               ntPath);
        keepNtPath(ntPath, record);
        return false;
    }

    std::size_t deviceChars = usableDeviceChars(event.deviceNameLength, ntPath);
    if (deviceChars == 0) {
        const std::size_t slash = ntPath.find(L'\\', PREFIX_LENGTH);
        // The length travels as 16-bit bytes: a longer device part cannot be one.
        if (slash == std::wstring::npos || slash > 0x7FFF) {
            VL_LOG(VL::Enums::LogLevel::WARN, LogCategory::MONITOR,
                   L"For NT path \"%s\", we couldn't get device part. Incorrect path will be given to the PolicyEvaluator!",
                   ntPath);
            keepNtPath(ntPath, record);
            return false;
        }
        deviceChars = slash;
    }
    const std::wstring device = ntPath.substr(0, deviceChars);

    bool remote = false;
    if (event.fromDriver) {
        remote = event.isRemote != 0;
    } else {
        const std::uint32_t status = VL::Platform::isRemoteFileSystem(event.fileHandle, remote);
        if (status != 0) {
            VL_LOG(VL::Enums::LogLevel::WARN, LogCategory::MONITOR,
                   L"For NT path \"%s\", we couldn't check if file is remote. Incorrect path will be given to the PolicyEvaluator! ErrorCode=%u",
                   ntPath, status);
            keepNtPath(ntPath, record);
            return false;
        }
        remote = remote || onRemoteDrive(device);
    }
    record.isRemote = remote;

    std::wstring dosPath;
    const std::int32_t result =
        makeDosPath(ntPath, static_cast<std::uint16_t>(deviceChars * 2), remote, dosPath);
    if (result != 0) {
        VL_LOG(VL::Enums::LogLevel::WARN, LogCategory::MONITOR,
               L"For NT path \"%s\", we couldn't get normalized path. Incorrect path will be given to the PolicyEvaluator! ErrorCode=%u",
               ntPath, static_cast<std::uint32_t>(result));
        keepNtPath(ntPath, record);
        return false;
    }
    record.path = dosPath;
    return true;
}

}  // namespace VL::ProcessEvaluator
