#include "OwnerMark.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <set>

#include "Fd.h"
#include "Listener.h"
#include "OwnerMarkOutcome.h"

#ifndef SYS_close_range
#define SYS_close_range 436
#endif

namespace VlDriver {

namespace {

// The numbers the mark program finds its descriptors at.
constexpr int GroupFd = 3;
constexpr int RootFd = 4;
constexpr int ReportFd = 5;

// The mark programs under way, by the pid fork() gave: a child keeps its pid until it is
// reaped, so none of these names anyone else. No /proc read: the readers ask for every open.
struct Children {
    std::mutex mutex;
    std::set<pid_t> pids;
};

Children& children() {
    static Children* const one = new Children;
    return *one;
}

struct Program {
    std::mutex mutex;
    std::string path;
};

Program& program() {
    static Program* const one = new Program;
    return *one;
}

std::string besideSelf() {
    char self[4096];
    const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) return {};
    const std::string path(self, static_cast<std::size_t>(n));
    return path.substr(0, path.rfind('/') + 1) + "vldriver-mark";
}

// Between fork and execve: async-signal-safe calls only (the driver runs threads, and a lock
// one of them held at the fork is never released here).
[[noreturn]] void execInChild(const char* path, char* const argv[], int group, int root, int report) {
    struct sigaction standard {};
    standard.sa_handler = SIG_DFL;
    sigemptyset(&standard.sa_mask);
    for (int signal = 1; signal < NSIG; ++signal) ::sigaction(signal, &standard, nullptr);
    // Above the fixed numbers first, so that no source is overwritten by another's move.
    const int moved[3] = {::fcntl(group, F_DUPFD, 10), ::fcntl(root, F_DUPFD, 10), ::fcntl(report, F_DUPFD, 10)};
    if (moved[0] < 0 || moved[1] < 0 || moved[2] < 0 || ::dup2(moved[0], GroupFd) != GroupFd ||
        ::dup2(moved[1], RootFd) != RootFd || ::dup2(moved[2], ReportFd) != ReportFd ||
        ::syscall(SYS_close_range, 0u, 2u, 0u) != 0 || ::syscall(SYS_close_range, ReportFd + 1u, ~0u, 0u) != 0) {
        ::_exit(126);
    }
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    char* const noEnvironment[] = {nullptr};
    ::execve(path, argv, noEnvironment);
    ::_exit(127);
}

std::string describeEnd(int status) {
    if (WIFSIGNALED(status)) return "ended by signal " + std::to_string(WTERMSIG(status));
    return "ended with status " + std::to_string(WEXITSTATUS(status));
}

}  // namespace

std::string markProgram() {
    Program& p = program();
    std::lock_guard lock(p.mutex);
    if (p.path.empty()) p.path = besideSelf();
    return p.path;
}

void setMarkProgram(std::string path) {
    Program& p = program();
    std::lock_guard lock(p.mutex);
    p.path = std::move(path);
}

pid_t startMarkProgram(int group, std::uint64_t mask, int mountRoot, uid_t uid, gid_t gid, int report, int& error) {
    const std::string path = markProgram();
    std::string name = "vldriver-mark", user = std::to_string(uid), userGroup = std::to_string(gid),
                events = std::to_string(mask);
    char* const argv[] = {name.data(), user.data(), userGroup.data(), events.data(), nullptr};
    // No handler of the driver may run in the child before the dispositions are reset.
    sigset_t all, previous;
    sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &previous);
    Children& known = children();
    pid_t child = -1;
    {
        // Forked under the lock: a reader asking about the child's first open waits for its pid.
        std::lock_guard lock(known.mutex);
        child = ::fork();
        if (child == 0) execInChild(path.c_str(), argv, group, mountRoot, report);
        error = errno;
        if (child > 0) known.pids.insert(child);
    }
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    return child;
}

bool isMarkProgram(std::uint32_t pid) {
    Children& known = children();
    std::lock_guard lock(known.mutex);
    return known.pids.count(static_cast<pid_t>(pid)) != 0;
}

int reapMarkProgram(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    Children& known = children();
    std::lock_guard lock(known.mutex);
    known.pids.erase(pid);
    return status;
}

Marked markAsOwner(int group, std::uint64_t mask, int mountRoot, uid_t uid, gid_t gid,
                   std::chrono::milliseconds patience, std::string& error) {
    if (uid == 0) {
        error = "the daemon's user is root";
        return Marked::No;
    }
    const std::string path = markProgram();
    int pipe[2];
    if (::pipe2(pipe, O_CLOEXEC) != 0) {
        error = "no pipe for the mark program: " + describeErrno(errno);
        return Marked::No;
    }
    Fd reading(pipe[0]);
    Fd writing(pipe[1]);
    int why = 0;
    const pid_t child = startMarkProgram(group, mask, mountRoot, uid, gid, writing.get(), why);
    if (child < 0) {
        error = "cannot start the mark program: " + describeErrno(why);
        return Marked::No;
    }
    writing.reset();
    OwnerMarkOutcome outcome;
    pollfd wait{reading.get(), POLLIN, 0};
    const int ready = ::poll(&wait, 1, static_cast<int>(patience.count()));
    const bool told = ready > 0 && ::read(reading.get(), &outcome, sizeof outcome) == sizeof outcome;
    // Gone already when it told; killed when it did not (the daemon or the user keeps it waiting).
    ::kill(child, SIGKILL);
    const int status = reapMarkProgram(child);
    if (!told) {
        error = ready == 0 ? "the mark program " + path + " did not end within " + std::to_string(patience.count()) +
                                 " ms"
                           : "the mark program " + path + " " + describeEnd(status) + " without an outcome";
        return Marked::No;
    }
    if (outcome.marked == 0) return Marked::FileSystem;
    if (outcome.marked == 1) return Marked::Mount;
    error = "as the daemon's user: file system: " + describeErrno(outcome.fileSystemError) +
            "; mount: " + describeErrno(outcome.mountError);
    return Marked::No;
}

}  // namespace VlDriver
