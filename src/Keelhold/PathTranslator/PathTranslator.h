#pragma once
// NT image paths ("\Device\HarddiskVolume1\dir\file") to DOS paths ("C:\dir\file", or
// "\\server\share\file" for a remote image), for the process record of one evaluation.
//
// The device part is named by the drive map (each drive's NT device name and letter); the
// remote test for requests of the process monitor is fstatfs on the image handle (NFS, SMB,
// CIFS, SMB2) or the drive map's remote type. Driver requests bring their own remote flag
// and device-part length; a device-part length that is odd, past the path or not followed by
// "\" is treated as not given, and the device part is then searched for.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "Keelhold/ProcessEvaluator/ProcessInfo.h"
#include "Keelhold/ProcessProvider/ProcessEvent.h"

namespace VL::ProcessEvaluator {

class PathTranslator {
public:
    // The DOS name of a volume device into at most `capacity` characters (terminator
    // included): 0 and the name, or an HRESULT (0x8007007A when it does not fit).
    using DosNameSource =
        std::function<std::int32_t(const std::wstring& device, std::size_t capacity, std::wstring& dosName)>;

    static constexpr std::size_t FIRST_BUFFER_CHARS = 2048;
    static constexpr std::size_t LONG_BUFFER_CHARS = 32768;
    static constexpr std::int32_t E_INSUFFICIENT_BUFFER = static_cast<std::int32_t>(0x8007007A);
    static constexpr std::int32_t E_DEVICE_NOT_FOUND = static_cast<std::int32_t>(0x80070002);

    // Fills the record's DOS path and remote flag. False on any failure, with the NT path as
    // the record's DOS path (the caller goes on with it). Without `askFileSystem` the file's
    // own file system is not asked whether it is remote (a user's FUSE daemon, a read that may
    // be blocked): the drive map alone tells.
    static bool setPaths(const VL::ProcessProvider::ProcessEvent& event, ProcessInfo& record,
                         bool askFileSystem = true);

    // 0 with the DOS path, or the HRESULT of the device-name lookup with `dosPath` empty.
    static std::int32_t makeDosPath(const std::wstring& ntPath, std::uint16_t deviceNameLength,
                                    bool remote, std::wstring& dosPath);

    // The path begins with "\device\", in any case.
    static bool hasDevicePrefix(const std::wstring& ntPath);

    // Replaces where device names come from (tests); an empty source restores the drive map.
    static void setDosNameSource(DosNameSource source);
};

}  // namespace VL::ProcessEvaluator
