#pragma once
// The real stand-in driver (tools/vldriver) run as a child process for one test, scripted
// through its standard input. It ends when its input closes, so a crashed test leaves no
// driver behind. It holds no real start unless the arguments name folders (--watch) or the
// test asks for the whole machine (`Hold::Machine`, for tests that run serially).
#include "support/LineReader.h"
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

extern char** environ;

namespace VL::Test {

class ScriptedDriverProcess {
public:
    static std::string binary() { return std::string(VL_BINARY_DIR) + "/tools/vldriver/vldriver"; }

    enum class Hold { AsArguments, Machine };

    explicit ScriptedDriverProcess(const std::vector<std::string>& extraArgs = {}, Hold hold = Hold::AsArguments) {
        int in[2], out[2];
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        std::vector<std::string> args = {binary(), "--stdin"};
        args.insert(args.end(), extraArgs.begin(), extraArgs.end());
        const bool folders = std::find(extraArgs.begin(), extraArgs.end(), "--watch") != extraArgs.end();
        const bool allowAll = std::find(extraArgs.begin(), extraArgs.end(), "--allow-all") != extraArgs.end();
        if (hold == Hold::AsArguments && !folders && !allowAll) args.push_back("--no-hold");
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        if (posix_spawn(&_pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) _pid = -1;
        posix_spawn_file_actions_destroy(&actions);
        ::close(in[0]);
        ::close(out[1]);
        _in = in[1];
        _out = out[0];
        if (_pid > 0) {
            const std::string line = readLine(10000);
            _ready = nlohmann::json::parse(line, nullptr, false);
        }
    }

    ~ScriptedDriverProcess() {
        if (_in >= 0) ::close(_in);
        if (_pid > 0) {
            // Bounded wait for the orderly end, then make sure.
            for (int i = 0; i < 200; ++i) {
                if (::waitpid(_pid, nullptr, WNOHANG) == _pid) {
                    _pid = -1;
                    break;
                }
                ::usleep(10000);
            }
            if (_pid > 0) {
                ::kill(_pid, SIGKILL);
                ::waitpid(_pid, nullptr, 0);
            }
        }
        if (_out >= 0) ::close(_out);
    }

    ScriptedDriverProcess(const ScriptedDriverProcess&) = delete;
    ScriptedDriverProcess& operator=(const ScriptedDriverProcess&) = delete;

    bool ready() const { return _ready.is_object() && _ready.value("ready", false); }
    const nlohmann::json& readyLine() const { return _ready; }
    pid_t pid() const { return _pid; }

    // One command and its reply (null on time-out).
    nlohmann::json command(const nlohmann::json& command, int timeoutMs = 10000) {
        const std::string line = command.dump() + "\n";
        if (::write(_in, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return nullptr;
        const std::string answer = readLine(timeoutMs);
        if (answer.empty()) return nullptr;
        return nlohmann::json::parse(answer, nullptr, false);
    }

    // Commands in one write, so the driver takes them all before it serves the next request;
    // their replies in order (null for one that did not come).
    std::vector<nlohmann::json> commands(const std::vector<nlohmann::json>& commands, int timeoutMs = 10000) {
        std::string lines;
        for (const auto& command : commands) lines += command.dump() + "\n";
        std::vector<nlohmann::json> replies;
        if (::write(_in, lines.data(), lines.size()) != static_cast<ssize_t>(lines.size())) return replies;
        for (std::size_t i = 0; i < commands.size(); ++i) {
            const std::string answer = readLine(timeoutMs);
            replies.push_back(answer.empty() ? nlohmann::json() : nlohmann::json::parse(answer, nullptr, false));
        }
        return replies;
    }

private:
    std::string readLine(int timeoutMs) { return VL::Test::readLine(_out, _buffer, timeoutMs); }

    pid_t _pid = -1;
    int _in = -1;
    int _out = -1;
    std::string _buffer;
    nlohmann::json _ready;
};

}  // namespace VL::Test
