#pragma once
// Protection of the calling process against other processes of its own user: the stand-in
// for a process access list that denies the process's own user every right. It is the one
// call behind the service's process protection (SetProcessProtection) and behind the access
// lists that the scanner and the UI programs set on themselves (setProcessDacl).
//
// On Linux: prctl(PR_SET_DUMPABLE, 0), so processes of the same user may neither ptrace it nor
// read its memory through /proc (root keeps CAP_SYS_PTRACE, as an administrator keeps
// SeDebugPrivilege). Not kept: the choice of trustee and rights; the setting is undone by
// execve of a readable program.
// This layer does not log.
#include <cstdint>

namespace VL::Platform::Protection {

// 0, or the errno of the failed call.
std::uint32_t denyAccessToOwnUser();

// Whether the calling process is protected so.
bool isProtected();

}  // namespace VL::Platform::Protection
