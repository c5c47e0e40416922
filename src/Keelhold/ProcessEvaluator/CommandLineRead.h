#pragma once
// The command line of a request's process, read on its user's lane (UserLanes): reading it
// reads the process's memory (the held exec's arguments, or /proc/<pid>/cmdline), which its
// user can make wait for ever. The evaluation's thread waits at most the lane's deadline; a
// line not read by then, or not readable, is unknown and left empty.
#include <sys/types.h>

#include <memory>
#include <string>

#include "Platform/Process/ProcessHandle.h"

namespace VL::ProcessEvaluator::ProcessManager {

// The held exec's arguments for a driver request, the process's own line otherwise.
std::wstring readCommandLine(const std::shared_ptr<VL::Platform::ProcessHandle>& process, uid_t uid, bool fromDriver);

}  // namespace VL::ProcessEvaluator::ProcessManager
