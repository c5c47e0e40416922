#pragma once
// What /proc tells about one process: its parent and its start time (clock ticks since boot,
// which with the pid names the process: pids are reused, start times of one pid are not).
#include <cstdint>

namespace VlDriver {

// False when the process is gone or its stat is unreadable.
bool readProcessStat(std::uint32_t pid, std::uint32_t& parent, std::uint64_t& startTime);
// Its process group and session; false when it is gone.
bool readProcessGroups(std::uint32_t pid, std::uint32_t& group, std::uint32_t& session);

}  // namespace VlDriver
