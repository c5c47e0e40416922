/*
 * Returns the caller's Linux thread id through gettid.
 */
#include "Platform/Thread/ThreadId.h"

#include <unistd.h>

namespace VL::Platform {

std::uint32_t currentThreadId()
{
    return static_cast<std::uint32_t>(::gettid());
}

}  // namespace VL::Platform
