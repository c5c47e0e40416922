#include "Platform/Environment/UserDriveCache.h"

#include "Platform/Environment/MountChanges.h"

#include <cstdint>
#include <map>
#include <mutex>
#include <utility>

namespace VL::Platform {

namespace {

using Generations = std::pair<std::uint64_t, std::uint64_t>;

struct Entry {
    Generations generations;
    std::shared_ptr<const std::vector<DriveInfo>> drives;
};

struct Cache {
    std::mutex mutex;
    std::map<uid_t, Entry> users;
};

Cache& cache()
{
    static Cache c;
    return c;
}

}  // namespace

std::shared_ptr<const std::vector<DriveInfo>> UserDriveCache::list(uid_t uid, const Runner& runAsUser,
                                                                   std::uint64_t driveMapGeneration)
{
    // Read before the drives, so a change made while they are built moves them on again.
    const Generations now{driveMapGeneration, MountChanges::generation()};
    Cache& c = cache();
    {
        std::lock_guard<std::mutex> lock(c.mutex);
        const auto it = c.users.find(uid);
        if (it != c.users.end() && it->second.generations == now) {
            return it->second.drives;
        }
    }
    auto drives = std::make_shared<std::vector<DriveInfo>>();
    auto build = [&drives] { *drives = UserDrives::list(); };
    if (runAsUser) {
        runAsUser(build);
    } else {
        build();
    }
    std::lock_guard<std::mutex> lock(c.mutex);
    if (c.users.size() >= kMaxUsers && c.users.count(uid) == 0) {
        c.users.clear();
    }
    c.users[uid] = Entry{now, drives};
    return drives;
}

}  // namespace VL::Platform
