#include "Keelhold/ProcessEvaluator/ProcessQueries.h"

#include "Keelhold/FileSignature/FileSignature.h"
#include "Platform/File/SequentialRead.h"
#include "Platform/Text/Hex.h"
#include "VlAgentCommon/Enums/Enums.h"
#include "VlAgentCommon/Logger/Logger.h"

#include <openssl/evp.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <list>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>

namespace VL::ProcessProvider::Process {

namespace {

struct MdCtxFree {
    void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

// Least recently used first out; every access, a lookup included, changes
// the order, so all of them take the lock exclusively.
class SignerCache {
public:
    bool lookup(const std::string& hash, SignerInfo& signer)
    {
        std::unique_lock<std::shared_mutex> lock(_mutex);
        const auto found = _index.find(hash);
        if (found == _index.end()) return false;
        _entries.splice(_entries.begin(), _entries, found->second);
        signer = found->second->second;
        return true;
    }

    void insert(const std::string& hash, const SignerInfo& signer)
    {
        std::unique_lock<std::shared_mutex> lock(_mutex);
        if (const auto found = _index.find(hash); found != _index.end()) {
            _entries.erase(found->second);
            _index.erase(found);
        }
        _entries.emplace_front(hash, signer);
        _index[hash] = _entries.begin();
        if (_index.size() > signerCacheCapacity) {
            _index.erase(_entries.back().first);
            _entries.pop_back();
        }
    }

    std::size_t size() const
    {
        std::shared_lock<std::shared_mutex> lock(_mutex);
        return _index.size();
    }

private:
    mutable std::shared_mutex _mutex;
    std::list<std::pair<std::string, SignerInfo>> _entries;
    std::unordered_map<std::string, std::list<std::pair<std::string, SignerInfo>>::iterator> _index;
};

SignerCache& signerCache()
{
    static SignerCache cache;
    return cache;
}

template <class Text>
bool validHash(const Text& hash)
{
    if (hash.size() != 40) return false;
    for (auto c : hash) {
        const bool digit = c >= '0' && c <= '9';
        const bool letter = (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f');
        if (!digit && !letter) return false;
    }
    return true;
}

}  // namespace

bool isValidHash(const std::string& hash) { return validHash(hash); }
bool isValidHash(const std::wstring& hash) { return validHash(hash); }

std::int64_t hashFileContents(int fd, std::string& hash)
{
    hash.clear();
    struct stat info {};
    // Only a regular file has a size to read up to; a FIFO or a device is never read.
    if (fd < 0 || ::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) return -3;
    const auto size = static_cast<std::uint64_t>(info.st_size);
    std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha1(), nullptr) != 1) return -4;
    auto feed = [&](const std::uint8_t* data, std::size_t n) {
        return EVP_DigestUpdate(ctx.get(), data, n) == 1;
    };
    // Up to the size taken above; a file that shrank meanwhile ends the read as a failure (-4).
    const std::int64_t total = VL::Platform::readSequentially(fd, size, feed);
    if (total < 0) return total;

    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(ctx.get(), digest, &length) != 1 || length != 20) return -4;
    hash = VL::Platform::Text::toHex(digest, length, VL::Platform::Text::HexCase::Upper);
    return total;
}

void cacheSignerInfo(const std::string& hash, const SignerInfo& signer)
{
    signerCache().insert(hash, signer);
}

bool lookupSignerInfo(const std::string& hash, SignerInfo& signer)
{
    return signerCache().lookup(hash, signer);
}

std::size_t signerCacheSize()
{
    return signerCache().size();
}

bool readFromProcessFileHandle(int fd, std::string& hash, SignerInfo& signer)
{
    std::string text;
    const std::int64_t total = hashFileContents(fd, text);
    if (total < 1 || !isValidHash(text)) {
        VL_LOG(VL::Enums::LogLevel::ERROR, LogCategory::MONITOR,
               L"Failed reading from loaded image binary, totalRead=%lld, ErrorCode=%d", static_cast<long long>(total),
               errno);
        return false;
    }
    hash = text;
    if (lookupSignerInfo(text, signer)) return true;
    FileSignature signature;
    const SignerInfo checked = signature.verify(L"", fd);
    cacheSignerInfo(text, checked);
    signer = checked;
    return true;
}

}  // namespace VL::ProcessProvider::Process
