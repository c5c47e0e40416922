#include "Keelhold/PathTranslator/PathTranslator.h"

#include <algorithm>
#include <mutex>
#include <optional>

#include "Keelhold/DriverAdapter/DriverEventEntry.h"
#include "Platform/DeviceChannel/RemoteFileSystem.h"
#include "Platform/Drives/DriveMapCache.h"
#include "Platform/Text/NoCase.h"
#include "VlAgentCommon/Enums/Enums.h"
#include "VlAgentCommon/Logger/Logger.h"

namespace VL::ProcessEvaluator {

namespace {

constexpr std::size_t PREFIX_LENGTH = 8;  // "\device\"

std::mutex sourceMutex;
PathTranslator::DosNameSource customSource;

using VL::Platform::Text::equalsNoCase;
using VL::Platform::Text::startsWithNoCase;

const VL::Platform::Drive* findDrive(const VL::Platform::DriveMap& map, const std::wstring& device) {
    for (const auto& drive : map.drives()) {
        if (equalsNoCase(drive.device, device)) return &drive;
    }
    return nullptr;
}

// The drive map, taken at its first use and then kept for the one request: drives can be
// configured while the service runs, but a request needs them taken only once.
class Drives {
public:
    const VL::Platform::DriveMap& map() {
        if (!_map) _map = VL::Platform::DriveMapCache::current();
        return *_map;
    }

private:
    std::shared_ptr<const VL::Platform::DriveMap> _map;
};

std::int32_t driveMapDosName(const VL::Platform::DriveMap& map, const std::wstring& device,
                             std::size_t capacity, std::wstring& dosName) {
    const VL::Platform::Drive* drive = findDrive(map, device);
    if (drive == nullptr) return PathTranslator::E_DEVICE_NOT_FOUND;
    std::wstring name = std::wstring(1, drive->letter) + L":";
    if (name.size() + 1 > capacity) return PathTranslator::E_INSUFFICIENT_BUFFER;
    dosName = std::move(name);
    return 0;
}

// Asked with the usual buffer first and, when that fails, once more with the longest one.
std::int32_t dosName(Drives& drives, const std::wstring& device, std::wstring& name) {
    PathTranslator::DosNameSource source;
    {
        std::lock_guard lock(sourceMutex);
        source = customSource;
    }
    std::int32_t result = 0;
    for (const std::size_t capacity :
         {PathTranslator::FIRST_BUFFER_CHARS, PathTranslator::LONG_BUFFER_CHARS}) {
        result = source ? source(device, capacity, name)
                        : driveMapDosName(drives.map(), device, capacity, name);
        if (result == 0) break;
    }
    return result;
}

// A network drive may be named after its share ("\Device\Mup\server\share"): the device
// part found in a path ("\Device\Mup") is then the start of the drive's name.
bool onRemoteDrive(const VL::Platform::DriveMap& map, const std::wstring& device) {
    for (const auto& drive : map.drives()) {
        if (drive.type != VL::Platform::DriveType::Remote) continue;
        if (equalsNoCase(drive.device, device) ||
            (drive.device.size() > device.size() && drive.device[device.size()] == L'\\' &&
             startsWithNoCase(drive.device, device))) {
            return true;
        }
    }
    return false;
}

std::int32_t toDosPath(Drives& drives, const std::wstring& ntPath, std::size_t deviceChars,
                       bool remote, std::wstring& dosPath) {
    dosPath.clear();
    const std::size_t chars = std::min(deviceChars, ntPath.size());
    const std::wstring rest = ntPath.substr(chars);
    if (remote) {
        // "\" + "\server\share\..." is the UNC form.
        dosPath = L"\\" + rest;
        return 0;
    }
    std::wstring prefix;
    const std::int32_t result = dosName(drives, ntPath.substr(0, chars), prefix);
    if (result != 0) return result;
    dosPath = prefix + rest;
    return 0;
}

}  // namespace

bool PathTranslator::hasDevicePrefix(const std::wstring& ntPath) {
    return startsWithNoCase(ntPath, L"\\device\\");
}

void PathTranslator::setDosNameSource(DosNameSource source) {
    std::lock_guard lock(sourceMutex);
    customSource = std::move(source);
}

std::int32_t PathTranslator::makeDosPath(const std::wstring& ntPath, std::uint16_t deviceNameLength,
                                         bool remote, std::wstring& dosPath) {
    Drives drives;
    return toDosPath(drives, ntPath, deviceNameLength / 2u, remote, dosPath);
}

bool PathTranslator::setPaths(const VL::ProcessProvider::ProcessEvent& event, ProcessInfo& record,
                              bool askFileSystem) {
    const std::wstring& ntPath = event.imagePath;
    // Every failure leaves the NT path in the record; the caller goes on with it.
    record.path = ntPath;
    if (!hasDevicePrefix(ntPath)) {
        VL_LOG(VL::Enums::LogLevel::WARN, LogCategory::MONITOR,
               L"For NT path \"%s\", we couldn't get \\device\\ header. Incorrect path will be given to the PolicyEvaluator!",
               ntPath);
        return false;
    }

    // A length the request brings is used only when well-formed: it comes from outside.
    std::size_t deviceChars =
        VL::DriverAdapter::DriverEventEntry::checkedDeviceNameLength(event.deviceNameLength, ntPath) / 2u;
    if (deviceChars == 0) {
        const std::size_t slash = ntPath.find(L'\\', PREFIX_LENGTH);
        // The length travels as 16-bit bytes: a longer device part cannot be one.
        if (slash == std::wstring::npos || slash > 0x7FFF) {
            VL_LOG(VL::Enums::LogLevel::WARN, LogCategory::MONITOR,
                   L"For NT path \"%s\", we couldn't get device part. Incorrect path will be given to the PolicyEvaluator!",
                   ntPath);
            return false;
        }
        deviceChars = slash;
    }

    Drives drives;
    bool remote = false;
    if (event.fromDriver) {
        remote = event.isRemote != 0;
    } else {
        const std::uint32_t status = askFileSystem ? VL::Platform::isRemoteFileSystem(event.fileHandle, remote) : 0;
        if (status != 0) {
            VL_LOG(VL::Enums::LogLevel::WARN, LogCategory::MONITOR,
                   L"For NT path \"%s\", we couldn't check if file is remote. Incorrect path will be given to the PolicyEvaluator! ErrorCode=%u",
                   ntPath, status);
            return false;
        }
        remote = remote || onRemoteDrive(drives.map(), ntPath.substr(0, deviceChars));
    }
    record.isRemote = remote;

    std::wstring dosPath;
    const std::int32_t result = toDosPath(drives, ntPath, deviceChars, remote, dosPath);
    if (result != 0) {
        VL_LOG(VL::Enums::LogLevel::WARN, LogCategory::MONITOR,
               L"For NT path \"%s\", we couldn't get normalized path. Incorrect path will be given to the PolicyEvaluator! ErrorCode=%u",
               ntPath, static_cast<std::uint32_t>(result));
        return false;
    }
    record.path = std::move(dosPath);
    return true;
}

}  // namespace VL::ProcessEvaluator
