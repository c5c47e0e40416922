#include "VlAgentCommon/DBAdapter/DatabaseKey.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <system_error>

#include "Platform/Locations/Locations.h"
#include "Platform/Registry/Registry.h"
#include "VlAgentCommon/Strings/StringHelpers.h"

namespace VL::DBAdapter {

namespace Registry = VL::Platform::Registry;

namespace {

std::string readStoredKey()
{
    const std::optional<Registry::Value> value = Registry::readValue(kDatabaseKeyRegistryKey, kDatabaseKeyValueName);
    if (!value) {
        return {};
    }
    const std::optional<std::wstring> text = value->asString();
    return text ? toNarrow(*text) : std::string();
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
    static const char digits[] = "0123456789abcdef";
    out.clear();
    for (std::uint8_t b : bytes) {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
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
        _fd = ::open((dir / ".databasekey.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (_fd >= 0 && ::flock(_fd, LOCK_EX) != 0) {
            ::close(_fd);
            _fd = -1;
        }
    }
    ~CreationLock()
    {
        if (_fd >= 0) {
            ::close(_fd);
        }
    }
    CreationLock(const CreationLock&) = delete;
    CreationLock& operator=(const CreationLock&) = delete;
    bool held() const { return _fd >= 0; }

private:
    int _fd = -1;
};

}  // namespace

std::string obtainDatabaseKey()
{
    std::string key = readStoredKey();
    if (!key.empty()) {
        return key;
    }
    CreationLock lock;
    if (!lock.held()) {
        return {};
    }
    key = readStoredKey();
    if (!key.empty()) {
        return key;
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
    return readStoredKey();
}

}  // namespace VL::DBAdapter
