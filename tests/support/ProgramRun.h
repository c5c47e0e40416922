#pragma once
// A started program with its standard input as a pipe and its output (standard output and
// error, or each in a file of its own) in a file; killed at the end when it still runs. Optionally in a working directory of
// its own, with more environment and with descriptors it inherits at their numbers.
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace VL::Test {

// Who a program runs as (it keeps the caller's environment).
struct RunAs {
    uid_t uid;
    gid_t gid;
};

class ProgramRun {
public:
    struct Options {
        std::filesystem::path workingDirectory;  // empty: ours
        std::vector<std::string> environment;    // NAME=value, added to ours
        std::vector<int> inherited;              // descriptors left open across exec
        std::optional<RunAs> as;                 // taken after the output file is open
        std::filesystem::path errorOutput;       // standard error's file; empty: the output's
    };

    ProgramRun(const std::filesystem::path& program, const std::vector<std::string>& args,
               const std::filesystem::path& output, const Options& options = {})
    {
        int input[2];
        if (::pipe2(input, O_CLOEXEC) != 0) return;
        // Everything the child needs is made before fork: it only redirects, changes and execs.
        std::vector<std::string> all{program.string()};
        all.insert(all.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (auto& a : all) argv.push_back(a.data());
        argv.push_back(nullptr);
        std::vector<std::string> environment = options.environment;
        const std::string cwd = options.workingDirectory.string();
        const std::optional<RunAs> as = options.as;
        const std::string errors = options.errorOutput.string();
        _pid = ::fork();
        if (_pid == 0) {
            ::dup2(input[0], 0);
            const int out = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
            ::dup2(out, 1);
            ::dup2(errors.empty() ? out : ::open(errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600), 2);
            if (as && (::setgroups(0, nullptr) != 0 || ::setgid(as->gid) != 0 || ::setuid(as->uid) != 0)) ::_exit(126);
            if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) ::_exit(126);
            for (const int keep : options.inherited) ::fcntl(keep, F_SETFD, 0);
            for (auto& variable : environment) ::putenv(variable.data());
            ::execv(program.c_str(), argv.data());
            ::_exit(127);
        }
        ::close(input[0]);
        _input = input[1];
    }
    ~ProgramRun()
    {
        closeInput();
        if (_pid > 0 && !_status) {
            ::kill(_pid, SIGKILL);
            ::waitpid(_pid, nullptr, 0);
        }
    }
    ProgramRun(const ProgramRun&) = delete;
    ProgramRun& operator=(const ProgramRun&) = delete;

    pid_t pid() const { return _pid; }
    void write(const std::string& text) { (void)!::write(_input, text.data(), text.size()); }
    void closeInput()
    {
        if (_input >= 0) ::close(_input);
        _input = -1;
    }
    // The exit code, or nullopt when it still runs after `timeout` (or died by a signal: -signal).
    std::optional<int> wait(std::chrono::milliseconds timeout)
    {
        const auto until = std::chrono::steady_clock::now() + timeout;
        while (!_status) {
            int status = 0;
            const pid_t got = ::waitpid(_pid, &status, WNOHANG);
            if (got == _pid) {
                _status = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
                break;
            }
            if (std::chrono::steady_clock::now() > until) return std::nullopt;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return _status;
    }

private:
    pid_t _pid = -1;
    int _input = -1;
    std::optional<int> _status;
};

}  // namespace VL::Test
