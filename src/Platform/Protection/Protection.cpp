/*
 * Clears the calling process's dumpable flag and reads it back from the kernel, keeping no state
 * here.
 */
#include "Platform/Protection/Protection.h"

#include <sys/prctl.h>

#include <cerrno>

namespace VL::Platform::Protection {

std::uint32_t denyAccessToOwnUser() {
    return ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) == 0 ? 0u : static_cast<std::uint32_t>(errno);
}

// A failed read (-1) counts as unprotected.
bool isProtected() { return ::prctl(PR_GET_DUMPABLE, 0, 0, 0, 0) == 0; }

}  // namespace VL::Platform::Protection
