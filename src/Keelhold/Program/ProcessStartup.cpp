#include "Keelhold/Program/ProcessStartup.h"

#include <fcntl.h>

#include <filesystem>
#include <vector>

#include "Platform/File/OpenFile.h"
#include "Platform/Protection/Protection.h"
#include "VlAgentCommon/Logger/Logger.h"
#include "VlAgentCommon/Registry/InstallFolder.h"
#include "VlAgentCommon/Registry/RegistrySettings.h"

namespace VL::Program {

int DebugService = 0;
bool XpProcessProtect = false;

namespace {

// Closed only by the process's exit.
std::vector<VL::Platform::UniqueFd>& heldHandles()
{
    static std::vector<VL::Platform::UniqueFd> handles;
    return handles;
}

}  // namespace

std::uint32_t restrictProcessAccess()
{
    return VL::Platform::Protection::denyAccessToOwnUser();
}

void readDiagnosticSwitches()
{
    if (isDebugService()) {
        DebugService = 1;
        setDebugSwitch(true);
    }
    if (isXpProcessProtect()) XpProcessProtect = true;
}

std::wstring getInstallFolder()
{
    return VL::installFolderPath();
}

void createAndHoldFolders()
{
    // Linux has no share modes: an open handle does not stop another process from replacing
    // or removing these files. They are held anyway, so the folders and the programs we were
    // started from stay the ones this process has open, whatever happens to their names.
    const std::filesystem::path install(getInstallFolder());
    if (install.empty()) return;
    for (const char* name : {"vl_bin", "vl_data", "vl_logs", "vl_ui"}) {
        std::error_code ignored;
        std::filesystem::create_directory(install / name, ignored);
        auto fd = VL::Platform::openFile(install / name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd) heldHandles().push_back(std::move(fd));
    }
    for (const char* program : {"Keelhold.exe", "Siftwell.exe", "Trayden.exe", "Chimebox.exe"}) {
        auto fd = VL::Platform::openFile(install / "vl_bin" / program, O_RDONLY | O_CLOEXEC);
        if (fd) heldHandles().push_back(std::move(fd));
    }
}

}  // namespace VL::Program
