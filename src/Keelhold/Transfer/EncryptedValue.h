#pragma once
// Secret server values ("#CR#" values, such as the proxy password of a settings message):
// "#CR#<IV hex>#<salt hex>#<iterations>#<ciphertext hex>", AES-128-CBC with PKCS #7 padding
// under a PBKDF2-HMAC-SHA1 key of the user's password. A value without the prefix is plain
// and passes through unchanged.
//
// The password is the user's machine UUID, the machine's value passphrase and the user UUID,
// joined. The passphrase lives in a root-only registry key (written by the install step), never
// in the program: without it no password can be built and no "#CR#" value is decryptable.
// Nothing here logs or throws; key and plain-text buffers are wiped after use.
#include <cstdint>
#include <string>

namespace VL::Transfer {

inline constexpr const wchar_t* kSecretsRegistryKey = L"HKEY_LOCAL_MACHINE\\SOFTWARE\\Corvane\\Velmora Agent\\Secrets";
inline constexpr const wchar_t* kValuePassphraseName = L"ValuePassphrase";

// The password of one user, built when constructed. Either UUID empty: the passphrase alone.
// No readable passphrase (missing key or value, not a non-empty REG_SZ): the result is empty.
class PasswordBuilder {
public:
    PasswordBuilder(const std::wstring& machineUuid, const std::wstring& userUuid);
    ~PasswordBuilder();
    PasswordBuilder(const PasswordBuilder&) = delete;
    PasswordBuilder& operator=(const PasswordBuilder&) = delete;

    const std::wstring& result() const { return _result; }
    bool valid() const { return !_result.empty(); }

private:
    std::wstring _result;
};

enum class DecryptStatus {
    NotEncrypted,    // no "#CR#" prefix: the value is plain
    Decrypted,       // the plain text was returned
    NotDecryptable,  // malformed parts, no password or a failed decryption: the value returned
};

// Parts of an encrypted value. True only when part 1 is "CR" (any case) and the parts are well
// formed: IV 32 hex digits, salt an even, non-empty count of hex digits, iterations decimal in
// [1, kMaxIterations], ciphertext hex of a non-zero multiple of 16 bytes. Parts after the
// sixth are ignored. The outputs are set only on success.
inline constexpr std::int32_t kMaxIterations = 1000000;
bool splitEncryptedValue(const std::wstring& value, std::string& ivHex, std::string& saltHex,
                         std::int32_t& iterations, std::string& cipherHex);

// The plain text of a "#CR#" value (prefix compared ignoring case), else the value itself.
// The plain bytes are read as UTF-8.
std::wstring decryptValue(const std::wstring& password, const std::wstring& value,
                          DecryptStatus* status = nullptr);

}  // namespace VL::Transfer
