#pragma once
// The mount an open file lies on, told without any call that reaches the file's own file
// system: the mount id from /proc/self/fdinfo/<fd> and that mount's line of a mount table
// (/proc/self/mountinfo, or that of a process in another mount namespace). A FUSE daemon is
// never asked (no fstat, fstatfs or read of the file), so it can neither make the question
// wait nor shape its answer.
#include <sys/types.h>

#include <optional>

#include "Platform/Environment/MountTable.h"

namespace VL::Platform {

// How a file on the mount may be read by the service.
enum class ImageFileSystem {
    Local,       // a local disk or memory file system: reads are quick and answer the same to all
    Slow,        // network, FUSE of root's, pseudo and any other: a read may take long or block
    UserDaemon,  // FUSE served by a user's daemon: never opened, stat'ed nor read
    Unknown,     // the mount cannot be found: treated as UserDaemon
};

ImageFileSystem classifyMount(const MountEntry& mount);

// The mount of the open file `fd` (owned by the caller for the call), looked up in the
// service's own mount table and then in that of process `pid` (0: none); nullopt when the
// descriptor or its mount cannot be found.
std::optional<MountEntry> mountOfDescriptor(int fd, pid_t pid = 0);

// classifyMount of mountOfDescriptor; Unknown when no mount is found.
ImageFileSystem imageFileSystemOf(int fd, pid_t pid = 0);

}  // namespace VL::Platform
