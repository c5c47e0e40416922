#include "VlAgentCommon/Registry/InstallFolder.h"

#include "Platform/Drives/DriveMap.h"
#include "VlAgentCommon/Registry/RegistrySettings.h"

namespace VL {

std::wstring installFolderPath()
{
    std::wstring folder = getApplicationPathWithBackslash();   // trimmed
    while (!folder.empty() && (folder.back() == L'\\' || folder.back() == L'/')) folder.pop_back();
    if (folder.size() >= 2 && folder[1] == L':') {
        const auto linux = VL::Platform::DriveMap::load().toLinux(folder);
        folder = linux ? linux->wstring() : std::wstring();
    }
    if (!folder.empty() && folder.back() != L'/') folder += L'/';
    return folder;
}

}  // namespace VL
