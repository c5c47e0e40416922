#pragma once
// The one reader of mount tables (/proc/self/mountinfo, /proc/<pid>/mountinfo, a test's file),
// with one cap for all: a table past MaxMountInfoBytes or MaxMountInfoLines is not read at
// all (a user can make a namespace of many mounts; a cut table would hide some of them), and
// the caller treats its mounts as not found.
#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <optional>
#include <vector>

#include "Platform/Environment/MountTable.h"

namespace VL::Platform {

constexpr std::size_t MaxMountInfoBytes = 64u << 20;
constexpr std::size_t MaxMountInfoLines = 500000;

// The parsed table; nullopt when the file cannot be read or is past a cap.
std::optional<std::vector<MountEntry>> readMountInfo(const std::filesystem::path& file);
// The table behind `fd`, an open mountinfo file, read again from its start (a namespace
// followed through the descriptor, which outlives the process it was opened through).
std::optional<std::vector<MountEntry>> readMountInfoAt(int fd);
// The same with a cap in mounts: the read stops at the first line past `maxMounts` (the
// kernel's time for a table grows with its mounts, so nothing past the cap is asked for).
std::optional<std::vector<MountEntry>> readMountInfoAt(int fd, std::size_t maxMounts);
// The table of the mount namespace of process `pid`, as that process sees it.
std::optional<std::vector<MountEntry>> readMountInfoOf(pid_t pid);

}  // namespace VL::Platform
