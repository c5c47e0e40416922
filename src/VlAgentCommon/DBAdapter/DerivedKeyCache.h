#pragma once
// Each database file's key in SQLCipher's raw form, derived once per file in this process.
//
// Opening a connection with the passphrase makes SQLCipher run PBKDF2 on the file's salt, most
// of what a new connection costs, and the stores open one at every published version. The
// derived key is what the library would compute itself: PBKDF2-HMAC-SHA1 of the passphrase with
// the file's salt (its first 16 bytes) and kKdfIterations rounds into 32 bytes (SQLCipher 3's
// default KDF). Handed over as x'<key hex><salt hex>' it skips the derivation and reads the same
// file; the file's bytes, its salt and its iteration count never change for it.
//
// The caller reads the salt through the connection's own open file: a second descriptor of a
// database file, once closed, would drop every lock this process's connections hold on it. A
// kept key is used only for the salt it was derived from; a file replaced since (a new salt) is
// derived anew. Keys live in memory only and are wiped when dropped.
#include <array>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <utility>

namespace VL::DBAdapter {

// The KDF rounds of every database file of the agent ("PRAGMA kdf_iter").
inline constexpr int kKdfIterations = 4000;

class DerivedKeyCache {
public:
    using Salt = std::array<std::uint8_t, 16>;

    static DerivedKeyCache& instance();

    DerivedKeyCache() = default;
    ~DerivedKeyCache();
    DerivedKeyCache(const DerivedKeyCache&) = delete;
    DerivedKeyCache& operator=(const DerivedKeyCache&) = delete;

    // The raw-form key of `file` (a name for the cache and its DEBUG line) under `passphrase`
    // for `salt`: the kept one, else derived now (one DEBUG line). Empty when the derivation
    // failed.
    std::string rawKey(const std::string& passphrase, const std::string& file, const Salt& salt);
    // Drops the kept key of `file` under `passphrase` (it did not open the file).
    void forget(const std::string& passphrase, const std::string& file);

private:
    using Slot = std::pair<std::string, std::string>;  // (file, passphrase)
    struct Kept {
        Salt salt{};
        std::string raw;
    };

    std::mutex _mutex;
    std::map<Slot, Kept> _keys;
};

}  // namespace VL::DBAdapter
