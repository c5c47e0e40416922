#pragma once
// Whether the service's mount table may have changed, asked without blocking: a number that
// moves on with each change. By POLLPRI on /proc/self/mountinfo, which the kernel raises once
// per open file for each change of the mount namespace; a fixture file named by
// VL_MOUNTINFO_FILE by its FileStamp instead; a changed VL_MOUNTINFO_FILE or VL_SYS_BLOCK_DIR
// counts as a change. The namespace is the one the process was in at its first call.
// Thread-safe.
#include <cstdint>

namespace VL::Platform {

class MountChanges {
public:
    static std::uint64_t generation();
};

}  // namespace VL::Platform
