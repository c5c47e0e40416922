/*
 * Works out the install folder from two sources and reports which one was used. findInstallFolder
 * tries the registered value first and falls back to the location of the running image, keeping
 * the registry result and the raw value beside the path. logInstallFolderOrigin repeats that
 * lookup and picks its message from those fields. Nothing is kept between calls, so a changed
 * registry value shows at the next one.
 */
#include "VlAgentCommon/Registry/InstallFolder.h"

#include <unistd.h>

#include "Platform/Drives/DriveMap.h"
#include "Platform/Process/ProcessFacts.h"
#include "VlAgentCommon/Enums/Enums.h"
#include "VlAgentCommon/Logger/Logger.h"
#include "VlAgentCommon/Registry/RegistrySettings.h"

namespace VL {

namespace Reg = VL::Platform::Registry;
using VL::Enums::LogLevel;

namespace {

std::wstring withSlash(std::wstring folder)
{
    // An empty folder stays empty; a slash added to it would turn "no folder" into the root
    // directory.
    if (!folder.empty() && folder.back() != L'/') folder += L'/';
    return folder;
}

// The registered value as a folder of this system; empty when it names none.
std::wstring registeredFolder()
{
    // Trailing separators of both kinds go, so "/opt/agent\" ends as "/opt/agent/". A value of
    // just "/" is stripped to nothing and counts as no folder.
    std::wstring folder = getApplicationPathWithBackslash();   // trimmed
    while (!folder.empty() && (folder.back() == L'\\' || folder.back() == L'/')) folder.pop_back();
    // Only a value with a drive letter is mapped; one without a mapping becomes empty, which makes
    // the caller fall back. Other values are taken as they stand.
    if (folder.size() >= 2 && folder[1] == L':') {
        const auto linux = VL::Platform::DriveMap::load().toLinux(folder);
        folder = linux ? linux->wstring() : std::wstring();
    }
    return withSlash(folder);
}

std::wstring ownImageInstallFolder()
{
    const auto image = VL::Platform::ProcessFacts::imagePath(::getpid());
    if (!image || !image->has_parent_path()) return {};
    return withSlash(image->parent_path().parent_path().wstring());
}

const wchar_t* reasonText(Reg::Result result)
{
    switch (result) {
    case Reg::Result::Damaged:
        return L"its values are damaged";
    case Reg::Result::AccessDenied:
        return L"access is denied";
    default:
        return L"it cannot be read";
    }
}

}  // namespace

InstallFolder findInstallFolder()
{
    InstallFolder found;
    Reg::Result result = Reg::Result::Failed;
    // This read supplies the result code and shows that the value exists; the text comes from
    // getApplicationPath, which gives "" for data over 256 bytes. Such a value therefore ends in
    // the fallback with an empty registeredValue.
    const auto value = Reg::readValue(std::wstring(L"HKEY_LOCAL_MACHINE\\") + kAgentRegistryKey, L"Application Path", &result);
    found.registry = result;
    if (value) {
        found.registeredValue = getApplicationPath();
        found.path = registeredFolder();
        found.registered = !found.path.empty();
    }
    if (!found.registered) found.path = ownImageInstallFolder();
    return found;
}

std::wstring installFolderPath()
{
    return findInstallFolder().path;
}

void logInstallFolderOrigin()
{
    const InstallFolder found = findInstallFolder();
    if (found.registered) return;
    std::wstring key = std::wstring(L"HKEY_LOCAL_MACHINE\\") + kAgentRegistryKey;
    // The key constant ends with a backslash, which is dropped for the message.
    if (!key.empty() && key.back() == L'\\') key.pop_back();
    if (found.registry == Reg::Result::NotFound) {
        VL_LOG(LogLevel::WARN, LogCategory::GENERAL,
               L"The registry value \"Application Path\" is missing; the install folder is the program's own: '%s'.",
               found.path);
    } else if (found.registry == Reg::Result::Ok) {
        VL_LOG(LogLevel::WARN, LogCategory::GENERAL,
               L"The registry value \"Application Path\" ('%s') names no folder of this system; the install folder "
               L"is the program's own: '%s'.",
               found.registeredValue, found.path);
    } else {
        VL_LOG(LogLevel::ERROR, LogCategory::GENERAL,
               L"The agent's registry key %s cannot be read (%s); the install folder is the program's own: '%s'. "
               L"Restore or repair the key's values.json.",
               key, std::wstring(reasonText(found.registry)), found.path);
    }
}

}  // namespace VL
