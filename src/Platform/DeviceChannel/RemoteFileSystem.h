#pragma once
// Whether an open file lies on a network file system (NFS, SMB, CIFS, SMB2), by fstatfs.
#include <cstdint>

#include "Platform/DeviceChannel/SharedHandle.h"

namespace VL::Platform {

// Success with `remote` set, InvalidHandle for a closed or missing handle, otherwise the
// errno of fstatfs.
std::uint32_t isRemoteFileSystem(const SharedHandlePtr& file, bool& remote);
// The same on a bare descriptor the caller owns for the duration of the call.
std::uint32_t isRemoteFileSystem(int fd, bool& remote);

// Whether the file system of the open file `fd` moves a file's change time with every change of
// its content: local disk and memory file systems. False for network file systems and FUSE (a
// server or daemon reports the times), pseudo file systems such as /proc and /sys (content
// without times), and when fstatfs fails.
bool timesFollowContent(int fd);

}  // namespace VL::Platform
