/*
 * Starts a program in two stages. prepare() turns the request into plain arrays before the fork;
 * the child then sets up signals, session, descriptors, limit and ids, reports AtGate on a status
 * pipe and stops at the gate socket. startProcess returns once that report is in, and resume()
 * opens the gate and learns from the same pipe whether execve worked. The child must be reaped
 * once only, by kill(), waitExit() or the background reaper, and _reaped records that the first
 * two have done it.
 */
#include "Platform/Process/StartProcess.h"

#include "Platform/Drives/DriveMap.h"
#include "Platform/Process/ChildWait.h"
#include "Platform/Process/CommandLine.h"
#include "Platform/Process/DescriptorLimit.h"
#include "Platform/Text/Utf.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>

#ifndef CLOSE_RANGE_CLOEXEC
#define CLOSE_RANGE_CLOEXEC (1U << 2)
#endif

namespace VL::Platform {

namespace {

// The steps the child reports on its status pipe; AtGate is the one report that is no failure.
enum Step : int {
    AtGate = 0,
    Signals,
    Setsid,
    Dup2,
    Setgroups,
    Setresgid,
    Setresuid,
    NoNewPrivs,
    Chdir,
    Gate,
    Execve,
};

// Sent through the pipe as raw bytes, which works because both ends run the same program. Three
// ints are far below PIPE_BUF, so the write is not split.
struct Report {
    int step;
    int error;
    int number;   // the target descriptor of a failed dup2
};

std::string stepName(const Report& r)
{
    switch (r.step) {
    case Signals: return "signals";
    case Setsid: return "setsid";
    case Dup2: return "dup2 " + std::to_string(r.number);
    case Setgroups: return "setgroups";
    case Setresgid: return "setresgid";
    case Setresuid: return "setresuid";
    case NoNewPrivs: return "no_new_privs";
    case Chdir: return "chdir";
    case Gate: return "gate";
    case Execve: return "execve";
    default: return "unknown";
    }
}

std::string failureText(const Report& r)
{
    return "start check point: " + stepName(r) + " (errno " + std::to_string(r.error) + ")";
}

// Everything the child needs, made before fork so the child only reads it.
struct Prepared {
    std::string program;
    std::vector<std::string> argStore;
    // These pointers, like those in envp, lead into the strings of the store beside them. The
    // stores must not change once the pointers are taken, since growing or copying them could
    // leave the pointers dangling.
    std::vector<char*> argv;
    std::vector<std::string> envStore;
    std::vector<char*> envp;
    std::vector<std::pair<int, int>> descriptors;   // (target, source)
    // Starting at 2 makes the loop over unmapped numbers in runChild cover the three standard
    // streams even when the map is empty.
    int highest = 2;                                 // highest target, at least 2
    int devNull = -1;
    bool hasIdentity = false;
    uid_t uid = 0;
    gid_t gid = 0;
    std::vector<gid_t> groups;
    std::string workingDirectory;
    int fdLimit = 1024;
    rlimit childLimit{};                            // the soft limit the program gets
};

bool isWindowsPath(const std::wstring& path)
{
    return path.size() >= 2 && path[1] == L':' &&
           ((path[0] >= L'A' && path[0] <= L'Z') || (path[0] >= L'a' && path[0] <= L'z'));
}

bool prepare(const StartRequest& startRequest, Prepared& p, std::string& failure)
{
    const auto words = splitCommandLine(startRequest.commandLine);
    if (words.empty() || words[0].empty()) {
        failure = "start check point: command line (no program)";
        return false;
    }
    if (isWindowsPath(words[0])) {
        const auto mapped = DriveMap::load().toLinux(words[0]);
        if (!mapped) {
            failure = "start check point: program path (" + Text::toUtf8(words[0]) + ")";
            return false;
        }
        p.program = mapped->string();
    } else {
        p.program = Text::toUtf8(words[0]);
    }
    p.argStore.push_back(p.program);
    for (std::size_t i = 1; i < words.size(); ++i) p.argStore.push_back(Text::toUtf8(words[i]));
    for (auto& a : p.argStore) p.argv.push_back(a.data());
    p.argv.push_back(nullptr);

    p.envStore = startRequest.environment;
    for (auto& e : p.envStore) p.envp.push_back(e.data());
    p.envp.push_back(nullptr);

    for (const auto& entry : startRequest.descriptors) {
        const int target = entry.first;
        const int source = entry.second;
        if (target < 0 || source < 0) {
            failure = "start check point: descriptor map (negative number)";
            return false;
        }
        // With two sources for one target the second dup2 would silently replace the first.
        const bool repeated = std::any_of(p.descriptors.begin(), p.descriptors.end(),
                                          [&](const auto& d) { return d.first == target; });
        if (repeated) {
            failure = "start check point: descriptor map (" + std::to_string(target) + " twice)";
            return false;
        }
        p.descriptors.emplace_back(target, source);
        p.highest = std::max(p.highest, target);
    }

    if (startRequest.identity) {
        p.hasIdentity = true;
        p.uid = startRequest.identity->uid;
        p.gid = startRequest.identity->gid;
        p.groups = startRequest.identity->groups;
    }
    p.workingDirectory = startRequest.workingDirectory.empty() ? "/" : startRequest.workingDirectory;

    // Two different limits: childLimit is handed to the program, while fdLimit follows this
    // process's current limit and bounds the fallback loop in runChild. The cap of 1048576 keeps
    // that loop finite when the limit is unlimited.
    p.childLimit = startingDescriptorLimit();
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY)
        p.fdLimit = static_cast<int>(std::min<rlim_t>(limit.rlim_cur, 1 << 20));
    else
        p.fdLimit = 1 << 20;
    return true;
}

// --- the child: async-signal-safe calls only from here to execve ---

void writeAll(int fd, const void* data, std::size_t size)
{
    const char* p = static_cast<const char*>(data);
    while (size > 0) {
        const ssize_t n = ::write(fd, p, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        p += n;
        size -= static_cast<std::size_t>(n);
    }
}

[[noreturn]] void childFail(int statusFd, int step, int error, int number = 0)
{
    // The parent learns the cause from this report and not from the exit code. The process then
    // leaves by _exit, because exit would run the handlers and flush the stdio buffers copied from
    // the parent.
    const Report r{step, error, number};
    writeAll(statusFd, &r, sizeof r);
    ::_exit(127);
}

// Moves `fd` above every target number, close-on-exec.
int above(int fd, int highest)
{
    // Takes the lowest free number above highest and leaves the old descriptor open; runChild
    // later overwrites, closes or marks that one.
    return ::fcntl(fd, F_DUPFD_CLOEXEC, highest + 1);
}

[[noreturn]] void runChild(const Prepared& p, int gateFd, int statusFd)
{
    // Signals first: nothing of the service's handlers or mask reaches the program.
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    ::sigemptyset(&dfl.sa_mask);
    // execve resets caught signals by itself but keeps ignored ones ignored, so they are all set
    // to default here. The parent blocked every signal before the fork, and they are unblocked
    // only after this loop, so no inherited handler runs in the child.
    for (int sig = 1; sig < NSIG; ++sig) {
        if (sig == SIGKILL || sig == SIGSTOP) continue;
        ::sigaction(sig, &dfl, nullptr);   // EINVAL for the C library's own signals is fine
    }
    sigset_t none;
    ::sigemptyset(&none);
    if (::sigprocmask(SIG_SETMASK, &none, nullptr) != 0) childFail(statusFd, Signals, errno);

    if (::setsid() < 0) childFail(statusFd, Setsid, errno);

    // Every descriptor we still need moves above the highest target first, so no dup2 below
    // can overwrite a source that has not been placed yet.
    gateFd = above(gateFd, p.highest);
    if (gateFd < 0) childFail(statusFd, Dup2, errno, p.highest + 1);
    {
        const int moved = above(statusFd, p.highest);
        // statusFd is replaced only after this test, so a failure can still be reported on the old
        // number.
        if (moved < 0) childFail(statusFd, Dup2, errno, p.highest + 1);
        statusFd = moved;
    }
    const int devNull = above(p.devNull, p.highest);
    if (devNull < 0) childFail(statusFd, Dup2, errno, p.highest + 1);
    constexpr int kMaxMapped = 64;
    int moved[kMaxMapped];
    const std::size_t count = p.descriptors.size();
    for (std::size_t i = 0; i < count; ++i) {
        // Example: with target 3 from source 4 and target 4 from source 3, highest is 4 and the
        // copies get numbers from 5 up, so filling 3 does not destroy the source of 4. The array
        // has no check of its own: startProcess refuses longer maps before the fork.
        moved[i] = above(p.descriptors[i].second, p.highest);
        if (moved[i] < 0) childFail(statusFd, Dup2, errno, p.descriptors[i].first);
    }
    for (std::size_t i = 0; i < count; ++i) {
        // A number made by dup2 does not carry close-on-exec, so the targets stay open in the
        // program.
        if (::dup2(moved[i], p.descriptors[i].first) < 0)
            childFail(statusFd, Dup2, errno, p.descriptors[i].first);
    }
    // Numbers without a mapping: 0 to 2 get /dev/null, so that a file the program opens later
    // cannot land on a standard stream, and higher ones are closed. With only 5 mapped, 3 and 4
    // are closed.
    for (int n = 0; n <= p.highest; ++n) {
        bool named = false;
        for (std::size_t i = 0; i < count; ++i) named = named || p.descriptors[i].first == n;
        if (named) continue;
        if (n <= 2) {
            if (::dup2(devNull, n) < 0) childFail(statusFd, Dup2, errno, n);
        } else {
            ::close(n);
        }
    }
    // Nothing above the targets survives exec (our own pipes included).
    if (::syscall(SYS_close_range, p.highest + 1, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
        // Does the same one by one where the kernel lacks close_range or its flag. The descriptors
        // are marked and not closed, since the gate and the status pipe are needed until execve.
        for (int n = p.highest + 1; n < p.fdLimit; ++n) ::fcntl(n, F_SETFD, FD_CLOEXEC);
    }
    // A soft limit this process raised for itself is not the program's (a lower one may fail).
    ::syscall(SYS_prlimit64, 0, RLIMIT_NOFILE, &p.childLimit, nullptr);

    // The order matters: groups and gid go first, because giving up a privileged uid also gives up
    // the right to change them. Setting real, effective and saved ids together leaves no old id to
    // switch back to.
    if (p.hasIdentity) {
        // Raw system calls: in this one-thread child they change exactly this process.
        if (::syscall(SYS_setgroups, p.groups.size(), p.groups.data()) != 0)
            childFail(statusFd, Setgroups, errno);
        if (::syscall(SYS_setresgid, p.gid, p.gid, p.gid) != 0) childFail(statusFd, Setresgid, errno);
        if (::syscall(SYS_setresuid, p.uid, p.uid, p.uid) != 0) childFail(statusFd, Setresuid, errno);
        uid_t ru = 0, eu = 0, su = 0;
        gid_t rg = 0, eg = 0, sg = 0;
        // The ids are read back and compared as well. A mismatch sets no errno, so EPERM is
        // reported for it.
        if (::syscall(SYS_getresgid, &rg, &eg, &sg) != 0 || rg != p.gid || eg != p.gid || sg != p.gid)
            childFail(statusFd, Setresgid, EPERM);
        if (::syscall(SYS_getresuid, &ru, &eu, &su) != 0 || ru != p.uid || eu != p.uid || su != p.uid)
            childFail(statusFd, Setresuid, EPERM);
    }
    // From here on execve grants no rights through set-id bits or file capabilities, and the
    // setting cannot be undone.
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) childFail(statusFd, NoNewPrivs, errno);
    // Comes after the id change, so the directory is entered with the rights the program will
    // have.
    if (::chdir(p.workingDirectory.c_str()) != 0) childFail(statusFd, Chdir, errno);

    const Report atGate{AtGate, 0, 0};
    writeAll(statusFd, &atGate, sizeof atGate);
    char go = 0;
    for (;;) {
        const ssize_t n = ::read(gateFd, &go, 1);
        if (n == 1) break;
        if (n < 0 && errno == EINTR) continue;
        ::_exit(127);   // the gate closed without a resume
    }
    ::close(gateFd);
    ::execve(p.program.c_str(), p.argv.data(), p.envp.data());
    childFail(statusFd, Execve, errno);
}

// --- the parent ---

// One report from the child; false at EOF (the child exec'd or died).
bool readReport(int fd, Report& r)
{
    std::size_t got = 0;
    char* p = reinterpret_cast<char*>(&r);
    // A read may return less than asked, so the pieces are collected until the struct is full; a
    // report cut short counts as none.
    while (got < sizeof r) {
        const ssize_t n = ::read(fd, p + got, sizeof r - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        got += static_cast<std::size_t>(n);
    }
    return true;
}

// Closes what is still owned when startProcess returns early; -1 marks an end already closed or
// handed on.
struct FdPair {
    int read = -1, write = -1;
    ~FdPair()
    {
        if (read >= 0) ::close(read);
        if (write >= 0) ::close(write);
    }
};

}  // namespace

StartedProcess::StartedProcess(std::shared_ptr<ProcessHandle> handle, int gateFd, int statusFd)
    : _handle(std::move(handle)), _gateFd(gateFd), _statusFd(statusFd)
{
}

StartedProcess::~StartedProcess()
{
    // Only a child still at the gate is killed. A running program outlives this object and is left
    // to the background thread to reap.
    if (!_reaped) {
        if (_gateFd >= 0)
            kill();   // still at the gate: it dies at once, so the reap does not wait
        else
            reapWhenDone(_handle);
    }
    if (_gateFd >= 0) ::close(_gateFd);
    if (_statusFd >= 0) ::close(_statusFd);
}

pid_t StartedProcess::pid() const
{
    return _handle->pid();
}

bool StartedProcess::resume(std::string& failure)
{
    if (_gateFd < 0) {
        failure = "start check point: gate (already opened)";
        return false;
    }
    const char go = 1;
    ssize_t n;
    do {
        n = ::send(_gateFd, &go, 1, MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    // Saved before the close, which may change errno.
    const int writeError = errno;
    ::close(_gateFd);
    _gateFd = -1;
    if (n != 1) {
        failure = failureText({Gate, writeError, 0});
        kill();
        return false;
    }
    Report r{};
    const bool reported = readReport(_statusFd, r);
    ::close(_statusFd);
    _statusFd = -1;
    if (!reported) return true;   // EOF: close-on-exec closed the pipe, the program runs
    failure = failureText(r);
    // The child exits right after a failure report, so this wait without limit is short and leaves
    // no zombie.
    waitExit(-1);
    return false;
}

void StartedProcess::kill()
{
    if (_reaped) return;
    _handle->terminate();
    if (_gateFd >= 0) {
        ::close(_gateFd);
        _gateFd = -1;
    }
    // SIGKILL cannot be caught or ignored, so the blocking reap only waits for the kernel to end
    // the child. The stored status is what later waitExit calls return.
    _status = reapChild(_handle->pollFd(), true);
    _reaped = true;
}

std::optional<int> StartedProcess::waitExit(int timeoutMs)
{
    if (_reaped) return _status;
    if (!_handle->waitForExit(timeoutMs)) return std::nullopt;
    // The wait above saw the child end, so this blocking reap does not hang. A timeout returns
    // before _reaped is set, which lets the caller try again.
    const auto status = reapChild(_handle->pollFd(), true);
    _reaped = true;
    _status = status;
    return status;
}

std::unique_ptr<StartedProcess> startProcess(const StartRequest& startRequest, std::string& failure)
{
    Prepared p;
    if (!prepare(startRequest, p, failure)) return nullptr;
    // The same bound as kMaxMapped in runChild; the two must change together, since the child
    // fills its array unchecked.
    if (p.descriptors.size() > 64) {
        failure = "start check point: descriptor map (too many)";
        return nullptr;
    }
    FdPair gate, status;
    int fds[2];
    // The gate is a socket pair, so opening it on a child that already died gives EPIPE
    // without a SIGPIPE (MSG_NOSIGNAL) that would end the service.
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
        failure = failureText({Gate, errno, 0});
        return nullptr;
    }
    gate.read = fds[0];
    gate.write = fds[1];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        failure = failureText({Gate, errno, 0});
        return nullptr;
    }
    status.read = fds[0];
    status.write = fds[1];
    p.devNull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (p.devNull < 0) {
        failure = failureText({Dup2, errno, 0});
        return nullptr;
    }

    // Signals stay blocked across the fork so that no handler of this process runs in the child
    // before runChild has reset them. The parent takes its old mask back once it has the pidfd.
    sigset_t all, old;
    ::sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &old);
    const pid_t pid = ::fork();
    if (pid == 0) runChild(p, gate.read, status.write);
    const int forkError = errno;
    const int pidfd = pid > 0 ? static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)) : -1;
    const int pidfdError = errno;
    ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
    ::close(p.devNull);
    ::close(gate.read);
    gate.read = -1;
    ::close(status.write);
    // Closing the parent's copy of the write end matters: with it open, readReport would not see
    // end of file after a successful execve, and resume() would hang.
    status.write = -1;

    if (pid < 0) {
        failure = "start check point: fork (errno " + std::to_string(forkError) + ")";
        return nullptr;
    }
    if (pidfd < 0) {
        // Our unreaped child: its pid is still ours to signal and wait for.
        ::kill(pid, SIGKILL);
        while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
        failure = "start check point: pidfd_open (errno " + std::to_string(pidfdError) + ")";
        return nullptr;
    }
    std::unique_ptr<StartedProcess> started(
        new StartedProcess(ProcessHandle::adoptChild(pidfd, pid), gate.write, status.read));
    // The object owns both ends now; without the reset FdPair would close them a second time.
    gate.write = -1;
    status.read = -1;

    // Preset to AtGate, which readReport leaves alone when the pipe ends at once, so the message
    // below can tell a reported failure from a child that died silently.
    Report r{AtGate, 0, 0};
    if (!readReport(started->_statusFd, r) || r.step != AtGate) {
        failure = r.step != AtGate ? failureText(r) : "start check point: gate (the child ended)";
        started->kill();
        return nullptr;
    }
    return started;
}

}  // namespace VL::Platform
