#pragma once
// One start of a program for tests that hold starts: fork, exec, wait, bounded. It tells
// whether the exec itself failed (and with which errno), how the program ended and how long
// the whole start took. The child gets the given extra environment and nothing on its
// standard input; its standard output and error are kept (bounded). It runs as root, or as
// the account given.
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "support/ProgramRun.h"

extern char** environ;

namespace VL::Test {

struct StartOutcome {
    int execError = -1;  // errno of the failed exec, 0 when the program ran
    int exitCode = -1;   // -1: killed or still running at the time-out
    int signal = 0;      // the signal that ended it
    bool timedOut = false;
    std::string output;  // standard output and error, at most 64 KiB
    std::chrono::milliseconds took{};
    pid_t pid = -1;
};

inline StartOutcome startAndWait(const std::vector<std::string>& argv, const std::vector<std::string>& extraEnv = {},
                                 std::chrono::milliseconds timeout = std::chrono::seconds(20),
                                 const RunAs* as = nullptr) {
    StartOutcome result;
    int report[2], out[2];
    if (::pipe2(report, O_CLOEXEC) != 0) return result;
    if (::pipe2(out, O_CLOEXEC) != 0) {
        ::close(report[0]);
        ::close(report[1]);
        return result;
    }
    std::vector<std::string> envText;
    for (char** e = environ; *e; ++e) envText.emplace_back(*e);
    envText.insert(envText.end(), extraEnv.begin(), extraEnv.end());
    std::vector<char*> args, env;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    for (const auto& e : envText) env.push_back(const_cast<char*>(e.c_str()));
    env.push_back(nullptr);
    const auto begin = std::chrono::steady_clock::now();
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(report[0]);
        ::close(out[0]);
        const int null = ::open("/dev/null", O_RDONLY);
        ::dup2(null, 0);
        ::dup2(out[1], 1);
        ::dup2(out[1], 2);
        if (as && (::setgroups(0, nullptr) != 0 || ::setresgid(as->gid, as->gid, as->gid) != 0 ||
                   ::setresuid(as->uid, as->uid, as->uid) != 0)) {
            ::_exit(126);
        }
        ::execve(args[0], args.data(), env.data());
        const int error = errno;
        [[maybe_unused]] const ssize_t n = ::write(report[1], &error, sizeof error);
        ::_exit(127);
    }
    ::close(report[1]);
    ::close(out[1]);
    result.pid = child;
    const auto until = begin + timeout;
    // The report pipe closes at the exec (close-on-exec) or carries the exec's errno.
    int error = 0;
    pollfd p{report[0], POLLIN, 0};
    const auto left = [&] {
        return static_cast<int>(std::max<long long>(
            0, std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()).count()));
    };
    if (::poll(&p, 1, left()) > 0) result.execError = ::read(report[0], &error, sizeof error) == sizeof error ? error : 0;
    ::close(report[0]);
    int status = 0;
    for (;;) {
        pollfd o{out[0], POLLIN, 0};
        if (::poll(&o, 1, std::min(left(), 20)) > 0) {
            char chunk[4096];
            const ssize_t n = ::read(out[0], chunk, sizeof chunk);
            if (n > 0 && result.output.size() < 65536) result.output.append(chunk, static_cast<std::size_t>(n));
        }
        if (::waitpid(child, &status, WNOHANG) == child) break;
        if (left() == 0) {
            result.timedOut = true;
            ::kill(child, SIGKILL);
            ::waitpid(child, &status, 0);
            break;
        }
    }
    // What it wrote just before it ended (a child of its own may hold the pipe: never wait).
    for (pollfd o{out[0], POLLIN, 0}; ::poll(&o, 1, 0) > 0;) {
        char chunk[4096];
        const ssize_t n = ::read(out[0], chunk, sizeof chunk);
        if (n <= 0) break;
        if (result.output.size() < 65536) result.output.append(chunk, static_cast<std::size_t>(n));
    }
    ::close(out[0]);
    result.took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - begin);
    if (WIFEXITED(status)) result.exitCode = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
    return result;
}

}  // namespace VL::Test
