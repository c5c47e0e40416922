#pragma once
// Asking a program to close, in place of posting WM_CLOSE to its windows: SIGTERM through the
// process's pidfd (a GUI program ends, or closes its window, on it). The caller waits for the
// end and kills (ProcessHandle::terminate) when it does not come.
#include "Platform/Process/ProcessHandle.h"

namespace VL::Platform {

// False when the signal could not be sent (the process has ended already, for one).
bool askToEnd(const ProcessHandle& process);

}  // namespace VL::Platform
