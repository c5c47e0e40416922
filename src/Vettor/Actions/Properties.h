#pragma once
// Installer properties and agent settings as the custom actions read them.
#include "Platform/Installer/SessionAbi.h"

#include <optional>
#include <string>

namespace VL::Vettor {

using Platform::Installer::SessionHandle;

// Characters of the buffer a property is read into, terminator included.
inline constexpr std::size_t kPropertyBufferChars = 260;

// The property's value; nullopt when it is absent, empty, or does not fit the buffer
// (260 characters or more).
std::optional<std::wstring> readProperty(SessionHandle session, const wchar_t* name);
bool writeProperty(SessionHandle session, const wchar_t* name, const std::wstring& value);

// A string of the agent's key (HKEY_LOCAL_MACHINE\SOFTWARE\Corvane\Velmora Agent), read into a
// 256-byte buffer; "" on any failure.
std::wstring readAgentSetting(const wchar_t* name);

}  // namespace VL::Vettor
