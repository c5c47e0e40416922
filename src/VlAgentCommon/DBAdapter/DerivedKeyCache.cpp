/*
 * Turns a passphrase and a file's salt into the raw key text and keeps it in one map for the
 * process. rawKey looks there first, derives on a miss or a changed salt, and stores what it
 * returns; forget drops one entry, so the next rawKey derives again. Both take the same mutex, but
 * the destructor does not, so no call may still be running by then.
 */
#include "VlAgentCommon/DBAdapter/DerivedKeyCache.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include "Platform/Text/Hex.h"
#include "VlAgentCommon/Enums/Enums.h"
#include "VlAgentCommon/Logger/Logger.h"
#include "VlAgentCommon/Strings/StringHelpers.h"

namespace VL::DBAdapter {

using VL::Enums::LogLevel;

namespace {

constexpr std::size_t kKeyBytes = 32;
// More files than the agent ever opens; tests open many, and none of them needs to stay.
constexpr std::size_t kMaxKeptKeys = 64;

void wipe(std::string& secret)
{
    // The bytes are overwritten before clear(), which only resets the length and would leave them
    // in the buffer.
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
        wipe(entry.second.raw);
    }
}

std::string DerivedKeyCache::rawKey(const std::string& passphrase, const std::string& file, const Salt& salt)
{
    // Held through the derivation too, so a second thread asking for the same file waits and then
    // finds the key.
    std::lock_guard<std::mutex> lock(_mutex);
    const Slot slot{file, passphrase};
    if (const auto it = _keys.find(slot); it != _keys.end() && it->second.salt == salt) {
        return it->second.raw;
    }
    std::array<std::uint8_t, kKeyBytes> key{};
    if (PKCS5_PBKDF2_HMAC_SHA1(passphrase.data(), static_cast<int>(passphrase.size()), salt.data(),
                               static_cast<int>(salt.size()), kKdfIterations, static_cast<int>(key.size()),
                               key.data()) != 1) {
        return {};
    }
    // Two digits a byte: 64 for the key, 32 for the salt, 99 characters with the x and quotes.
    std::string raw = "x'" + VL::Platform::Text::toHex(key.data(), key.size()) +
                      VL::Platform::Text::toHex(salt.data(), salt.size()) + "'";
    OPENSSL_cleanse(key.data(), key.size());
    VL_LOG(LogLevel::DEBUG, LogCategory::GENERAL, L"Derived the key of db file '%s' from its salt.", fromUtf8(file));
    // A 65th slot empties the whole map first; a kept slot with a new salt replaces only its own
    // entry.
    if (_keys.size() >= kMaxKeptKeys && _keys.count(slot) == 0) {
        for (auto& entry : _keys) {
            wipe(entry.second.raw);
        }
        _keys.clear();
    }
    Kept& kept = _keys[slot];
    wipe(kept.raw);
    kept.salt = salt;
    kept.raw = raw;
    return raw;
}

void DerivedKeyCache::forget(const std::string& passphrase, const std::string& file)
{
    std::lock_guard<std::mutex> lock(_mutex);
    if (const auto it = _keys.find(Slot{file, passphrase}); it != _keys.end()) {
        wipe(it->second.raw);
        _keys.erase(it);
    }
}

}  // namespace VL::DBAdapter
