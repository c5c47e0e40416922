#pragma once
// Another machine-wide listener beside a test's own: the driver of an agent that runs on this
// machine (run.sh's) holds the test's starts too, and answers them before or after the test's.
#include <sys/types.h>

#include <filesystem>
#include <string>

namespace VL::Test {

// A process other than `ours` and this one whose fanotify group holds starts or opens of the file
// system `device`, or of the mount `mountId` (-1: none): "pid N: its command"; empty when none.
std::string otherListenerOf(dev_t device, int mountId, pid_t ours);

// The same for the file system and the mount that `path` lies on (asked of the path itself, so
// not for a mount whose daemon may stall).
std::string otherListenerOf(const std::filesystem::path& path, pid_t ours);

}  // namespace VL::Test
