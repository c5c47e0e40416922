/*
 * Gets a handle on the parent process by comparing the parent pid before and after opening it.
 */
#include "Platform/Process/ParentProcess.h"

#include <unistd.h>

namespace VL::Platform {

std::shared_ptr<ProcessHandle> openParentProcess()
{
    const pid_t parent = ::getppid();
    if (parent <= 1) return nullptr;
    auto handle = ProcessHandle::open(parent);
    if (!handle || ::getppid() != parent) return nullptr;
    return handle;
}

}  // namespace VL::Platform
