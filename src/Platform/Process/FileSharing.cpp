#include "Platform/Process/FileSharing.h"

#include <fcntl.h>

#include <cerrno>
#include <csignal>

namespace VL::Platform {

SharingState probeWriteSharing(int fd)
{
    if (fd < 0) return SharingState::NoCheck;
    // A writer opening the file while we hold the lease makes the kernel
    // signal us; SIGURG is ignored by default, unlike the default SIGIO.
    if (::fcntl(fd, F_SETSIG, SIGURG) != 0) return SharingState::NoCheck;
    if (::fcntl(fd, F_SETLEASE, F_RDLCK) == 0) {
        ::fcntl(fd, F_SETLEASE, F_UNLCK);
        return SharingState::Free;
    }
    return errno == EAGAIN ? SharingState::Violation : SharingState::NoCheck;
}

}  // namespace VL::Platform
