// "#CR#" values from outside (the server's settings). Nothing may crash or throw; a value that
// is not decrypted comes back unchanged, and only a "#CR#" value is ever decrypted.
#include "FuzzSecrets.h"

#include "Keelhold/Transfer/EncryptedValue.h"
#include "Platform/Text/Utf.h"

#include <cstddef>
#include <cstdint>
#include <string>

using VL::Transfer::DecryptStatus;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    setUpFuzzSecrets();
    static const VL::Transfer::PasswordBuilder password(kFuzzMachineUuid, kFuzzUserUuid);
    if (!password.valid()) __builtin_trap();

    const std::wstring value =
        VL::Platform::Text::fromUtf8(std::string_view(reinterpret_cast<const char*>(data), size));
    std::string iv, salt, cipher;
    std::int32_t iterations = 0;
    const bool split = VL::Transfer::splitEncryptedValue(value, iv, salt, iterations, cipher);
    if (split && (iterations < 1 || iterations > VL::Transfer::kMaxIterations || iv.size() != 32 ||
                  salt.size() % 2 != 0 || cipher.size() % 32 != 0 || cipher.empty()))
        __builtin_trap();
    // Long key derivations only slow the search down; their parsing is the same.
    if (split && iterations > 2000) return 0;

    DecryptStatus status = DecryptStatus::Decrypted;
    const std::wstring plain = VL::Transfer::decryptValue(password.result(), value, &status);
    if (status != DecryptStatus::Decrypted && plain != value) __builtin_trap();
    if (status == DecryptStatus::Decrypted && !split) __builtin_trap();
    if (status == DecryptStatus::NotEncrypted && split) __builtin_trap();
    return 0;
}
