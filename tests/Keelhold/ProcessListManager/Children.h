#pragma once
// Real child processes for the process list tests: a sleeper (optionally as another user),
// and a sleeper made with a chosen pid (clone3 with set_tid), which is how a pid reused by a
// new process is made on purpose.
#include <linux/sched.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

namespace VL::Test {

class Child {
public:
    // Runs `argv` (a 60 s sleep by default), as `uid` when given (the test runs as root).
    explicit Child(std::vector<std::string> argv = {"/bin/sleep", "60"}, uid_t uid = 0) {
        std::vector<char*> args;
        for (auto& a : argv) args.push_back(a.data());
        args.push_back(nullptr);
        _pid = ::fork();
        if (_pid == 0) {
            if (uid != 0 && (::setgid(uid) != 0 || ::setuid(uid) != 0)) ::_exit(126);
            ::execv(args[0], args.data());
            ::_exit(127);
        }
    }
    // A sleeper that gets exactly `pid`; pid() is -1 when the kernel refused it.
    static Child withPid(pid_t pid) {
        Child child(NoStart{});
        clone_args args{};
        pid_t wanted = pid;
        args.exit_signal = SIGCHLD;
        args.set_tid = reinterpret_cast<std::uint64_t>(&wanted);
        args.set_tid_size = 1;
        const long made = ::syscall(SYS_clone3, &args, sizeof args);
        if (made == 0) {
            ::execl("/bin/sleep", "/bin/sleep", "60", static_cast<char*>(nullptr));
            ::_exit(127);
        }
        child._pid = made > 0 ? static_cast<pid_t>(made) : -1;
        return child;
    }
    Child(Child&& other) noexcept : _pid(other._pid) { other._pid = -1; }
    ~Child() { end(); }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    pid_t pid() const { return _pid; }
    std::uint32_t id() const { return static_cast<std::uint32_t>(_pid); }
    // Kills and reaps.
    void end() {
        if (_pid <= 0) return;
        ::kill(_pid, SIGKILL);
        ::waitpid(_pid, nullptr, 0);
        _pid = -1;
    }
    // Whether it still runs (not ended, not a zombie): reaps it when it has ended.
    bool running() {
        if (_pid <= 0) return false;
        int status = 0;
        const pid_t r = ::waitpid(_pid, &status, WNOHANG);
        if (r == _pid) {
            _endedBySignal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
            _pid = -1;
            return false;
        }
        return true;
    }
    int endedBySignal() const { return _endedBySignal; }
    // Waits until the child has run its program (its image is no longer the test's).
    void waitForExec(const std::string& image) const {
        for (int i = 0; i < 500; ++i) {
            char target[4096] = {};
            const std::string link = "/proc/" + std::to_string(_pid) + "/exe";
            const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
            if (n > 0 && std::string(target, static_cast<std::size_t>(n)) == image) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }

private:
    struct NoStart {};
    explicit Child(NoStart) {}
    pid_t _pid = -1;
    int _endedBySignal = 0;
};

}  // namespace VL::Test
