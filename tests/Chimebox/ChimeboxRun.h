#pragma once
// Runs the real window program as a test account under a stand-in parent, the way the tray
// program starts it: the stand-in (a forked child of the test, running as the account) starts
// Chimebox as its own child with "--parent=<its pid>" and waits for it, exiting with its exit
// status. Killing the stand-in is the tray program's end; the test is then the subreaper that
// collects the orphaned window program. Everything is stopped by pid and reaped.
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace VL::Test {

class ChimeboxRun {
public:
    struct Request {
        std::filesystem::path program;   // a copy the account can reach
        std::vector<std::string> args;   // after the program path; "--parent=" is added
        std::vector<std::string> env;    // complete
        uid_t uid = 0;
        gid_t gid = 0;
        bool passParent = true;          // false: no "--parent" option
        std::filesystem::path stderrFile;
    };

    explicit ChimeboxRun(const Request& request)
    {
        // Orphans of ours (the window program once its stand-in parent was killed) come to us.
        ::prctl(PR_SET_CHILD_SUBREAPER, 1);
        std::vector<std::string> words = {request.program.string()};
        words.insert(words.end(), request.args.begin(), request.args.end());
        std::vector<char*> argv;
        for (auto& w : words) argv.push_back(w.data());
        char parentOption[32] = "--parent=";
        if (request.passParent) argv.push_back(parentOption);
        argv.push_back(nullptr);
        std::vector<std::string> env = request.env;
        std::vector<char*> envp;
        for (auto& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);

        int pidPipe[2];
        if (::pipe2(pidPipe, O_CLOEXEC) != 0) return;
        const pid_t test = ::getpid();
        const int errFd = ::open(request.stderrFile.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        _standIn = ::fork();
        if (_standIn == 0) {
            // Async-signal-safe calls only from here on.
            ::close(pidPipe[0]);
            if (::setgroups(0, nullptr) != 0 || ::setgid(request.gid) != 0 || ::setuid(request.uid) != 0) ::_exit(120);
            // A test that dies takes its stand-in along (and with it, by its parent watch, the window).
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (::getppid() != test) ::_exit(121);
            writeDecimal(parentOption + 9, ::getpid());
            const pid_t child = ::fork();
            if (child == 0) {
                const int null = ::open("/dev/null", O_RDWR);
                ::dup2(null, 0);
                ::dup2(errFd >= 0 ? errFd : null, 1);
                ::dup2(errFd >= 0 ? errFd : null, 2);
                ::execve(argv[0], argv.data(), envp.data());
                ::_exit(127);
            }
            ::write(pidPipe[1], &child, sizeof child);
            int status = 0;
            while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
            }
            ::_exit(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
        }
        ::close(pidPipe[1]);
        if (errFd >= 0) ::close(errFd);
        if (_standIn > 0 && ::read(pidPipe[0], &_chimebox, sizeof _chimebox) != sizeof _chimebox) _chimebox = -1;
        ::close(pidPipe[0]);
        // Signals go through a pidfd: once the stand-in has reaped it, the pid may name another process.
        if (_chimebox > 0) _chimeboxFd = static_cast<int>(::syscall(SYS_pidfd_open, _chimebox, 0));
    }

    ~ChimeboxRun()
    {
        if (!_chimeboxReaped) sendSignal(SIGKILL);
        if (_standIn > 0 && !_standInReaped) {
            // It ends once its child has; only a stuck one is killed.
            if (!reap(_standIn, std::chrono::seconds(10))) {
                ::kill(_standIn, SIGKILL);
                reap(_standIn, std::chrono::seconds(10));
            }
        } else if (_chimebox > 0 && !_chimeboxReaped) {
            reap(_chimebox, std::chrono::seconds(10));   // our orphan
        }
        if (_chimeboxFd >= 0) ::close(_chimeboxFd);
        ::prctl(PR_SET_CHILD_SUBREAPER, 0);
    }
    ChimeboxRun(const ChimeboxRun&) = delete;
    ChimeboxRun& operator=(const ChimeboxRun&) = delete;

    bool started() const { return _standIn > 0 && _chimebox > 0; }
    pid_t pid() const { return _chimebox; }
    pid_t parentPid() const { return _standIn; }

    // The window program's exit status once it ended (through its stand-in while that waits for
    // it), nullopt when it still runs after `timeout`.
    std::optional<int> waitExit(std::chrono::milliseconds timeout)
    {
        if (!_standInReaped) {
            auto status = reap(_standIn, timeout);
            if (!status) return std::nullopt;
            _standInReaped = true;
            _chimeboxReaped = true;   // the stand-in waited for it
            return WIFEXITED(*status) ? std::optional<int>(WEXITSTATUS(*status)) : std::optional<int>(-1);
        }
        auto status = reap(_chimebox, timeout);
        if (!status) return std::nullopt;
        _chimeboxReaped = true;
        return WIFEXITED(*status) ? std::optional<int>(WEXITSTATUS(*status))
                                  : std::optional<int>(128 + WTERMSIG(*status));
    }

    // The tray program's end: the stand-in parent is killed and reaped.
    void killParent()
    {
        ::kill(_standIn, SIGKILL);
        reap(_standIn, std::chrono::seconds(10));
        _standInReaped = true;
    }

    void terminate() const { sendSignal(SIGTERM); }

private:
    void sendSignal(int number) const
    {
        if (_chimeboxFd >= 0) ::syscall(SYS_pidfd_send_signal, _chimeboxFd, number, nullptr, 0);
    }

    static void writeDecimal(char* out, pid_t value)
    {
        char digits[16];
        int n = 0;
        do {
            digits[n++] = static_cast<char>('0' + value % 10);
            value /= 10;
        } while (value > 0);
        while (n > 0) *out++ = digits[--n];
        *out = '\0';
    }

    static std::optional<int> reap(pid_t pid, std::chrono::milliseconds timeout)
    {
        const auto until = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            int status = 0;
            const pid_t done = ::waitpid(pid, &status, WNOHANG);
            if (done == pid) return status;
            if (done < 0 && errno != EINTR) return std::nullopt;
            if (std::chrono::steady_clock::now() > until) return std::nullopt;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }

    pid_t _standIn = -1;
    pid_t _chimebox = -1;
    int _chimeboxFd = -1;
    bool _standInReaped = false;
    bool _chimeboxReaped = false;
};

}  // namespace VL::Test
