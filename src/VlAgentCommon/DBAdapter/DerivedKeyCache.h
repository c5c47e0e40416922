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
// A kept key may be stale (the file was replaced since): the caller then opens with the
// passphrase and forgets the kept one, and the next open derives it anew. Keys live in memory
// only and are wiped when dropped.
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <utility>

namespace VL::DBAdapter {

// The KDF rounds of every database file of the agent ("PRAGMA kdf_iter").
inline constexpr int kKdfIterations = 4000;

class DerivedKeyCache {
public:
    static DerivedKeyCache& instance();

    DerivedKeyCache() = default;
    ~DerivedKeyCache();
    DerivedKeyCache(const DerivedKeyCache&) = delete;
    DerivedKeyCache& operator=(const DerivedKeyCache&) = delete;

    // The raw-form key of `file` under `passphrase`: the kept one, else derived now from the
    // salt the file holds (one DEBUG line). Empty when the file has no salt yet (missing, not a
    // regular file, shorter than 16 bytes): a new file is made with the passphrase.
    std::string rawKey(const std::string& passphrase, const std::filesystem::path& file);
    // Drops the kept key of `file` under `passphrase` (it did not open the file).
    void forget(const std::string& passphrase, const std::filesystem::path& file);

private:
    using Slot = std::pair<std::string, std::string>;  // (file, passphrase)

    std::mutex _mutex;
    std::map<Slot, std::string> _keys;
};

}  // namespace VL::DBAdapter
