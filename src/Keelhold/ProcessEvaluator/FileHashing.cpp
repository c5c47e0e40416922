/*
 * Turns an open image descriptor into an upper-case SHA-1 and the signer that goes with it. Two
 * caches spare work: one finds a hash by the file's stamp, the other finds a signer by the hash,
 * so the hash must be known before the signer can be looked up. Hashing reports failure or a
 * passed deadline through its return value and leaves the hash text empty, which the combined read
 * then refuses.
 */
#include "Keelhold/ProcessEvaluator/ProcessQueries.h"

#include "Keelhold/FileSignature/FileSignature.h"
#include "Keelhold/ProcessEvaluator/ImageHashCache.h"
#include "Keelhold/ProcessEvaluator/LruMap.h"
#include "Platform/Environment/FileStamp.h"
#include "Platform/File/SequentialRead.h"
#include "Platform/Text/Hex.h"
#include "VlAgentCommon/Enums/Enums.h"
#include "VlAgentCommon/Logger/Logger.h"

#include <openssl/evp.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>

namespace VL::ProcessProvider::Process {

namespace {

// Lets the unique_ptr free the digest context on each early return.
struct MdCtxFree {
    void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

LruMap<std::string, SignerInfo>& signerCache()
{
    static LruMap<std::string, SignerInfo> cache(signerCacheCapacity);
    return cache;
}

template <class Text>
bool validHash(const Text& hash)
{
    // A SHA-1 has 20 bytes, written as two digits each. Both letter cases pass.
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

std::int64_t hashFileContents(int fd, std::string& hash, std::optional<HashClock::time_point> giveUpAt)
{
    // Cleared first, so a caller that gets an error code never sees an older hash.
    hash.clear();
    // Taken before the read: a change while reading moves the times past the kept stamp.
    const VL::Platform::FileStamp stamp = VL::Platform::FileStamp::ofDescriptor(fd);
    // Only a regular file has a size to read up to; a FIFO or a device is never read.
    if (fd < 0 || stamp.error != 0 || !S_ISREG(stamp.mode)) return -3;
    const auto size = static_cast<std::uint64_t>(stamp.size);
    const bool cacheable = ImageHashCache::cacheable(fd, stamp);
    // The cache is asked before the clock, so a kept hash is served even after the deadline. The
    // size is returned as if the file had been read.
    if (cacheable && ImageHashCache::find(stamp, hash)) return static_cast<std::int64_t>(size);
    if (giveUpAt && HashClock::now() >= *giveUpAt) return HashGaveUp;
    std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha1(), nullptr) != 1) return -4;
    bool gaveUp = false;
    auto feed = [&](const std::uint8_t* data, std::size_t n) {
        // A start answered without its hash is not hashed on: each piece first asks the clock.
        if (giveUpAt && HashClock::now() >= *giveUpAt) {
            // A failed digest update also returns false, so the flag is what tells a passed
            // deadline apart.
            gaveUp = true;
            return false;
        }
        return EVP_DigestUpdate(ctx.get(), data, n) == 1;
    };
    // Up to the size taken above; a file that shrank meanwhile ends the read as a failure (-4).
    const std::int64_t total = VL::Platform::readSequentially(fd, size, feed);
    // Tested before the total, or a passed deadline would be reported as a read error.
    if (gaveUp) return HashGaveUp;
    if (total < 0) return total;

    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(ctx.get(), digest, &length) != 1 || length != 20) return -4;
    hash = VL::Platform::Text::toHex(digest, length, VL::Platform::Text::HexCase::Upper);
    if (cacheable) ImageHashCache::keep(stamp, hash);
    return total;
}

void cacheSignerInfo(const std::string& hash, const SignerInfo& signer)
{
    signerCache().put(hash, signer);
}

bool lookupSignerInfo(const std::string& hash, SignerInfo& signer)
{
    // On a miss the caller's signer is left as it was.
    const auto kept = signerCache().find(hash);
    if (kept) signer = *kept;
    return kept.has_value();
}

std::size_t signerCacheSize()
{
    return signerCache().size();
}

bool readFromProcessFileHandle(int fd, std::string& hash, SignerInfo& signer,
                               std::optional<HashClock::time_point> giveUpAt)
{
    std::string text;
    const std::int64_t total = hashFileContents(fd, text, giveUpAt);
    // An empty file has a total of 0 and counts as a failure here.
    if (total < 1 || !isValidHash(text)) {
        VL_LOG(VL::Enums::LogLevel::ERROR, LogCategory::MONITOR,
               L"Failed reading from loaded image binary, totalRead=%lld, ErrorCode=%d", static_cast<long long>(total),
               errno);
        return false;
    }
    hash = text;
    // The key is the content, so copies of one file under different paths share a single signature
    // check.
    if (lookupSignerInfo(text, signer)) return true;
    FileSignature signature;
    const SignerInfo checked = signature.verify(L"", fd);
    // Kept whatever the check found, so the same content is not verified again while the entry
    // lasts.
    cacheSignerInfo(text, checked);
    signer = checked;
    return true;
}

}  // namespace VL::ProcessProvider::Process
