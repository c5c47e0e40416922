/*
 * Serves one user's drive list from a cache shared by the whole process. An entry is stamped with
 * the drive map and mount table generations and handed out only while both equal the current pair.
 * Otherwise the list is built through the caller's runner, stored under the new stamp and
 * returned.
 */
#include "Platform/Environment/UserDriveCache.h"

#include "Platform/Environment/MountChanges.h"
#include "Platform/Environment/PerUserCache.h"

#include <cstdint>
#include <utility>

namespace VL::Platform {

namespace {

using Generations = std::pair<std::uint64_t, std::uint64_t>;

struct Entry {
    Generations generations;
    std::shared_ptr<const std::vector<DriveInfo>> drives;
};

}  // namespace

std::shared_ptr<const std::vector<DriveInfo>> UserDriveCache::list(uid_t uid, const Runner& runAsUser,
                                                                   std::uint64_t driveMapGeneration)
{
    static PerUserCache<Entry> cache(kMaxUsers);
    // Read before the drives, so a change made while they are built moves them on again.
    const Generations now{driveMapGeneration, MountChanges::generation()};
    // A list stamped (3, 7) is dropped as soon as either number moves, for example to (3, 8).
    if (const auto kept = cache.find(uid, [&](const Entry& e) { return e.generations == now; })) {
        return kept->drives;
    }
    auto drives = std::make_shared<std::vector<DriveInfo>>();
    // The result is captured by reference, so the runner has to finish the call before it returns.
    auto build = [&drives] { *drives = UserDrives::list(); };
    if (runAsUser) {
        runAsUser(build);
    } else {
        build();
    }
    cache.keep(uid, Entry{now, drives});
    return drives;
}

}  // namespace VL::Platform
