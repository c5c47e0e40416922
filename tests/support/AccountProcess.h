#pragma once
// A program run as a test login account, as a user of the machine would run it: forked by the
// test, its groups, group and user dropped to the account's, its environment only what the
// test gives, its standard output and error read from a pipe. It is ended by its pid (SIGKILL)
// and reaped when the object goes, if it has not ended by then.
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "support/TestAccount.h"

namespace VL::Test {

class AccountProcess {
public:
    AccountProcess(const TestAccount& account, std::vector<std::string> argv, std::vector<std::string> env = {})
        : _begin(std::chrono::steady_clock::now()) {
        int out[2];
        if (::pipe2(out, O_CLOEXEC) != 0) return;
        env.push_back("HOME=" + account.home().string());
        env.push_back("PATH=/usr/bin:/bin:/usr/sbin:/sbin");
        std::vector<char*> args, envp;
        for (auto& a : argv) args.push_back(a.data());
        args.push_back(nullptr);
        for (auto& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        const std::string home = account.home().string();
        const uid_t uid = account.uid();
        const gid_t gid = account.gid();
        _pid = ::fork();
        if (_pid == 0) {
            const int null = ::open("/dev/null", O_RDONLY);
            if (null < 0 || ::dup2(null, 0) < 0 || ::dup2(out[1], 1) < 0 || ::dup2(out[1], 2) < 0) ::_exit(120);
            if (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0 || ::chdir(home.c_str()) != 0) {
                ::_exit(121);
            }
            ::execve(args[0], args.data(), envp.data());
            ::_exit(122);
        }
        ::close(out[1]);
        _out = out[0];
    }
    ~AccountProcess() {
        if (_pid > 0) {
            ::kill(_pid, SIGKILL);
            ::waitpid(_pid, nullptr, 0);
        }
        if (_out >= 0) ::close(_out);
    }
    AccountProcess(const AccountProcess&) = delete;
    AccountProcess& operator=(const AccountProcess&) = delete;

    pid_t pid() const { return _pid; }

    // Reads its output until `enough(text so far)` or `timeout`; the text so far.
    const std::string& readUntil(const std::function<bool(const std::string&)>& enough, std::chrono::milliseconds timeout) {
        const auto until = std::chrono::steady_clock::now() + timeout;
        while (!enough(_text)) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
            if (left.count() <= 0 || !readSome(static_cast<int>(left.count()))) break;
        }
        return _text;
    }

    // Waits for its end (its output read on the way); false when it did not end within `timeout`.
    bool wait(std::chrono::milliseconds timeout) {
        const auto until = std::chrono::steady_clock::now() + timeout;
        while (_pid > 0) {
            int status = 0;
            if (::waitpid(_pid, &status, WNOHANG) == _pid) {
                _took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - _begin);
                _pid = -1;
                if (WIFEXITED(status)) exitCode = WEXITSTATUS(status);
                if (WIFSIGNALED(status)) signal = WTERMSIG(status);
                while (readSome(0)) {
                }
                return true;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
            if (left.count() <= 0) return false;
            if (!readSome(std::min<int>(20, static_cast<int>(left.count())))) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return true;
    }

    const std::string& output() const { return _text; }
    // From the fork to the end, once wait() saw it.
    std::chrono::milliseconds took() const { return _took; }
    int exitCode = -1;
    int signal = 0;

private:
    // False when nothing more can come now (time-out, end of output).
    bool readSome(int timeoutMs) {
        if (_out < 0) return false;
        pollfd p{_out, POLLIN, 0};
        if (::poll(&p, 1, timeoutMs) <= 0) return false;
        char chunk[4096];
        const ssize_t n = ::read(_out, chunk, sizeof chunk);
        if (n <= 0) return false;
        if (_text.size() < (1u << 20)) _text.append(chunk, static_cast<std::size_t>(n));
        return true;
    }

    std::chrono::steady_clock::time_point _begin;
    std::chrono::milliseconds _took{};
    pid_t _pid = -1;
    int _out = -1;
    std::string _text;
};

}  // namespace VL::Test
