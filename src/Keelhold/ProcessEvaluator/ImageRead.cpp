#include "Keelhold/ProcessEvaluator/ImageRead.h"

#include <sys/stat.h>

#include "Keelhold/ProcessEvaluator/ImageHashCache.h"
#include "Keelhold/ProcessEvaluator/ProcessQueries.h"
#include "Platform/Environment/DescriptorMount.h"
#include "Platform/Environment/FileStamp.h"

namespace VL::ProcessEvaluator::ProcessManager {

namespace Process = VL::ProcessProvider::Process;
using VL::Platform::ImageFileSystem;

namespace {

// A local file: the cache serves it, or it is small enough to hash on the worker.
bool hashesQuickly(int fd)
{
    const auto stamp = VL::Platform::FileStamp::ofDescriptor(fd);
    if (stamp.error != 0 || !S_ISREG(stamp.mode)) return true;  // nothing to read: fails at once
    if (static_cast<std::uint64_t>(stamp.size) <= LargeImageBytes) return true;
    std::string kept;
    return Process::ImageHashCache::cacheable(fd, stamp) && Process::ImageHashCache::find(stamp, kept);
}

}  // namespace

ImageFacts ImageFacts::unhashed(std::wstring because, bool touch)
{
    ImageFacts facts;
    facts.mayTouch = touch;
    facts.unhashedBecause = std::move(because);
    return facts;
}

ImageRoute routeOf(const VL::ProcessProvider::ProcessEvent& event)
{
    if (!event.fileHandle) return ImageRoute::Untouchable;
    const auto pid = static_cast<pid_t>(static_cast<std::uint32_t>(event.processId));
    ImageRoute route = ImageRoute::Untouchable;
    event.fileHandle->use([&](int fd) {
        switch (VL::Platform::imageFileSystemOf(fd, pid)) {
        case ImageFileSystem::Local:
            route = hashesQuickly(fd) ? ImageRoute::Quick : ImageRoute::Large;
            break;
        case ImageFileSystem::Slow:
            route = ImageRoute::SlowFileSystem;
            break;
        case ImageFileSystem::UserDaemon:
        case ImageFileSystem::Unknown:
            route = ImageRoute::Untouchable;
            break;
        }
        return 0u;
    });
    return route;
}

ImageFacts readImage(const VL::ProcessProvider::ProcessEvent& event, std::chrono::steady_clock::time_point giveUpAt)
{
    if (!event.fileHandle) return ImageFacts::unhashed(L"no descriptor of the image", false);
    ImageFacts facts;
    std::string hash;
    bool read = false;
    bool late = false;
    event.fileHandle->use([&](int fd) {
        read = Process::readFromProcessFileHandle(fd, hash, facts.signer, giveUpAt);
        late = !read && std::chrono::steady_clock::now() >= giveUpAt;
        return 0u;
    });
    if (!read) return ImageFacts::unhashed(late ? L"not hashed within the time a start may wait" : L"not readable", true);
    facts.hashed = true;
    facts.hash.assign(hash.begin(), hash.end());
    return facts;
}

}  // namespace VL::ProcessEvaluator::ProcessManager
