/*
 * Wraps the installer's property calls and the agent's registry lookup, so callers get a string or
 * a plain failure instead of status codes.
 */
#include "Vettor/Actions/Properties.h"

#include "Platform/Installer/InstallerSession.h"
#include "VlAgentCommon/Registry/RegistrySettings.h"

namespace VL::Vettor {

namespace Installer = Platform::Installer;

std::optional<std::wstring> readProperty(SessionHandle session, const wchar_t* name) {
    wchar_t buffer[kPropertyBufferChars] = {};
    // Goes in as the buffer's capacity and comes back as the number of characters read, from which
    // the result is built.
    std::uint32_t size = kPropertyBufferChars;
    if (Installer::getProperty(session, name, buffer, &size) != Installer::kSuccess) return std::nullopt;
    if (size == 0) return std::nullopt;
    return std::wstring(buffer, size);
}

bool writeProperty(SessionHandle session, const wchar_t* name, const std::wstring& value) {
    return Installer::setProperty(session, name, value.c_str()) == Installer::kSuccess;
}

std::wstring readAgentSetting(const wchar_t* name) { return queryRegistryString(kAgentRegistryKey, name); }

}  // namespace VL::Vettor
