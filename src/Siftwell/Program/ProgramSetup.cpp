#include "Siftwell/Program/ProgramSetup.h"

#include <filesystem>
#include <system_error>

#include "Platform/Drives/DriveMap.h"
#include "Platform/Process/ParentProcess.h"
#include "VlAgentCommon/Registry/RegistrySettings.h"

namespace VL::Scan {

std::wstring installFolder()
{
    std::wstring folder = getApplicationPathWithBackslash();
    if (!folder.empty()) folder.pop_back();   // the Windows separator the reader appends
    if (folder.size() >= 2 && folder[1] == L':') {
        const auto linux = VL::Platform::DriveMap::load().toLinux(folder);
        folder = linux ? linux->wstring() : std::wstring();
    }
    if (!folder.empty() && folder.back() != L'/') folder += L'/';
    return folder;
}

std::wstring logFolder() { return installFolder() + L"vl_logs/"; }

std::wstring databasePath()
{
    const std::wstring folder = installFolder() + L"vl_data/";
    std::error_code ignored;
    std::filesystem::create_directory(std::filesystem::path(folder), ignored);
    return folder + L"Siftwell.db";
}

}  // namespace VL::Scan

bool isDebugScan() { return isDebugSwitchOn(L"DebugScan"); }

std::shared_ptr<VL::Platform::ProcessHandle> getParentProcessHandle()
{
    static const std::shared_ptr<VL::Platform::ProcessHandle> parent = VL::Platform::openParentProcess();
    if (!parent || !parent->isAlive()) return nullptr;
    return parent;
}
