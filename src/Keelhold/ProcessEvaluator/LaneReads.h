#pragma once
// The facts of a request's process that read what its user controls, each read on the user's
// lane (UserLanes): the command line reads the process's memory (the held exec's arguments, or
// /proc/<pid>/cmdline), the package facts a file below the process's own root. The user can
// make either wait for ever; the evaluation's thread waits at most the lane's deadline, and a
// fact not read by then, or not readable, is unknown.
#include <sys/types.h>

#include <memory>
#include <string>

#include "Keelhold/ProcessEvaluator/ProcessInfo.h"
#include "Platform/DeviceChannel/SharedHandle.h"
#include "Platform/Process/ProcessHandle.h"

namespace VL::ProcessEvaluator::ProcessManager {

// The held exec's arguments for a driver request, the process's own line otherwise; empty
// when unknown.
std::wstring readCommandLine(const std::shared_ptr<VL::Platform::ProcessHandle>& process, uid_t uid, bool fromDriver);

// applyPackageFacts on the lane; `record` unchanged when unknown (an ordinary process).
void readPackageFacts(const std::shared_ptr<VL::Platform::ProcessHandle>& process,
                      const VL::Platform::SharedHandlePtr& image, uid_t uid, ProcessInfo& record);

}  // namespace VL::ProcessEvaluator::ProcessManager
