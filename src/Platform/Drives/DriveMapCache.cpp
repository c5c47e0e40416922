/*
 * Holds one shared drive map and reloads it when the registry key's generation has moved; callers
 * keep the map they got even after a reload.
 */
#include "Platform/Drives/DriveMapCache.h"

#include "Platform/Registry/KeyChanges.h"

#include <mutex>

namespace VL::Platform {

namespace {

struct Cache {
    std::shared_ptr<Registry::KeyChanges> changes = Registry::KeyChanges::shared(DriveMap::kRegistryKey, true);
    std::mutex mutex;
    std::uint64_t generation = 0;
    std::shared_ptr<const DriveMap> map;
};

Cache& cache()
{
    static Cache c;
    return c;
}

}  // namespace

std::uint64_t DriveMapCache::generation() { return cache().changes->generation(); }

std::shared_ptr<const DriveMap> DriveMapCache::current()
{
    Cache& c = cache();
    // Taken before the load: a change during the load then leaves an older number stored, and the
    // next call reads again.
    const std::uint64_t now = c.changes->generation();
    std::lock_guard<std::mutex> lock(c.mutex);
    if (!c.map || now != c.generation) {
        c.map = std::make_shared<const DriveMap>(DriveMap::load());
        c.generation = now;
    }
    return c.map;
}

}  // namespace VL::Platform
