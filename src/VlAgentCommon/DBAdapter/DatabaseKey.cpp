#include "VlAgentCommon/DBAdapter/DatabaseKey.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <system_error>

#include "Platform/File/OpenFile.h"
#include "Platform/Locations/Locations.h"
#include "Platform/Registry/Registry.h"
#include "Platform/Text/Hex.h"
#include "VlAgentCommon/Strings/StringHelpers.h"

namespace VL::DBAdapter {

namespace Registry = VL::Platform::Registry;

namespace {

enum class Stored { Found, Missing, Unusable };

// Only a key that is plainly not there may be made anew: a damaged file, an entry that does
// not decode, a value of another type or an unreadable file would otherwise be overwritten and
// every database made with the old key lost.
Stored readStoredKey(std::string& key)
{
    Registry::Result result = Registry::Result::Failed;
    const std::optional<Registry::Value> value =
        Registry::readValue(kDatabaseKeyRegistryKey, kDatabaseKeyValueName, &result);
    if (!value) {
        return result == Registry::Result::NotFound ? Stored::Missing : Stored::Unusable;
    }
    const std::optional<std::wstring> text = value->asString();
    if (value->type != Registry::ValueType::String || !text || text->empty()) {
        return Stored::Unusable;
    }
    key = toNarrow(*text);
    return Stored::Found;
}

// The key read once per registry folder stays in memory: later damage to the value cannot
// take the key from a running program.
class KeyCache {
public:
    std::optional<std::string> find(const std::string& registry)
    {
        std::lock_guard<std::mutex> lock(_mutex);
        const auto it = _keys.find(registry);
        return it == _keys.end() ? std::nullopt : std::optional<std::string>(it->second);
    }
    void keep(const std::string& registry, const std::string& key)
    {
        std::lock_guard<std::mutex> lock(_mutex);
        _keys[registry] = key;
    }

private:
    std::mutex _mutex;
    std::map<std::string, std::string> _keys;
};

KeyCache& keyCache()
{
    static KeyCache cache;
    return cache;
}

bool randomHex(std::string& out)
{
    std::uint8_t bytes[32];
    std::size_t filled = 0;
    // getrandom may return short reads for large requests or on signals; 32 bytes is small.
    for (int attempt = 0; attempt < 8 && filled < sizeof bytes; ++attempt) {
        const ssize_t n = getrandom(bytes + filled, sizeof bytes - filled, 0);
        if (n > 0) {
            filled += static_cast<std::size_t>(n);
        }
    }
    if (filled != sizeof bytes) {
        return false;
    }
    out = VL::Platform::Text::toHex(bytes, sizeof bytes);
    return true;
}

// Two programs starting together must not both create a key: the second would overwrite the
// key the first has already encrypted a database with.
class CreationLock {
public:
    CreationLock()
    {
        std::error_code ec;
        const std::filesystem::path dir = VL::Platform::Locations::registryDir();
        std::filesystem::create_directories(dir, ec);
        // Never through a link (root would create a file at its target), and only a regular file.
        _fd = VL::Platform::openFile(dir / ".databasekey.lock", O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK, 0600);
        struct stat st {};
        if (_fd && (::fstat(_fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || ::flock(_fd.get(), LOCK_EX) != 0)) {
            _fd.reset();
        }
    }
    CreationLock(const CreationLock&) = delete;
    CreationLock& operator=(const CreationLock&) = delete;
    bool held() const { return _fd.valid(); }

private:
    VL::Platform::UniqueFd _fd;  // closing releases the lock
};

}  // namespace

namespace {

std::string readOrCreateKey()
{
    std::string key;
    Stored stored = readStoredKey(key);
    if (stored != Stored::Missing) {
        return stored == Stored::Found ? key : std::string();
    }
    CreationLock lock;
    if (!lock.held()) {
        return {};
    }
    stored = readStoredKey(key);
    if (stored != Stored::Missing) {
        return stored == Stored::Found ? key : std::string();
    }
    if (!Registry::createKey(kDatabaseKeyRegistryKey, Registry::KeyAccess::RootOnly)) {
        return {};
    }
    if (!randomHex(key)) {
        return {};
    }
    if (!Registry::writeValue(kDatabaseKeyRegistryKey, kDatabaseKeyValueName, Registry::Value::string(toWide(key)))) {
        return {};
    }
    // Read back, so this program uses exactly what the next one will read.
    key.clear();
    return readStoredKey(key) == Stored::Found ? key : std::string();
}

}  // namespace

std::string obtainDatabaseKey()
{
    const std::string registry = VL::Platform::Locations::registryDir().string();
    if (std::optional<std::string> kept = keyCache().find(registry)) {
        return *kept;
    }
    const std::string key = readOrCreateKey();
    if (!key.empty()) {
        keyCache().keep(registry, key);
    }
    return key;
}

}  // namespace VL::DBAdapter
