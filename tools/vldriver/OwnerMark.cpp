#include "OwnerMark.h"

#include <fcntl.h>
#include <linux/capability.h>
#include <poll.h>
#include <signal.h>
#include <sys/fanotify.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "Fd.h"
#include "Listener.h"

namespace VlDriver {

namespace {

// What the child reports: how it marked, and the errors of both tries when it did not.
struct Outcome {
    int marked = -1;  // 0 file system, 1 mount, -1 none
    int fileSystemError = 0;
    int mountError = 0;
};

[[noreturn]] void tellAndEnd(int report, const Outcome& outcome) {
    [[maybe_unused]] const long n = ::syscall(SYS_write, report, &outcome, sizeof outcome);
    ::_exit(0);
}

// The child, between fork and _exit: raw system calls only (the driver runs threads, and a
// wrapper may wait on a lock one of them held at the fork).
[[noreturn]] void markInChild(int group, std::uint64_t mask, const char* path, uid_t uid, gid_t gid, int report) {
    Outcome outcome;
    const auto tell = [&] { tellAndEnd(report, outcome); };
    ::syscall(SYS_prctl, PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0);
    // Keeps the permitted capabilities across the change of user; only CAP_SYS_ADMIN is raised.
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct caps[2] = {};
    caps[CAP_SYS_ADMIN / 32].effective = caps[CAP_SYS_ADMIN / 32].permitted = 1u << (CAP_SYS_ADMIN % 32);
    if (::syscall(SYS_prctl, PR_SET_KEEPCAPS, 1, 0, 0, 0) != 0 || ::syscall(SYS_setgroups, 0, nullptr) != 0 ||
        ::syscall(SYS_setresgid, gid, gid, gid) != 0 || ::syscall(SYS_setresuid, uid, uid, uid) != 0 ||
        ::syscall(SYS_capset, &header, caps) != 0) {
        outcome.fileSystemError = outcome.mountError = errno;
        tell();
    }
    if (::syscall(SYS_fanotify_mark, group, FAN_MARK_ADD | FAN_MARK_FILESYSTEM, mask, AT_FDCWD, path) == 0) {
        outcome.marked = 0;
        tell();
    }
    outcome.fileSystemError = errno;
    if (::syscall(SYS_fanotify_mark, group, FAN_MARK_ADD | FAN_MARK_MOUNT, mask, AT_FDCWD, path) == 0) {
        outcome.marked = 1;
        tell();
    }
    outcome.mountError = errno;
    tellAndEnd(report, outcome);
}

}  // namespace

Marked markAsOwner(int group, std::uint64_t mask, int mountRoot, uid_t uid, gid_t gid,
                   std::chrono::milliseconds patience, std::string& error) {
    if (uid == 0) {
        error = "the daemon's user is root";
        return Marked::No;
    }
    // The child's own copy of the descriptor, reached as its magic link (a mark takes no O_PATH
    // descriptor itself).
    char path[64];
    std::snprintf(path, sizeof path, "/proc/self/fd/%d", mountRoot);
    int pipe[2];
    if (::pipe2(pipe, O_CLOEXEC) != 0) {
        error = "no pipe for the mark's child: " + describeErrno(errno);
        return Marked::No;
    }
    Fd reading(pipe[0]);
    Fd writing(pipe[1]);
    const pid_t child = ::fork();
    if (child == 0) markInChild(group, mask, path, uid, gid, writing.get());
    if (child < 0) {
        error = "cannot start the mark's child: " + describeErrno(errno);
        return Marked::No;
    }
    writing.reset();
    Outcome outcome;
    pollfd wait{reading.get(), POLLIN, 0};
    const int ready = ::poll(&wait, 1, static_cast<int>(patience.count()));
    const bool told = ready > 0 && ::read(reading.get(), &outcome, sizeof outcome) == sizeof outcome;
    // Gone already when it told; killed when it did not (the daemon keeps it waiting).
    ::kill(child, SIGKILL);
    while (::waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
    }
    if (!told) {
        error = "the mark as the daemon's user did not end within " + std::to_string(patience.count()) + " ms";
        return Marked::No;
    }
    if (outcome.marked == 0) return Marked::FileSystem;
    if (outcome.marked == 1) return Marked::Mount;
    error = "as the daemon's user: file system: " + describeErrno(outcome.fileSystemError) +
            "; mount: " + describeErrno(outcome.mountError);
    return Marked::No;
}

}  // namespace VlDriver
