/*
 * Ties a pid to one particular process by holding a pidfd for it. Opening takes the descriptor
 * first and reads the start time and session afterwards, then checks that the process had not
 * ended. The alive test and the wait are both a poll on the descriptor, which turns readable when
 * the process ends, and the kill goes through it as well, so none of them depends on the pid.
 */
#include "Platform/Process/ProcessHandle.h"

#include "Platform/Process/ProcStat.h"

#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

namespace VL::Platform {

namespace {

int pidfdOpen(pid_t pid)
{
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
}

bool fdReadable(int fd, int timeoutMs)
{
    pollfd p{fd, POLLIN, 0};
    for (;;) {
        const int r = ::poll(&p, 1, timeoutMs);
        if (r < 0 && errno == EINTR) continue;
        return r > 0;
    }
}

}  // namespace

// Takes ownership of fd, which the destructor closes.
ProcessHandle::ProcessHandle(int fd, pid_t pid, std::uint64_t startTime, pid_t sessionId)
    : _fd(fd), _pid(pid), _startTime(startTime), _sessionId(sessionId)
{
}

ProcessHandle::~ProcessHandle()
{
    if (_fd >= 0) ::close(_fd);
}

std::uint64_t ProcessHandle::readStartTime(pid_t pid)
{
    const auto stat = ProcStat::read(pid);
    return stat ? stat->startTicks : 0;
}

std::shared_ptr<ProcessHandle> ProcessHandle::open(pid_t pid)
{
    if (pid <= 0) return nullptr;
    const int fd = pidfdOpen(pid);
    if (fd < 0) return nullptr;
    const auto stat = ProcStat::read(pid);
    // The stat read belongs to the opened process only if it had not ended
    // by then: after its end the pid may already name another process.
    if (!stat || stat->startTicks == 0 || fdReadable(fd, 0)) {
        ::close(fd);
        return nullptr;
    }
    return std::shared_ptr<ProcessHandle>(new ProcessHandle(fd, pid, stat->startTicks, stat->sessionId));
}

std::shared_ptr<ProcessHandle> ProcessHandle::open(pid_t pid, std::uint64_t expectedStartTime)
{
    auto handle = open(pid);
    // The refused handle is the only reference, so its pidfd is closed on return.
    if (handle && handle->startTime() != expectedStartTime) return nullptr;
    return handle;
}

std::shared_ptr<ProcessHandle> ProcessHandle::adoptChild(int pidfd, pid_t pid)
{
    const auto stat = ProcStat::read(pid);
    // A failed stat read does not fail the adoption: the pidfd alone identifies the child, and 0
    // and -1 mark the two values as unknown.
    return std::shared_ptr<ProcessHandle>(
        new ProcessHandle(pidfd, pid, stat ? stat->startTicks : 0, stat ? stat->sessionId : -1));
}

bool ProcessHandle::isAlive() const
{
    return !fdReadable(_fd, 0);
}

bool ProcessHandle::waitForExit(int timeoutMs) const
{
    // Each negative timeout becomes -1, which poll takes as no limit.
    return fdReadable(_fd, timeoutMs < 0 ? -1 : timeoutMs);
}

bool ProcessHandle::terminate() const
{
    return ::syscall(SYS_pidfd_send_signal, _fd, SIGKILL, nullptr, 0) == 0;
}

}  // namespace VL::Platform
