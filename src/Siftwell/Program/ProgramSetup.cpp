/*
 * Builds the log and database paths from the install folder and keeps one handle on the parent
 * process, whose life is checked anew at each call.
 */
#include "Siftwell/Program/ProgramSetup.h"

#include <filesystem>
#include <system_error>

#include "Platform/Process/ParentProcess.h"
#include "VlAgentCommon/Registry/InstallFolder.h"
#include "VlAgentCommon/Registry/RegistrySettings.h"

namespace VL::Scan {

std::wstring logFolder() { return VL::installFolderPath() + L"vl_logs/"; }

std::wstring databasePath()
{
    const std::wstring folder = VL::installFolderPath() + L"vl_data/";
    std::error_code ignored;
    // The error code keeps this from throwing: the path is returned even when the folder could not
    // be made.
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
