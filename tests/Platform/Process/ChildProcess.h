#pragma once
// A child process for tests: exec'd with the given arguments, optionally as
// another user; killed and reaped at the end of the test.

#include <fcntl.h>
#include <grp.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <string>
#include <vector>

namespace VL::Test {

class ChildProcess {
public:
    // uid/gid -1: keep ours.
    ChildProcess(const std::vector<std::string>& arguments, uid_t uid = static_cast<uid_t>(-1),
                 gid_t gid = static_cast<gid_t>(-1))
    {
        int ready[2];
        if (::pipe2(ready, O_CLOEXEC) != 0) return;
        _pid = ::fork();
        if (_pid == 0) {
            if (gid != static_cast<gid_t>(-1) && (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0)) ::_exit(90);
            if (uid != static_cast<uid_t>(-1) && ::setuid(uid) != 0) ::_exit(91);
            std::vector<char*> argv;
            for (const auto& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
            argv.push_back(nullptr);
            ::execv(argv[0], argv.data());
            ::_exit(92);
        }
        ::close(ready[1]);
        // The pipe closes on exec (or exit), so after this read the child runs its image.
        char byte;
        while (::read(ready[0], &byte, 1) < 0 && errno == EINTR) {
        }
        ::close(ready[0]);
    }
    ~ChildProcess() { stop(); }
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t pid() const { return _pid; }
    // Kills and reaps; afterwards the pid names no process of ours.
    void stop()
    {
        if (_pid <= 0) return;
        ::kill(_pid, SIGKILL);
        int status = 0;
        ::waitpid(_pid, &status, 0);
        _pid = -1;
    }
    // Reaps a child that ends by itself; false when it did not.
    bool reap()
    {
        int status = 0;
        if (_pid > 0 && ::waitpid(_pid, &status, 0) == _pid) {
            _pid = -1;
            return true;
        }
        return false;
    }

private:
    pid_t _pid = -1;
};

}  // namespace VL::Test
