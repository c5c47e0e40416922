#include "VlAgentCommon/DBAdapter/DerivedKeyCache.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <optional>

#include "Platform/File/UntrustedOpen.h"
#include "Platform/Text/Hex.h"
#include "VlAgentCommon/Enums/Enums.h"
#include "VlAgentCommon/Logger/Logger.h"
#include "VlAgentCommon/Strings/StringHelpers.h"

namespace VL::DBAdapter {

using VL::Enums::LogLevel;

namespace {

constexpr std::size_t kSaltBytes = 16;
constexpr std::size_t kKeyBytes = 32;
// More files than the agent ever opens; tests open many, and none of them needs to stay.
constexpr std::size_t kMaxKeptKeys = 64;

using Salt = std::array<std::uint8_t, kSaltBytes>;

std::optional<Salt> saltOf(const std::filesystem::path& file)
{
    const VL::Platform::UntrustedFile opened = VL::Platform::openUntrusted(file);
    if (!opened.regular()) {
        return std::nullopt;
    }
    Salt salt{};
    std::size_t filled = 0;
    while (filled < salt.size()) {
        const ssize_t n = ::pread(opened.fd.get(), salt.data() + filled, salt.size() - filled,
                                  static_cast<off_t>(filled));
        if (n <= 0) {
            return std::nullopt;
        }
        filled += static_cast<std::size_t>(n);
    }
    return salt;
}

void wipe(std::string& secret)
{
    OPENSSL_cleanse(secret.data(), secret.size());
    secret.clear();
}

}  // namespace

DerivedKeyCache& DerivedKeyCache::instance()
{
    static DerivedKeyCache cache;
    return cache;
}

DerivedKeyCache::~DerivedKeyCache()
{
    for (auto& entry : _keys) {
        wipe(entry.second);
    }
}

std::string DerivedKeyCache::rawKey(const std::string& passphrase, const std::filesystem::path& file)
{
    std::lock_guard<std::mutex> lock(_mutex);
    const Slot slot{file.string(), passphrase};
    if (const auto it = _keys.find(slot); it != _keys.end()) {
        return it->second;
    }
    const std::optional<Salt> salt = saltOf(file);
    if (!salt) {
        return {};
    }
    std::array<std::uint8_t, kKeyBytes> key{};
    if (PKCS5_PBKDF2_HMAC_SHA1(passphrase.data(), static_cast<int>(passphrase.size()), salt->data(),
                               static_cast<int>(salt->size()), kKdfIterations, static_cast<int>(key.size()),
                               key.data()) != 1) {
        return {};
    }
    std::string raw = "x'" + VL::Platform::Text::toHex(key.data(), key.size()) +
                      VL::Platform::Text::toHex(salt->data(), salt->size()) + "'";
    OPENSSL_cleanse(key.data(), key.size());
    VL_LOG(LogLevel::DEBUG, LogCategory::GENERAL, L"Derived the key of db file '%s' from its salt.",
           fromUtf8(file.string()));
    if (_keys.size() >= kMaxKeptKeys) {
        for (auto& entry : _keys) {
            wipe(entry.second);
        }
        _keys.clear();
    }
    _keys.emplace(slot, raw);
    return raw;
}

void DerivedKeyCache::forget(const std::string& passphrase, const std::filesystem::path& file)
{
    std::lock_guard<std::mutex> lock(_mutex);
    if (const auto it = _keys.find(Slot{file.string(), passphrase}); it != _keys.end()) {
        wipe(it->second);
        _keys.erase(it);
    }
}

}  // namespace VL::DBAdapter
