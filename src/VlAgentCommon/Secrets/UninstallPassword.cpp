/*
 * Stores the uninstallation password as a hash in the registry and checks an entered one against
 * it. Storing hashes first, then creates the key, then writes the value, so a failed hash leaves
 * the registry untouched.
 */
#include "VlAgentCommon/Secrets/UninstallPassword.h"

#include "Platform/Text/Utf.h"
#include "VlAgentCommon/Registry/RegistrySettings.h"
#include "VlAgentCommon/Secrets/PasswordHash.h"

namespace VL::Secrets {

namespace Reg = Platform::Registry;

bool storeUninstallPassword(std::string_view password, Reg::Result* result) {
    auto stored = hashPassword(password);
    if (!stored) {
        // Hashing has no registry result of its own, so the caller gets the general failure.
        if (result) *result = Reg::Result::Failed;
        return false;
    }
    if (!Reg::createKey(kSecretsKey, Reg::KeyAccess::RootOnly, result)) return false;
    return Reg::writeValue(kSecretsKey, kUninstallPasswordName,
                           Reg::Value::string(Platform::Text::fromUtf8(*stored)), result);
}

std::wstring readUninstallPassword() { return queryRegistryString(kSecretsSubkey, kUninstallPasswordName); }

bool checkUninstallPassword(const std::wstring& entered) {
    const std::wstring stored = readUninstallPassword();
    if (stored.empty()) return false;
    std::string bytes = Platform::Text::toUtf8(entered);
    const bool same = verifyPassword(Platform::Text::toUtf8(stored), bytes);
    // This wipes only the UTF-8 copy made here; the entered text remains the caller's to clear.
    wipe(bytes);
    return same;
}

}  // namespace VL::Secrets
