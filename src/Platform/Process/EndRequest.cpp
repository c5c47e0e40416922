/*
 * Sends SIGTERM through the pidfd, so a reused process number cannot receive it instead.
 */
#include "Platform/Process/EndRequest.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <csignal>

namespace VL::Platform {

bool askToEnd(const ProcessHandle& process)
{
    return ::syscall(SYS_pidfd_send_signal, process.pollFd(), SIGTERM, nullptr, 0) == 0;
}

}  // namespace VL::Platform
