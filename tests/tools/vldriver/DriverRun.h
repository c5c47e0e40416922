/*
 * Starts the driver as a child process, exchanges JSON lines with it over pipes, and collects its
 * output, errors and exit status. The constructor forks and, unless told otherwise, waits for a
 * first line that says whether the driver is ready. After that, command() writes one line and
 * takes the next line as its answer, so replies are matched by order alone. Line reads and
 * outText() share one buffer, which keeps bytes that have arrived but are not yet used. waitExit()
 * reaps the child and forgets its pid, so the exit status is meaningful only after that, and the
 * CPU time only before.
 */
#pragma once
// One run of the real tools/vldriver for a test: any arguments, an optional descriptor limit,
// standard input and output as pipes (scripted with --stdin), standard error kept in a file.
// The driver ends when its input closes; the destructor makes sure, by pid.
#include "support/LineReader.h"
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace VL::Test {

class DriverRun {
public:
    static std::string binary() { return std::string(VL_BINARY_DIR) + "/tools/vldriver/vldriver"; }

    // `errFile` receives standard error; `fileLimit` > 0 sets RLIMIT_NOFILE in the child.
    DriverRun(const std::vector<std::string>& args, std::filesystem::path errFile,
              rlim_t fileLimit = 0, bool waitReady = true)
        : _errFile(std::move(errFile)) {
        int in[2], out[2];
        // Close-on-exec keeps the test's pipe ends out of the driver; the copies dup2 makes on 0,
        // 1 and 2 lose that flag and stay. If the driver inherited the write end of its own input,
        // closing _in would never reach it as end of input.
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
        std::vector<std::string> all = {binary()};
        all.insert(all.end(), args.begin(), args.end());
        // Points into the strings of `all`, which must not change from here until the exec.
        std::vector<char*> argv;
        for (auto& a : all) argv.push_back(a.data());
        argv.push_back(nullptr);
        const std::string err = _errFile.string();
        _pid = ::fork();
        if (_pid == 0) {
            const int errFd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            // 120, 121 and 122 tell a failed redirection, descriptor limit or exec apart.
            if (errFd < 0 || ::dup2(in[0], 0) < 0 || ::dup2(out[1], 1) < 0 || ::dup2(errFd, 2) < 0) ::_exit(120);
            if (fileLimit > 0) {
                rlimit limit{fileLimit, fileLimit};
                if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) ::_exit(121);
            }
            ::execv(argv[0], argv.data());
            ::_exit(122);
        }
        ::close(in[0]);
        ::close(out[1]);
        _in = in[1];
        _out = out[0];
        // Waits up to 10 seconds. Text that is not JSON gives a discarded value instead of an
        // exception, and ready() is then false.
        if (_pid > 0 && waitReady) _ready = nlohmann::json::parse(readLine(10000), nullptr, false);
    }

    ~DriverRun() {
        // Closing the input asks the driver to end by itself; it gets 3 seconds before SIGKILL.
        closeInput();
        if (_pid > 0 && !waitExit(3000)) {
            ::kill(_pid, SIGKILL);
            ::waitpid(_pid, nullptr, 0);
        }
        if (_out >= 0) ::close(_out);
    }

    // A copy would close the same descriptors and reap the same child twice.
    DriverRun(const DriverRun&) = delete;
    DriverRun& operator=(const DriverRun&) = delete;

    bool ready() const { return _ready.is_object() && _ready.value("ready", false); }
    const nlohmann::json& readyLine() const { return _ready; }
    pid_t pid() const { return _pid; }

    void closeInput() {
        if (_in >= 0) ::close(_in);
        _in = -1;
    }

    // One command and its reply (null on time-out).
    nlohmann::json command(const nlohmann::json& command, int timeoutMs = 10000) {
        const std::string line = command.dump() + "\n";
        if (_in < 0 || ::write(_in, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return nullptr;
        const std::string answer = readLine(timeoutMs);
        if (answer.empty()) return nullptr;
        // An answer that is not JSON comes back as a discarded value, not as null.
        return nlohmann::json::parse(answer, nullptr, false);
    }

    // Whether the driver ended within `timeoutMs`; its wait status in `status`.
    bool waitExit(int timeoutMs) {
        // Nothing to wait for: already reaped or never started. The status stays as it was.
        if (_pid <= 0) return true;
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        // Checks at least once, even with a time-out of 0.
        do {
            if (::waitpid(_pid, &_status, WNOHANG) == _pid) {
                // Once reaped, the pid may go to another process, so the destructor must not
                // signal it.
                _pid = -1;
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        } while (std::chrono::steady_clock::now() < until);
        return false;
    }
    int status() const { return _status; }
    // The exit code, -1 when it ended otherwise.
    int exitCode() const { return WIFEXITED(_status) ? WEXITSTATUS(_status) : -1; }

    std::string errText() const {
        std::ifstream in(_errFile);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
    // All that standard output holds until it ends (bounded).
    std::string outText(int timeoutMs = 5000) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                until - std::chrono::steady_clock::now()).count();
            if (left <= 0) break;
            pollfd p{_out, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
            char chunk[4096];
            const ssize_t n = ::read(_out, chunk, sizeof chunk);
            if (n <= 0) break;
            // Appended after whatever earlier line reads left over, so that text comes out first.
            _buffer.append(chunk, static_cast<std::size_t>(n));
        }
        // Hands the text over and empties the buffer; a second call returns only what came later.
        return std::exchange(_buffer, std::string());
    }

    // CPU seconds the driver used so far (user + system).
    double cpuSeconds() const {
        std::ifstream stat("/proc/" + std::to_string(_pid) + "/stat");
        std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
        // The program name stands in parentheses and may itself hold spaces or ")", so counting
        // starts after the last one. The next field is number 3, and 14 and 15 are user and system
        // time in clock ticks.
        std::istringstream rest(text.substr(text.rfind(')') + 2));
        std::string field;
        double ticks = 0;
        for (int i = 3; i <= 15 && rest >> field; ++i) {
            if (i == 14 || i == 15) ticks += std::stod(field);
        }
        // At 100 ticks a second, 250 ticks are 2.5 seconds.
        return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
    }

private:
    std::string readLine(int timeoutMs) { return VL::Test::readLine(_out, _buffer, timeoutMs); }

    std::filesystem::path _errFile;
    pid_t _pid = -1;
    int _status = 0;
    int _in = -1;
    int _out = -1;
    std::string _buffer;
    nlohmann::json _ready;
};

}  // namespace VL::Test
