#pragma once
// What /proc tells about one process: its parent and its start time (clock ticks since boot,
// which with the pid names the process: pids are reused, start times of one pid are not), its
// process group and session, its real user, its cgroups. Each read costs the same however many
// threads the process has.
#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace VlDriver {

// False when the process is gone or its stat is unreadable.
bool readProcessStat(std::uint32_t pid, std::uint32_t& parent, std::uint64_t& startTime);
// Its process group and session; false when it is gone.
bool readProcessGroups(std::uint32_t pid, std::uint32_t& group, std::uint32_t& session);
// Its real user id (the first of /proc/<pid>/status's Uid line); nullopt when it is gone.
std::optional<uid_t> readProcessUser(std::uint32_t pid);
// /proc/<pid>/cgroup as it reads, one line per hierarchy; empty when it is gone.
std::string readProcessCgroups(std::uint32_t pid);
// The pids /proc lists now.
std::vector<std::uint32_t> listProcesses();

}  // namespace VlDriver
