#include "Keelhold/ProcessEvaluator/ModuleWriters.h"

#include <sys/stat.h>

#include "Keelhold/PolicyEvaluator/SettingsCache.h"
#include "Platform/Environment/MountProvenanceIndex.h"
#include "Platform/Environment/FileStamp.h"
#include "Platform/Token/Token.h"
#include "VlAgentCommon/Enums/Enums.h"

namespace VL::ProcessEvaluator::ProcessManager {

namespace {

bool writableByOthers(const VL::ProcessProvider::ProcessEvent& event)
{
    if (!event.fileHandle) return false;
    const auto pid = static_cast<pid_t>(static_cast<std::uint32_t>(event.processId));
    bool writable = false;
    event.fileHandle->use([&](int fd) {
        // Only what may be stat'ed: a user's mount is judged without a hash already; a memfd's
        // writer is its user. The start's own table was read on its user's lane, if at all:
        // nothing here waits on it.
        const auto provenance = VL::Platform::MountProvenanceIndex::shared().knownOriginOf(fd, pid).provenance;
        if (provenance != VL::Platform::MountProvenance::Local && provenance != VL::Platform::MountProvenance::Memory)
            return 0u;
        const auto stamp = VL::Platform::FileStamp::ofDescriptor(fd);
        if (stamp.error != 0) return 0u;
        writable = stamp.owner != 0 || (stamp.mode & (S_IWGRP | S_IWOTH)) != 0;
        return 0u;
    });
    return writable;
}

}  // namespace

bool refusesWritableModule(const VL::ProcessProvider::ProcessEvent& event, const VL::Store::MainStoreReader& reader)
{
    if (!event.module) return false;
    const auto system =
        VL::PolicyEvaluator::PolicyEvaluatorImpl::SettingsCache::get(reader, VL::Platform::Token::LocalSystemSid);
    if (!system || !system->IsLockdownEnabled ||
        system->RequestedLockdownMode != VL::Enums::ClientLockdownMode::Enabled)
        return false;
    return writableByOthers(event);
}

}  // namespace VL::ProcessEvaluator::ProcessManager
