#pragma once
// The process that started this one. On Linux the parent is getppid(): an orphan has been
// handed to init (1) or to a subreaper, so the parent is opened by pid and the pid is read
// again afterwards; a parent that ended in between (the value changed) counts as none, since
// the pid may already name another process.
#include <memory>

#include "Platform/Process/ProcessHandle.h"

namespace VL::Platform {

// The parent's handle, nullptr when there is none (already ended, or init).
std::shared_ptr<ProcessHandle> openParentProcess();

}  // namespace VL::Platform
