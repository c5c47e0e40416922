#pragma once
// What a test leaves behind when it is ended before its destructors run (SIGKILL, a CTest
// time-out): test accounts and folders below /tmp. Each is marked with its creating process
// (pid and start time, so a reused pid does not count), and the next creation of the same kind
// removes those whose creator is gone. Only names of ours with a mark are ever touched.
#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>

namespace VL::Test {

// This process's mark: "<pid>-<start time in clock ticks since boot>".
std::string creatorMark();
// The mark of process `pid`, none when it does not run.
std::optional<std::string> creatorMarkOf(pid_t pid);
// True when `mark` is well formed and its process no longer runs (or its pid is another's now).
bool creatorGone(const std::string& mark);

// Removes the folders `<base>/<prefix><mark>.<anything>` whose creator is gone, detaching any
// mount left inside first; the number removed.
int sweepFolders(const std::filesystem::path& base, const std::string& prefix);

// Detaches every mount at or below `folder` (deepest first) in this process's namespace.
void detachMountsBelow(const std::filesystem::path& folder);

}  // namespace VL::Test
