#pragma once
// The run-time files of one service below $VL_RUNTIME_DIR/services/ (folder 0755):
//   <name>.status  the last status, JSON, written only by the service's supervisor (atomic
//                  replace); it stays after the supervisor ended, so the last exit codes read back
//   <name>.sock    the supervisor's control socket (0600; peers must be root or its own user)
//   <name>.lock    holds an open-file-description lock for as long as a supervisor lives
//                  (0600: nobody else may lock it and so keep a supervisor from starting)
// File names use the service name lower-cased (service names ignore case).
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "Platform/Service/ServiceTypes.h"

namespace VL::Platform::Service::Files {

// A service name fit for the database and the file names: 1 to 256 characters, none of them
// "/", "\", a control character or a zero; not "." or "..".
bool validName(const std::wstring& name);

std::filesystem::path servicesDir();
std::filesystem::path statusPath(const std::wstring& name);
std::filesystem::path socketPath(const std::wstring& name);
std::filesystem::path lockPath(const std::wstring& name);

// Creates the services folder (and its parents) when missing.
bool ensureServicesDir();

struct StatusRecord {
    ServiceStatus status;
    pid_t supervisorPid = 0;
    std::uint64_t supervisorStartTicks = 0;  // its start time (/proc/<pid>/stat), 0 unknown
};
bool writeStatus(const std::wstring& name, const StatusRecord& record);
std::optional<StatusRecord> readStatus(const std::wstring& name);
void removeStatus(const std::wstring& name);

// The supervisor's life lock. tryAcquire opens (creating) the lock file and takes the lock;
// the descriptor (close-on-exec) is returned, or -1 when a supervisor holds it or the file
// could not be opened. supervisorAlive tests without taking it; a caller that may not open
// the lock file (not root, querying a service root runs) is told instead whether the process
// the status file names as the supervisor still runs (same pid and start time), as Windows
// lets every user see whether a service runs.
int tryAcquireLock(const std::wstring& name);
bool supervisorAlive(const std::wstring& name);

}  // namespace VL::Platform::Service::Files
