#pragma once
// Whether a process belongs to an interactive user session, in place of the INTERACTIVE and
// SERVICE groups of a Windows token:
//   Service      its cgroup lies under system.slice (started by the service manager);
//   Interactive  it runs in a user session (its cgroup lies under user.slice, or its owner
//                has a USER_PROCESS entry in the utmp file) and its environment names a
//                display (DISPLAY or WAYLAND_DISPLAY, non-empty);
//   Other        anything else, or facts that cannot be read.
// The display test keeps ssh sessions and cron jobs without a display from counting.
#include <sys/types.h>

#include <filesystem>

namespace VL::Platform::Sessions {

enum class ProcessSession { Interactive, Service, Other };

ProcessSession classifyProcess(pid_t pid, const std::filesystem::path& utmpFile);
ProcessSession classifyProcess(pid_t pid);   // the system's utmp file (Locations::utmpFile)

}  // namespace VL::Platform::Sessions
