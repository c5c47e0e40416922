#include "VlAgentCommon/DBAdapter/DatabaseKey.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <system_error>
#include <vector>

#include "Platform/File/OpenFile.h"
#include "Platform/Locations/Locations.h"
#include "Platform/Registry/Registry.h"
#include "Platform/Text/Hex.h"
#include "VlAgentCommon/Enums/Enums.h"
#include "VlAgentCommon/Logger/Logger.h"
#include "VlAgentCommon/Strings/StringHelpers.h"

namespace VL::DBAdapter {

namespace Registry = VL::Platform::Registry;
using VL::Enums::LogLevel;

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

enum class Presence { Absent, Empty, Content };

// A folder or a device in a database's place holds no database; a link or a file we cannot
// look at may still be one, so it counts as content. Looked at without opening it: closing a
// descriptor of a database file would drop the locks this process's connections hold on it.
Presence presenceOf(const std::filesystem::path& file)
{
    std::error_code error;
    const std::filesystem::file_status status = std::filesystem::symlink_status(file, error);
    switch (status.type()) {
    case std::filesystem::file_type::not_found:
        return Presence::Absent;
    case std::filesystem::file_type::regular: {
        const std::uintmax_t size = std::filesystem::file_size(file, error);
        return !error && size == 0 ? Presence::Empty : Presence::Content;
    }
    case std::filesystem::file_type::directory:
    case std::filesystem::file_type::fifo:
    case std::filesystem::file_type::socket:
    case std::filesystem::file_type::block:
    case std::filesystem::file_type::character:
        return Presence::Absent;
    default:
        // A link, or a status that could not be read.
        return Presence::Content;
    }
}

std::wstring widePath(const std::filesystem::path& file)
{
    return fromUtf8(file.string());
}

// The databases a new key could never read: the agent's files in the folder of
// `databaseFile` and that file itself, each with its write-ahead log.
std::vector<std::filesystem::path> databasesWithContent(const std::filesystem::path& databaseFile)
{
    std::vector<std::filesystem::path> candidates;
    for (const char* name : kAgentDatabaseFiles) {
        candidates.push_back(databaseFile.parent_path() / name);
    }
    if (std::find(candidates.begin(), candidates.end(), databaseFile) == candidates.end()) {
        candidates.push_back(databaseFile);
    }
    std::vector<std::filesystem::path> found;
    for (const std::filesystem::path& file : candidates) {
        const Presence presence = presenceOf(file);
        if (presence == Presence::Empty) {
            VL_LOG(LogLevel::WARN, LogCategory::GENERAL, L"The database file '%s' is empty; it counts as absent.",
                   widePath(file));
        }
        std::filesystem::path wal = file;
        wal += "-wal";
        if (presence == Presence::Content || presenceOf(wal) == Presence::Content) {
            found.push_back(file);
        }
    }
    return found;
}

void reportWithheldKey(const std::vector<std::filesystem::path>& files)
{
    std::wstring names;
    for (const std::filesystem::path& file : files) {
        names += (names.empty() ? L"'" : L", '") + widePath(file) + L"'";
    }
    VL_LOG(LogLevel::ERROR, LogCategory::GENERAL,
           L"The database key (value \"%s\" of %s) is missing, but the databases %s exist and can only be read "
           L"with it. No new key is made over them: restore the key's value from a backup, or move these files "
           L"away to start with empty databases.",
           std::wstring(kDatabaseKeyValueName), std::wstring(kDatabaseKeyRegistryKey), names);
}

DatabaseKey found(const std::string& key)
{
    return DatabaseKey{DatabaseKey::Status::Ok, key};
}

DatabaseKey unusable()
{
    return DatabaseKey{DatabaseKey::Status::Unusable, {}};
}

DatabaseKey readOrCreateKey(const std::filesystem::path& databaseFile)
{
    std::string key;
    Stored stored = readStoredKey(key);
    if (stored != Stored::Missing) {
        return stored == Stored::Found ? found(key) : unusable();
    }
    CreationLock lock;
    if (!lock.held()) {
        return unusable();
    }
    stored = readStoredKey(key);
    if (stored != Stored::Missing) {
        return stored == Stored::Found ? found(key) : unusable();
    }
    const std::vector<std::filesystem::path> existing = databasesWithContent(databaseFile);
    if (!existing.empty()) {
        reportWithheldKey(existing);
        return DatabaseKey{DatabaseKey::Status::Withheld, {}};
    }
    if (!Registry::createKey(kDatabaseKeyRegistryKey, Registry::KeyAccess::RootOnly)) {
        return unusable();
    }
    if (!randomHex(key)) {
        return unusable();
    }
    if (!Registry::writeValue(kDatabaseKeyRegistryKey, kDatabaseKeyValueName, Registry::Value::string(toWide(key)))) {
        return unusable();
    }
    // Read back, so this program uses exactly what the next one will read.
    key.clear();
    return readStoredKey(key) == Stored::Found ? found(key) : unusable();
}

}  // namespace

DatabaseKey obtainDatabaseKey(const std::filesystem::path& databaseFile)
{
    const std::string registry = VL::Platform::Locations::registryDir().string();
    if (std::optional<std::string> kept = keyCache().find(registry)) {
        return found(*kept);
    }
    DatabaseKey key = readOrCreateKey(databaseFile);
    if (key.status == DatabaseKey::Status::Ok) {
        keyCache().keep(registry, key.passphrase);
    }
    return key;
}

}  // namespace VL::DBAdapter
