#pragma once
// Every folder the platform layer uses, from the environment, so a whole agent can run in a
// private folder without root:
//   VL_ROOT          base of the defaults below (default "/")
//   VL_REGISTRY_DIR  the registry stand-in (default $VL_ROOT/var/lib/vlagent/registry)
//   VL_RUNTIME_DIR   sockets and status files (default $VL_ROOT/run/vlagent)
//   VL_PROFILES_DIR  where user profiles live (default /home)
// and the system files the platform reads facts from, so tests can hand in fixtures:
//   VL_UTMP_FILE        the logged-in sessions (default /run/utmp)
//   VL_LASTLOG_FILE     each account's last logon (default /var/log/lastlog)
//   VL_MACHINE_ID_FILE  the machine's id (default /etc/machine-id)
// Read afresh on every call: tests change the environment between cases.
#include <filesystem>

namespace VL::Platform::Locations {

std::filesystem::path root();
std::filesystem::path registryDir();
std::filesystem::path runtimeDir();
std::filesystem::path profilesDir();
std::filesystem::path utmpFile();
std::filesystem::path lastlogFile();
std::filesystem::path machineIdFile();

}  // namespace VL::Platform::Locations
