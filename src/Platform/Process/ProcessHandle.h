#pragma once
// An open process: a pidfd plus the pid and the process's start time, so a
// pid reused by a later process is never mistaken for the one opened.
// Kept from Windows: open, alive test, wait (poll on pollFd()), terminate.
// Not kept: the exit code of a process that is not our child, and the code
// passed to terminate (the process is killed with SIGKILL).

#include <sys/types.h>

#include <cstdint>
#include <memory>

namespace VL::Platform {

class ProcessHandle {
public:
    // nullptr when the process does not exist (or has already exited).
    static std::shared_ptr<ProcessHandle> open(pid_t pid);
    // As open(pid), but also nullptr when the process's start time differs.
    static std::shared_ptr<ProcessHandle> open(pid_t pid, std::uint64_t expectedStartTime);
    // Takes over the pidfd of an unreaped child of ours (its pid cannot be reused before we
    // reap it, so the pidfd names it for sure).
    static std::shared_ptr<ProcessHandle> adoptChild(int pidfd, pid_t pid);

    ~ProcessHandle();
    ProcessHandle(const ProcessHandle&) = delete;
    ProcessHandle& operator=(const ProcessHandle&) = delete;

    pid_t pid() const { return _pid; }
    // Start time in clock ticks after boot (field 22 of /proc/<pid>/stat).
    std::uint64_t startTime() const { return _startTime; }
    // The session id (field 6) as read with the start time at open; -1 when not read.
    pid_t sessionId() const { return _sessionId; }
    bool isAlive() const;
    // Readable once the process has exited; poll() it with other descriptors.
    int pollFd() const { return _fd; }
    // Waits for the end of the process; false on timeout. timeoutMs < 0 waits forever.
    bool waitForExit(int timeoutMs) const;
    // SIGKILL through the pidfd; false when the signal could not be sent.
    bool terminate() const;

    // The start time of a pid from /proc/<pid>/stat, 0 when unknown.
    static std::uint64_t readStartTime(pid_t pid);

private:
    ProcessHandle(int fd, pid_t pid, std::uint64_t startTime, pid_t sessionId);

    int _fd;
    pid_t _pid;
    std::uint64_t _startTime;
    pid_t _sessionId;
};

}  // namespace VL::Platform
