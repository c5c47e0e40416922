#pragma once
// "-cr": sets or removes a DWORD flag of a key under HKEY_LOCAL_MACHINE.
#include <string>

namespace VL::Pakrun {

// Mode "yes" (any case): the key is made when missing and `name` set to DWORD 1. Any other
// mode: an existing value of at most 4 bytes is deleted. False when the key cannot be opened or
// made, the value is absent or larger, or a write or delete fails. The key path is resolved by
// the registry, which refuses any name that would leave its tree.
// `why`, when given, says what failed, naming the key or the value.
bool setRegistryFlag(const std::wstring& key, const std::wstring& name, const std::wstring& mode,
                     std::string* why = nullptr);

}  // namespace VL::Pakrun
