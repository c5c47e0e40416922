/*
 * Derives, writes, parses and checks salted password hashes. hashPassword and verifyPassword share
 * derive, so both use the same function and key length; formatPasswordHash and parsePasswordHash
 * are each other's counterparts. Verification takes salt and iterations from the stored text, so
 * texts made with another count keep working after the default changes. Parsing accepts one
 * spelling per hash and sets the sizes that the comparison relies on.
 */
#include "VlAgentCommon/Secrets/PasswordHash.h"

#include "Platform/Text/Hex.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <charconv>

namespace VL::Secrets {

namespace {

constexpr std::string_view kScheme = "pbkdf2-sha256$";

// An empty text passes, so the caller checks the lengths itself.
bool lowerHex(std::string_view text) {
    for (char c : text)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

bool derive(std::string_view password, const std::vector<std::uint8_t>& salt, std::uint32_t iterations,
            std::uint8_t (&out)[kHashBytes]) {
    // OpenSSL takes the count as an int; both callers keep it between 1 and kMaxIterations, which
    // fits.
    return PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()), salt.data(),
                             static_cast<int>(salt.size()), static_cast<int>(iterations), EVP_sha256(),
                             static_cast<int>(kHashBytes), out) == 1;
}

}  // namespace

std::optional<std::string> hashPassword(std::string_view password, std::uint32_t iterations) {
    if (iterations == 0 || iterations > kMaxIterations) return std::nullopt;
    PasswordHash parts;
    parts.iterations = iterations;
    parts.salt.resize(kSaltBytes);
    if (RAND_bytes(parts.salt.data(), static_cast<int>(kSaltBytes)) != 1) return std::nullopt;
    std::uint8_t key[kHashBytes];
    if (!derive(password, parts.salt, iterations, key)) {
        // The buffer may have been partly written before the failure, so it is wiped on this path
        // too.
        OPENSSL_cleanse(key, sizeof key);
        return std::nullopt;
    }
    parts.hash.assign(key, key + kHashBytes);
    OPENSSL_cleanse(key, sizeof key);
    return formatPasswordHash(parts);
}

std::optional<PasswordHash> parsePasswordHash(std::string_view stored) {
    // substr shortens its result when the text is shorter than the scheme, so a short or empty
    // text simply compares unequal.
    if (stored.substr(0, kScheme.size()) != kScheme) return std::nullopt;
    std::string_view rest = stored.substr(kScheme.size());
    const auto firstSep = rest.find('$');
    if (firstSep == std::string_view::npos) return std::nullopt;
    const std::string_view count = rest.substr(0, firstSep);
    rest = rest.substr(firstSep + 1);
    const auto secondSep = rest.find('$');
    if (secondSep == std::string_view::npos) return std::nullopt;
    const std::string_view saltHex = rest.substr(0, secondSep);
    // The rest of the text belongs to the hash, so a further "$" or any trailing character fails
    // the length or digit check below.
    const std::string_view hashHex = rest.substr(secondSep + 1);

    // Eight digits are enough for kMaxIterations and at most 99999999, so from_chars cannot
    // overflow 32 bits. Refusing a leading zero also rules out a count of 0.
    if (count.empty() || count.size() > 8 || count[0] == '0') return std::nullopt;
    for (char c : count)
        if (c < '0' || c > '9') return std::nullopt;
    PasswordHash parts;
    std::from_chars(count.data(), count.data() + count.size(), parts.iterations);
    if (parts.iterations > kMaxIterations) return std::nullopt;

    if (saltHex.size() != 2 * kSaltBytes || hashHex.size() != 2 * kHashBytes) return std::nullopt;
    if (!lowerHex(saltHex) || !lowerHex(hashHex)) return std::nullopt;
    // The dereferences depend on the checks above: 32 and 64 characters, all of them hex digits.
    parts.salt = *Platform::Text::fromHex(saltHex);
    parts.hash = *Platform::Text::fromHex(hashHex);
    return parts;
}

std::string formatPasswordHash(const PasswordHash& parts) {
    return std::string(kScheme) + std::to_string(parts.iterations) + "$" + Platform::Text::toHex(parts.salt) + "$" +
           Platform::Text::toHex(parts.hash);
}

bool verifyPassword(std::string_view stored, std::string_view password) {
    const auto parts = parsePasswordHash(stored);
    if (!parts) return false;
    std::uint8_t key[kHashBytes];
    // A failed derivation skips the comparison, so an unfilled key is not compared. Reading
    // kHashBytes from the stored hash relies on the length the parser enforced.
    bool same = derive(password, parts->salt, parts->iterations, key) &&
                CRYPTO_memcmp(key, parts->hash.data(), kHashBytes) == 0;
    OPENSSL_cleanse(key, sizeof key);
    return same;
}

void wipe(std::string& text) {
    // The wipe must come before clear(), which sets the length to 0 but need not overwrite the
    // characters.
    if (!text.empty()) OPENSSL_cleanse(text.data(), text.size());
    text.clear();
}

void wipe(std::wstring& text) {
    // The length is counted in characters while the wipe takes bytes, hence the factor.
    if (!text.empty()) OPENSSL_cleanse(text.data(), text.size() * sizeof(wchar_t));
    text.clear();
}

}  // namespace VL::Secrets
