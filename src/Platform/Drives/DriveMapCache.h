#pragma once
// The drive map as DriveMap::load() gives it, read again only when the registry's drive map key
// or one of its drive subkeys may have changed (Registry::KeyChanges): program starts read it
// several times each. The first call after a write of the registry returns has the new map.
// Thread-safe.
#include <cstdint>
#include <memory>

#include "Platform/Drives/DriveMap.h"

namespace VL::Platform {

class DriveMapCache {
public:
    static std::shared_ptr<const DriveMap> current();
    // Moves on each time the drive map may have changed; what current() gives changes only then.
    static std::uint64_t generation();
};

}  // namespace VL::Platform
