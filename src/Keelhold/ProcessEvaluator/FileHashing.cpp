#include "Keelhold/ProcessEvaluator/ProcessInspection.h"

#include "Keelhold/FileSignature/FileSignature.h"
#include "VlAgentCommon/Enums/Enums.h"
#include "VlAgentCommon/Logger/Logger.h"

#include <openssl/evp.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <atomic>
#include <thread>
#include <vector>
#include <list>
#include <mutex>
#include <new>
#include <shared_mutex>
#include <unordered_map>

namespace VL::ProcessProvider::Process {

namespace {

constexpr std::size_t ReadSize = 65536;
// Below this size a second thread costs more than it saves.
constexpr std::uint64_t PipelineThreshold = 8u << 20;
constexpr std::size_t PipelineDepth = 4;
// Each hand-over between the threads carries two reads; the four slots
// (512 KiB) stay in the caches, larger rings measured slower.
constexpr std::size_t SlotSize = 2 * ReadSize;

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

// Reads of 64 KiB up to the size taken at the start; a read of nothing
// before that size is reached means the file shrank: a failure (-4).
template <class Feed>
std::int64_t readDirect(int fd, std::uint64_t size, Feed& feed)
{
    std::unique_ptr<std::uint8_t[]> buffer(new (std::nothrow) std::uint8_t[ReadSize]);
    if (!buffer) return -2;
    std::uint64_t total = 0;
    while (total < size) {
        const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(ReadSize, size - total));
        const ssize_t n = ::pread(fd, buffer.get(), want, static_cast<off_t>(total));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return -4;
        if (!feed(buffer.get(), static_cast<std::size_t>(n))) return -4;
        total += static_cast<std::uint64_t>(n);
    }
    return static_cast<std::int64_t>(total);
}

// The same reads for large files, done by a second thread a few buffers
// ahead, so copying from the page cache overlaps the hashing. The two
// threads hand slots over through two counters (atomic wait and notify).
template <class Feed>
std::int64_t readPipelined(int fd, std::uint64_t size, Feed& feed)
{
    struct Slot {
        std::unique_ptr<std::uint8_t[]> data;
        std::size_t length = 0;
    };
    std::vector<Slot> slots(PipelineDepth);
    for (auto& slot : slots) {
        slot.data.reset(new (std::nothrow) std::uint8_t[SlotSize]);
        if (!slot.data) return -2;
    }
    // published: the count of filled slots times 4 plus the reader's state;
    // consumed: slots the hasher has given back, or StopMark to end the reader.
    // Each side waits for the other's counter to change.
    enum : std::uint64_t { Running = 0, Done = 1, Failed = 2 };
    constexpr std::uint64_t StopMark = ~std::uint64_t(0);
    std::atomic<std::uint64_t> published{0}, consumed{0};

    std::thread reader([&] {
        std::uint64_t offset = 0;
        std::uint64_t index = 0;
        while (offset < size) {
            for (;;) {
                const std::uint64_t seen = consumed.load(std::memory_order_acquire);
                if (seen == StopMark) return;
                if (index - seen < PipelineDepth) break;
                consumed.wait(seen, std::memory_order_acquire);
            }
            Slot& slot = slots[index % PipelineDepth];
            std::size_t length = 0;
            ssize_t n = 1;
            while (length < SlotSize && offset + length < size) {
                const std::size_t want =
                    static_cast<std::size_t>(std::min<std::uint64_t>(ReadSize, size - offset - length));
                n = ::pread(fd, slot.data.get() + length, want, static_cast<off_t>(offset + length));
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) break;
                length += static_cast<std::size_t>(n);
            }
            if (n <= 0) {
                published.store(index * 4 + Failed, std::memory_order_release);
                published.notify_one();
                return;
            }
            slot.length = length;
            offset += length;
            ++index;
            published.store(index * 4 + Running, std::memory_order_release);
            published.notify_one();
        }
        published.store(index * 4 + Done, std::memory_order_release);
        published.notify_one();
    });

    std::uint64_t total = 0;
    bool failed = false;
    std::uint64_t index = 0;
    for (;;) {
        std::uint64_t seen = published.load(std::memory_order_acquire);
        while (seen / 4 == index && seen % 4 == Running) {
            published.wait(seen, std::memory_order_acquire);
            seen = published.load(std::memory_order_acquire);
        }
        if (seen / 4 == index) {
            failed = seen % 4 == Failed;
            break;
        }
        Slot& slot = slots[index % PipelineDepth];
        if (!feed(slot.data.get(), slot.length)) {
            failed = true;
            break;
        }
        total += slot.length;
        ++index;
        consumed.store(index, std::memory_order_release);
        consumed.notify_one();
    }
    consumed.store(StopMark, std::memory_order_release);
    consumed.notify_one();
    reader.join();
    return failed ? -4 : static_cast<std::int64_t>(total);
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
    return hashFileContents(fd, hash, PipelineThreshold);
}

std::int64_t hashFileContents(int fd, std::string& hash, std::uint64_t readAheadFrom)
{
    hash.clear();
    struct stat info {};
    if (fd < 0 || ::fstat(fd, &info) != 0) return -3;
    const auto size = static_cast<std::uint64_t>(info.st_size);
    // Read once from start to end: let the kernel read ahead generously.
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);

    std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha1(), nullptr) != 1) return -4;
    auto feed = [&](const std::uint8_t* data, std::size_t n) {
        return EVP_DigestUpdate(ctx.get(), data, n) == 1;
    };
    const std::int64_t total = size >= readAheadFrom ? readPipelined(fd, size, feed) : readDirect(fd, size, feed);
    if (total < 0) return total;

    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(ctx.get(), digest, &length) != 1 || length != 20) return -4;
    static const char digits[] = "0123456789ABCDEF";
    hash.reserve(40);
    for (unsigned i = 0; i < length; ++i) {
        hash.push_back(digits[digest[i] >> 4]);
        hash.push_back(digits[digest[i] & 15]);
    }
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
