#pragma once
// The drives each user sees (UserDrives::list, built while the caller's runner impersonates the
// user), kept per user and built again only when the drive map (DriveMapCache::generation, which
// the caller reads and hands in, as it reads it for more than this) or the mount table
// (MountChanges) may have changed since. The change checks run outside the runner: a watch set
// up under a user's identity could miss folders the user may not read.
// Thread-safe; no lock is held while the runner runs.
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "Platform/Environment/UserDrives.h"

namespace VL::Platform {

class UserDriveCache {
public:
    using Runner = std::function<void(const std::function<void()>&)>;

    static std::shared_ptr<const std::vector<DriveInfo>> list(uid_t uid, const Runner& runAsUser,
                                                              std::uint64_t driveMapGeneration);

    // Past this many users the cache starts over.
    static constexpr std::size_t kMaxUsers = 64;
};

}  // namespace VL::Platform
