#pragma once
// Marks a FUSE file system that only its daemon's user may reach: mounted without allow_other,
// the kernel refuses every other user's look at it (root's included), and a fanotify mark needs
// read permission on the mount's root. The mark is made by a short-lived child of the driver
// that becomes that user (uid and gid, no groups) and keeps CAP_SYS_ADMIN alone, which a mount
// or file-system mark needs. No thread of the driver itself ever runs as the user: the user
// could send it SIGKILL or SIGSTOP, and those stop the whole driver. The child holds nothing
// else of the driver's: it cannot be traced by the user (its capability is not theirs), and a
// child the daemon keeps waiting, or the user stops, is killed after `patience`.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>

#include "Marking.h"

namespace VlDriver {

// `mountRoot`: an O_PATH descriptor of the mount's root. `error` says why nothing was marked.
Marked markAsOwner(int group, std::uint64_t mask, int mountRoot, uid_t uid, gid_t gid,
                   std::chrono::milliseconds patience, std::string& error);

}  // namespace VlDriver
