#include "Keelhold/ProcessEvaluator/ImageRead.h"

#include <sys/stat.h>

#include "Keelhold/PolicyEvaluator/SettingsCache.h"
#include "Keelhold/ProcessEvaluator/ImageHashCache.h"
#include "Keelhold/ProcessEvaluator/ProcessQueries.h"
#include "Platform/Drives/DriveMapCache.h"
#include "Platform/Environment/FileStamp.h"
#include "Platform/Environment/MountProvenanceIndex.h"
#include "Platform/Token/Token.h"
#include "VlAgentCommon/Store/StoreReader.h"

namespace VL::ProcessEvaluator::ProcessManager {

namespace Process = VL::ProcessProvider::Process;
using VL::Platform::MountProvenance;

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

// The rule path of an image whose mount is of another namespace: the Windows form of its
// initial-namespace path, empty when it has none.
std::wstring rulePathOf(const std::optional<std::string>& initialPath)
{
    if (!initialPath) return {};
    return VL::Platform::DriveMapCache::current()->toWindows(*initialPath).value_or(std::wstring());
}

// Under lockdown a hash lets content run: a layer that a user's overlay names may since be their
// daemon's, which can show the service an inventoried program's bytes and the kernel others.
bool machineInLockdown()
{
    const VL::Store::MainStoreReader reader;
    const auto system =
        VL::PolicyEvaluator::PolicyEvaluatorImpl::SettingsCache::get(reader, VL::Platform::Token::LocalSystemSid);
    return system && system->IsLockdownEnabled;
}

}  // namespace

ImageFacts ImageFacts::unhashed(std::wstring because, bool touch)
{
    ImageFacts facts;
    facts.mayTouch = touch;
    facts.unhashedBecause = std::move(because);
    return facts;
}

ImageWay wayOf(const VL::ProcessProvider::ProcessEvent& event, bool mayRead)
{
    ImageWay way;
    if (!event.fileHandle) {
        way.untouchableBecause = L"no descriptor of the image";
        return way;
    }
    const auto pid = static_cast<pid_t>(static_cast<std::uint32_t>(event.processId));
    event.fileHandle->use([&](int fd) {
        auto& index = VL::Platform::MountProvenanceIndex::shared();
        const auto origin = mayRead ? index.originOf(fd, pid) : index.knownOriginOf(fd, pid);
        const bool rootsMount = origin.provenance == MountProvenance::Local || origin.provenance == MountProvenance::Slow;
        if (!origin.initialNamespace || !rootsMount) way.rulePath = rulePathOf(origin.initialNamespacePath);
        switch (origin.provenance) {
        case MountProvenance::Local:
        case MountProvenance::Memory:
            way.route = hashesQuickly(fd) ? ImageRoute::Quick : ImageRoute::Large;
            break;
        case MountProvenance::UserStacked:
            if (machineInLockdown()) {
                way.untouchableBecause = L"on an overlay a user stacked, under lockdown";
                break;
            }
            // Its layers are the user's word: read in the user's turn, off the pool.
            way.route = ImageRoute::SlowFileSystem;
            break;
        case MountProvenance::Slow:
            way.route = ImageRoute::SlowFileSystem;
            break;
        case MountProvenance::UserControlled:
            way.untouchableBecause = L"on a mount a user controls";
            break;
        case MountProvenance::Unknown:
            way.untouchableBecause = L"on a mount not found";
            break;
        }
        return 0u;
    });
    return way;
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
