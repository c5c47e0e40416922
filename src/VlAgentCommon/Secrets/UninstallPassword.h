#pragma once
// The uninstallation password, kept as a hash (PasswordHash.h) in the root-only secrets key,
// never in the readable agent key where other programs and users could copy it.
#include "Platform/Registry/Registry.h"

#include <string>
#include <string_view>

namespace VL::Secrets {

// Relative to HKEY_LOCAL_MACHINE, as the agent's settings readers take it.
inline constexpr const wchar_t* kSecretsSubkey = L"SOFTWARE\\Corvane\\Velmora Agent\\Secrets";
inline constexpr const wchar_t* kSecretsKey = L"HKEY_LOCAL_MACHINE\\SOFTWARE\\Corvane\\Velmora Agent\\Secrets";
inline constexpr const wchar_t* kUninstallPasswordName = L"UninstallPWD";

// Hashes the password (UTF-8 bytes) and writes it, creating or narrowing the key to root-only.
bool storeUninstallPassword(std::string_view password,
                            Platform::Registry::Result* result = nullptr);
// The stored text, read as every agent setting is (a 256-byte buffer); "" when missing or
// too long.
std::wstring readUninstallPassword();
// Whether `entered` is the stored password. A missing value or one in any other form than
// the hash matches nothing.
bool checkUninstallPassword(const std::wstring& entered);

}  // namespace VL::Secrets
