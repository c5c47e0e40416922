#pragma once
// Drive Z: configured in the (private) registry as a network share: its folder `share` is
// made, its device is "\Device\Mup\srv\share".
#include <filesystem>
#include <string>

#include "Platform/Registry/Registry.h"

namespace VL::Test {

inline bool addNetworkDrive(const std::filesystem::path& share) {
    namespace Reg = VL::Platform::Registry;
    const std::wstring key = L"HKEY_LOCAL_MACHINE\\SYSTEM\\MountedDevices\\Z";
    std::filesystem::create_directory(share);
    return Reg::writeValue(key, L"Folder", Reg::Value::string(share.wstring())) &&
           Reg::writeValue(key, L"Type", Reg::Value::string(L"remote")) &&
           Reg::writeValue(key, L"Device", Reg::Value::string(L"\\Device\\Mup\\srv\\share"));
}

}  // namespace VL::Test
