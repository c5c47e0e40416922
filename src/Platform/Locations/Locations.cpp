#include "Platform/Locations/Locations.h"

#include <cstdlib>

namespace VL::Platform::Locations {

namespace {
// An unset or empty variable counts as absent.
const char* env(const char* name) {
    const char* v = std::getenv(name);
    return (v && *v) ? v : nullptr;
}

std::filesystem::path underRoot(const char* relative) {
    return root() / relative;
}
}  // namespace

std::filesystem::path root() {
    const char* v = env("VL_ROOT");
    return v ? std::filesystem::path(v) : std::filesystem::path("/");
}

std::filesystem::path registryDir() {
    const char* v = env("VL_REGISTRY_DIR");
    return v ? std::filesystem::path(v) : underRoot("var/lib/vlagent/registry");
}

std::filesystem::path runtimeDir() {
    const char* v = env("VL_RUNTIME_DIR");
    return v ? std::filesystem::path(v) : underRoot("run/vlagent");
}

std::filesystem::path profilesDir() {
    const char* v = env("VL_PROFILES_DIR");
    return v ? std::filesystem::path(v) : std::filesystem::path("/home");
}

}  // namespace VL::Platform::Locations
