/*
 * Decrypts secret server values with a password built from two UUIDs and a passphrase in the
 * registry. PasswordBuilder assembles that password; decryptValue then checks the prefix, has
 * splitEncryptedValue validate the parts, derives the key, decrypts and removes the padding. A
 * failure at any step gives back the input unchanged, and only the status tells the cases apart.
 */
#include "Keelhold/Transfer/EncryptedValue.h"

#include <cryptopp/aes.h>
#include <cryptopp/modes.h>
#include <cryptopp/misc.h>
#include <cryptopp/pwdbased.h>
#include <cryptopp/secblock.h>
#include <cryptopp/sha.h>

#include <cwctype>
#include <optional>
#include <vector>

#include "Platform/Registry/Registry.h"
#include "Platform/Text/Hex.h"
#include "Platform/Text/Utf.h"

namespace VL::Transfer {

namespace {

namespace Registry = VL::Platform::Registry;

constexpr std::size_t kKeyBytes = 16;
constexpr std::size_t kBlockBytes = 16;
constexpr std::size_t kMinParts = 6;

// Overwrites the characters before clearing, since clear() alone sets the length to 0 and leaves
// the old text in the buffer.
template <class Text>
void wipe(Text& text)
{
    if (!text.empty()) {
        CryptoPP::SecureWipeArray(text.data(), text.size());
    }
    text.clear();
}

std::wstring readPassphrase()
{
    std::optional<Registry::Value> value = Registry::readValue(kSecretsRegistryKey, kValuePassphraseName);
    if (!value || value->type != Registry::ValueType::String) {
        return {};
    }
    std::optional<std::wstring> text = value->asString();
    // The raw registry bytes are a second copy of the passphrase, so they are wiped as soon as the
    // text has been taken from them.
    CryptoPP::SecureWipeArray(value->data.data(), value->data.size());
    return text ? std::move(*text) : std::wstring();
}

bool equalsCr(const std::wstring& part)
{
    return part.size() == 2 && std::towupper(part[0]) == L'C' && std::towupper(part[1]) == L'R';
}

// The first `count` parts of the value split at "#"; fewer when the value has fewer.
std::vector<std::wstring> splitParts(const std::wstring& value, std::size_t count)
{
    // "#CR#aa#bb#5#cc#x" with count 6 gives "", "CR", "aa", "bb", "5", "cc": the leading "#"
    // yields an empty first part, and the text after the sixth is dropped.
    std::vector<std::wstring> parts;
    std::size_t start = 0;
    while (parts.size() < count) {
        const std::size_t end = value.find(L'#', start);
        parts.push_back(value.substr(start, end == std::wstring::npos ? std::wstring::npos : end - start));
        if (end == std::wstring::npos) {
            break;
        }
        start = end + 1;
    }
    return parts;
}

// Hex digits only, an even count; the narrow text.
std::optional<std::string> hexPart(const std::wstring& part)
{
    if (part.empty() || part.size() % 2 != 0) {
        return std::nullopt;
    }
    std::string narrow;
    narrow.reserve(part.size());
    for (wchar_t c : part) {
        // The range test must come before the narrowing cast: a wide character such as 0x141 would
        // otherwise shrink to 0x41, "A", and pass as a hex digit.
        if (c > 0x7f || VL::Platform::Text::hexDigitValue(static_cast<char>(c)) < 0) {
            return std::nullopt;
        }
        narrow.push_back(static_cast<char>(c));
    }
    return narrow;
}

std::optional<std::int32_t> iterationPart(const std::wstring& part)
{
    // Seven digits are enough for kMaxIterations and keep the sum below at 9999999 or less, so it
    // cannot overflow before the range check. Leading zeros are accepted: "0001000" is 1000.
    if (part.empty() || part.size() > 7) {
        return std::nullopt;
    }
    std::int32_t n = 0;
    for (wchar_t c : part) {
        if (c < L'0' || c > L'9') {
            return std::nullopt;
        }
        n = n * 10 + (c - L'0');
    }
    if (n < 1 || n > kMaxIterations) {
        return std::nullopt;
    }
    return n;
}

bool hasPrefix(const std::wstring& value)
{
    return value.size() >= 4 && value[0] == L'#' && equalsCr(value.substr(1, 2)) && value[3] == L'#';
}

// PKCS #7: the last byte n in [1, 16], the last n bytes all n. The count of plain bytes, or
// nullopt.
std::optional<std::size_t> unpaddedLength(const CryptoPP::SecByteBlock& plain)
{
    const std::size_t size = plain.size();
    // Needs a non-empty block, which decrypt ensures. Sixteen bytes ending in five bytes of 5 give
    // 11; sixteen bytes of 16 give 0, an empty plain text. A wrong password usually shows up here
    // as bad padding.
    const std::size_t pad = plain[size - 1];
    if (pad == 0 || pad > kBlockBytes || pad > size) {
        return std::nullopt;
    }
    for (std::size_t i = size - pad; i < size; ++i) {
        if (plain[i] != pad) {
            return std::nullopt;
        }
    }
    return size - pad;
}

std::optional<std::wstring> decrypt(const std::wstring& password, const std::string& ivHex, const std::string& saltHex,
                                    std::int32_t iterations, const std::string& cipherHex)
{
    const auto iv = VL::Platform::Text::fromHex(ivHex);
    const auto salt = VL::Platform::Text::fromHex(saltHex);
    const auto cipher = VL::Platform::Text::fromHex(cipherHex);
    // CBC needs an IV of exactly one block and whole blocks of ciphertext, so other sizes are
    // refused before any key is derived.
    if (!iv || !salt || !cipher || iv->size() != kBlockBytes || cipher->empty() ||
        cipher->size() % kBlockBytes != 0) {
        return std::nullopt;
    }

    std::string narrow = VL::Platform::Text::toUtf8(password);
    // SecByteBlock clears its memory when destroyed and std::string does not, so the narrow copy
    // is wiped right after this one is made.
    CryptoPP::SecByteBlock secret(reinterpret_cast<const CryptoPP::byte*>(narrow.data()), narrow.size());
    wipe(narrow);

    CryptoPP::SecByteBlock key(kKeyBytes);
    CryptoPP::PKCS5_PBKDF2_HMAC<CryptoPP::SHA1> kdf;
    // The 0 is the library's purpose byte, which PBKDF2 does not use. The work grows with the
    // iteration count, which comes from the value itself and is capped by iterationPart.
    kdf.DeriveKey(key, key.size(), 0, secret, secret.size(), salt->data(), salt->size(),
                  static_cast<unsigned int>(iterations));

    CryptoPP::CBC_Mode<CryptoPP::AES>::Decryption cbc(key, key.size(), iv->data());
    CryptoPP::SecByteBlock plain(cipher->size());
    // ProcessData leaves the padding in place, so the output is as long as the ciphertext and
    // unpaddedLength has to find the real end.
    cbc.ProcessData(plain, cipher->data(), cipher->size());

    const std::optional<std::size_t> length = unpaddedLength(plain);
    if (!length) {
        return std::nullopt;
    }
    return VL::Platform::Text::fromUtf8(
        std::string_view(reinterpret_cast<const char*>(plain.data()), *length));
}

}  // namespace

PasswordBuilder::PasswordBuilder(const std::wstring& machineUuid, const std::wstring& userUuid)
{
    std::wstring passphrase = readPassphrase();
    if (passphrase.empty()) {
        return;
    }
    if (machineUuid.empty() || userUuid.empty()) {
        _result = passphrase;
    } else {
        // Reserving the full length first keeps the appends from reallocating, which would leave
        // parts of the passphrase in freed memory that wipe() cannot reach.
        _result.reserve(machineUuid.size() + passphrase.size() + userUuid.size());
        _result.append(machineUuid).append(passphrase).append(userUuid);
    }
    wipe(passphrase);
}

PasswordBuilder::~PasswordBuilder()
{
    // result() returns a reference to this string, so it must not be used after the builder is
    // gone.
    wipe(_result);
}

bool splitEncryptedValue(const std::wstring& value, std::string& ivHex, std::string& saltHex,
                         std::int32_t& iterations, std::string& cipherHex)
{
    const std::vector<std::wstring> parts = splitParts(value, kMinParts);
    if (parts.size() < kMinParts || !parts[0].empty() || !equalsCr(parts[1])) {
        return false;
    }
    std::optional<std::string> iv = hexPart(parts[2]);
    std::optional<std::string> salt = hexPart(parts[3]);
    std::optional<std::int32_t> count = iterationPart(parts[4]);
    std::optional<std::string> cipher = hexPart(parts[5]);
    // Sizes are counted in hex digits here, two per byte: the IV needs 32, and 64 digits of
    // ciphertext are two blocks. hexPart has already refused empty parts.
    if (!iv || iv->size() != 2 * kBlockBytes || !salt || !count || !cipher ||
        cipher->size() % (2 * kBlockBytes) != 0) {
        return false;
    }
    ivHex = std::move(*iv);
    saltHex = std::move(*salt);
    iterations = *count;
    cipherHex = std::move(*cipher);
    return true;
}

std::wstring decryptValue(const std::wstring& password, const std::wstring& value, DecryptStatus* status)
{
    DecryptStatus local = DecryptStatus::NotDecryptable;
    // Bound to the caller's status or to the local, so the paths below can set it without testing
    // for null.
    DecryptStatus& outcome = status != nullptr ? *status : local;
    if (!hasPrefix(value)) {
        outcome = DecryptStatus::NotEncrypted;
        return value;
    }
    // Set before the steps that can fail, so malformed parts, bad padding and an exception all
    // report it; only a finished decryption replaces it.
    outcome = DecryptStatus::NotDecryptable;
    std::string ivHex, saltHex, cipherHex;
    std::int32_t iterations = 0;
    if (password.empty() || !splitEncryptedValue(value, ivHex, saltHex, iterations, cipherHex)) {
        return value;
    }
    try {
        std::optional<std::wstring> plain = decrypt(password, ivHex, saltHex, iterations, cipherHex);
        if (plain) {
            outcome = DecryptStatus::Decrypted;
            return std::move(*plain);
        }
    } catch (...) {
        // A library failure (memory, an unexpected parameter) leaves the value as it came.
    }
    return value;
}

}  // namespace VL::Transfer
