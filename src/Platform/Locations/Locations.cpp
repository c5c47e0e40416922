/*
 * Each function passes its variable's name and its default to one helper, which picks between
 * them.
 */
#include "Platform/Locations/Locations.h"

#include <cstdlib>

namespace VL::Platform::Locations {

namespace {
// An unset or empty variable counts as absent.
std::filesystem::path fromEnv(const char* name, std::filesystem::path fallback) {
    const char* v = std::getenv(name);
    return (v && *v) ? std::filesystem::path(v) : std::move(fallback);
}
}  // namespace

std::filesystem::path root() { return fromEnv("VL_ROOT", "/"); }

// With VL_ROOT=/tmp/a this gives /tmp/a/var/lib/vlagent/registry. The part after root() must stay
// relative, since an absolute path would replace the root.
std::filesystem::path registryDir() { return fromEnv("VL_REGISTRY_DIR", root() / "var/lib/vlagent/registry"); }

std::filesystem::path runtimeDir() { return fromEnv("VL_RUNTIME_DIR", root() / "run/vlagent"); }

// Not built on root(): VL_ROOT alone moves neither this nor the system files below.
std::filesystem::path profilesDir() { return fromEnv("VL_PROFILES_DIR", "/home"); }

std::filesystem::path utmpFile() { return fromEnv("VL_UTMP_FILE", "/run/utmp"); }

std::filesystem::path lastlogFile() { return fromEnv("VL_LASTLOG_FILE", "/var/log/lastlog"); }

std::filesystem::path machineIdFile() { return fromEnv("VL_MACHINE_ID_FILE", "/etc/machine-id"); }

}  // namespace VL::Platform::Locations
