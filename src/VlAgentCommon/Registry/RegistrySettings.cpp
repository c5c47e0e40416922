/*
 * Reads the agent's settings from two registry keys and turns them into strings, numbers and
 * switches. Most getters pass through queryRegistryString, which limits the size and ignores the
 * type; numbers go through queryDword, and getSSLCABundle reads directly to avoid the size limit.
 * A failed read becomes an empty string or a default, so callers of the plain getters cannot tell
 * a missing value from an empty one. takeGenerateMachineUUID is the one function here that changes
 * the registry.
 */
#include "VlAgentCommon/Registry/RegistrySettings.h"

#include "Platform/Registry/Registry.h"
#include "Platform/Text/Utf.h"
#include "VlAgentCommon/Strings/StringHelpers.h"

#include <optional>
#include <stdexcept>

namespace Reg = VL::Platform::Registry;

namespace {
constexpr std::size_t kStringBufferBytes = 256;
constexpr std::size_t kDwordBytes = 4;
constexpr const wchar_t* kMachineRoot = L"HKEY_LOCAL_MACHINE\\";
constexpr const wchar_t* kGenerateMachineUUID = L"GenerateMachineUUID";

std::wstring machineKey(const std::wstring& subkey) { return kMachineRoot + subkey; }

// A value read into a 4-byte number without looking at its type; missing high bytes are 0.
std::optional<std::uint32_t> queryDword(const std::wstring& valueName) {
    auto value = Reg::readValue(machineKey(kAgentRegistryKey), valueName);
    // Longer data is refused rather than cut, so the first four bytes of a longer string are not
    // taken for a number.
    if (!value || value->data.size() > kDwordBytes) return std::nullopt;
    std::uint32_t number = 0;
    // The lowest byte comes first: the bytes 10 27 (hex) give 0x2710, which is 10000. A value with
    // no data gives 0, not a failure.
    for (std::size_t i = 0; i < value->data.size(); ++i) number |= std::uint32_t{value->data[i]} << (8 * i);
    return number;
}

std::wstring agentValue(const wchar_t* valueName) { return queryRegistryString(kAgentRegistryKey, valueName); }
std::wstring diagnosticValue(const std::wstring& valueName) {
    return queryRegistryString(kDiagnosticRegistryKey, valueName);
}
}  // namespace

bool queryRegistryString(const std::wstring& subkey, const std::wstring& valueName, std::wstring& value) {
    auto read = Reg::readValue(machineKey(subkey), valueName);
    // Exactly 256 bytes still pass: 128 UTF-16 units, or 127 and a terminating zero.
    if (!read || read->data.size() > kStringBufferBytes) return false;
    value = VL::Platform::Text::fromUtf16le(read->data.data(), read->data.size());
    return true;
}

std::wstring queryRegistryString(const std::wstring& subkey, const std::wstring& valueName) {
    std::wstring value;
    queryRegistryString(subkey, valueName, value);
    return value;
}

std::wstring getApplicationPath() { return agentValue(L"Application Path"); }

std::wstring getApplicationPathWithBackslash() {
    std::wstring path = getApplicationPath();
    // An empty path must stay empty, since a lone backslash would look like a path to callers that
    // test for empty.
    if (!path.empty()) appendBackslash(path);
    return path;
}

std::wstring getBuild() { return agentValue(L"Build"); }
std::wstring getVersion() { return agentValue(L"Version"); }
std::wstring getServerHost() { return agentValue(L"ServerHost"); }
std::wstring getProxyHost() { return agentValue(L"ProxyHost"); }
std::wstring getProxyMode() { return agentValue(L"ProxyMode"); }
std::wstring getAddonName() { return agentValue(L"AddonName"); }
std::wstring getAddonGroup() { return agentValue(L"AddonGroup"); }

// The default also covers data longer than four bytes; a stored 0 is returned as 0.
std::uint32_t getSSLVerifyCertificate() { return queryDword(L"SSLVerifyCertificate").value_or(3); }

// A path may be longer than the 256-byte buffer of the older values.
std::wstring getSSLCABundle() {
    auto value = Reg::readValue(machineKey(kAgentRegistryKey), L"SSLCABundle");
    return value ? value->asString().value_or(L"") : std::wstring();
}

bool takeGenerateMachineUUID() {
    auto number = queryDword(kGenerateMachineUUID);
    if (!number) return false;
    // Consumed by the first reader allowed to delete it; without write access it stays.
    if (!Reg::deleteValue(machineKey(kAgentRegistryKey), kGenerateMachineUUID)) return false;
    // By now the value is gone whatever it held: a 0 or a 2 is deleted as well and gives false.
    return *number == 1;
}

VL::Enums::LogLevel getLogLevel() {
    std::wstring text = diagnosticValue(L"LogLevel");
    if (text.empty()) return VL::Enums::LogLevel::Undefined;
    try {
        // A text that names no level throws here, and the catch turns that into the same answer as
        // a missing value.
        return VL::Enums::fromWString<VL::Enums::LogLevel>(text);
    } catch (const std::out_of_range&) {
        return VL::Enums::LogLevel::Undefined;
    }
}

std::wstring getLogLevelNameOrDebug() {
    const VL::Enums::LogLevel level = getLogLevel();
    return level == VL::Enums::LogLevel::Undefined ? L"DEBUG" : VL::Enums::toWString(level);
}

std::wstring getScanPath() { return diagnosticValue(L"ScanPath"); }

// The texts must match exactly: "073" or "73 " leaves the switch off, and so does a missing value,
// which reads as "".
bool isDebugSwitchOn(const std::wstring& valueName) { return diagnosticValue(valueName) == kDebugSwitchText; }

bool isDebugService() { return isDebugSwitchOn(L"DebugService"); }

bool isXpProcessProtect() { return diagnosticValue(L"XpProcessProtect") == L"1"; }
