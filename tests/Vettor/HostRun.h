#pragma once
// Runs the real installer host (vlmsi) on the built Vettor.so, as the installer package would
// call it, and reads back what it printed.
//
// The host's environment is the test's, without any display or locale unless given. As root
// (with the right to mount) the host runs in a mount namespace of its own whose resolver
// configuration names only 127.0.0.1, where no name server listens: a name missing from
// /etc/hosts fails at once and no query leaves the machine.
#include "support/TempDir.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace VL::Test {

struct HostMessage {
    int number = -1;
    std::string caption;
    std::string text;
};

struct HostResult {
    int exitCode = -1;  // -1: killed or did not end in time
    std::string out;
    std::string err;
    std::vector<HostMessage> messages;
    std::map<std::string, unsigned> results;
    std::map<std::string, std::string> properties;

    std::optional<unsigned> result(const std::string& action) const {
        auto it = results.find(action);
        if (it == results.end()) return std::nullopt;
        return it->second;
    }
    std::optional<std::string> property(const std::string& name) const {
        auto it = properties.find(name);
        if (it == properties.end()) return std::nullopt;
        return it->second;
    }
};

struct HostOptions {
    std::vector<std::string> environment;  // NAME=VALUE, set in the host's environment
    std::string input;                      // its standard input
};

// Makes the calling process's name resolution local only (see above); false when it cannot.
inline bool useLocalResolver(const std::filesystem::path& resolvFile) {
    return ::unshare(CLONE_NEWNS) == 0 && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
           ::mount(resolvFile.c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr) == 0;
}

// Whether a child may get a mount namespace of its own (root with the right to mount); asked
// once, of a child that ends at once.
inline bool localResolverAvailable() {
    static const bool available = [] {
        if (::geteuid() != 0) return false;
        TempDir dir;
        std::ofstream(dir / "resolv.conf") << "nameserver 127.0.0.1\n";
        const pid_t pid = ::fork();
        if (pid == 0) ::_exit(useLocalResolver(dir / "resolv.conf") ? 0 : 1);
        int status = 0;
        return pid > 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }();
    return available;
}

class HostProcess {
public:
    HostProcess(const std::vector<std::string>& args, const HostOptions& options = {}) {
        const auto outFile = _dir / "stdout";
        const auto errFile = _dir / "stderr";
        const auto inFile = _dir / "stdin";
        const auto resolvFile = _dir / "resolv.conf";
        std::ofstream(inFile, std::ios::binary) << options.input;
        std::ofstream(resolvFile) << "nameserver 127.0.0.1\noptions timeout:1 attempts:1\n";
        _out = outFile;
        _err = errFile;

        std::vector<std::string> env;
        for (char** e = environ; *e; ++e) {
            const std::string entry = *e;
            const std::string name = entry.substr(0, entry.find('='));
            if (name == "DISPLAY" || name == "WAYLAND_DISPLAY" || name == "LANG" || name == "LC_ALL" ||
                name == "LANGUAGE" || name == "DBUS_SESSION_BUS_ADDRESS")
                continue;
            env.push_back(entry);
        }
        env.insert(env.end(), options.environment.begin(), options.environment.end());
        std::vector<std::string> argv{VL_VLMSI_PROGRAM};
        argv.insert(argv.end(), args.begin(), args.end());

        const bool localResolver = localResolverAvailable();
        _pid = ::fork();
        if (_pid == 0) {
            const int in = ::open(inFile.c_str(), O_RDONLY);
            const int out = ::open(outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            const int err = ::open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            if (in < 0 || out < 0 || err < 0 || ::dup2(in, 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(err, 2) < 0)
                ::_exit(120);
            if (localResolver && !useLocalResolver(resolvFile)) ::_exit(121);
            std::vector<char*> cargv, cenv;
            for (auto& a : argv) cargv.push_back(a.data());
            cargv.push_back(nullptr);
            for (auto& e : env) cenv.push_back(e.data());
            cenv.push_back(nullptr);
            ::execve(cargv[0], cargv.data(), cenv.data());
            ::_exit(122);
        }
    }
    ~HostProcess() {
        if (_pid > 0) {
            ::kill(_pid, SIGKILL);
            int status = 0;
            ::waitpid(_pid, &status, 0);
        }
    }
    HostProcess(const HostProcess&) = delete;
    HostProcess& operator=(const HostProcess&) = delete;

    pid_t pid() const { return _pid; }
    bool running() const { return _pid > 0; }

    // Waits for the end (killing the host when it takes longer) and parses its output.
    HostResult wait(std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
        HostResult result;
        const auto until = std::chrono::steady_clock::now() + timeout;
        int status = 0;
        while (_pid > 0) {
            const pid_t done = ::waitpid(_pid, &status, WNOHANG);
            if (done == _pid) {
                _pid = -1;
                if (WIFEXITED(status)) result.exitCode = WEXITSTATUS(status);
                break;
            }
            if (std::chrono::steady_clock::now() > until) {
                ::kill(_pid, SIGKILL);
                ::waitpid(_pid, &status, 0);
                _pid = -1;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        result.out = slurp(_out);
        result.err = slurp(_err);
        parse(result);
        return result;
    }

private:
    static std::string slurp(const std::filesystem::path& path) {
        std::ifstream in(path, std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    static std::vector<std::string> fields(const std::string& line) {
        std::vector<std::string> parts;
        std::size_t start = 0;
        for (;;) {
            const auto tab = line.find('\t', start);
            parts.push_back(line.substr(start, tab - start));
            if (tab == std::string::npos) return parts;
            start = tab + 1;
        }
    }

    static void parse(HostResult& result) {
        std::istringstream lines(result.out);
        std::string line;
        while (std::getline(lines, line)) {
            const auto parts = fields(line);
            if (parts[0] == "message" && parts.size() == 4)
                result.messages.push_back({std::stoi(parts[1]), parts[2], parts[3]});
            else if (parts[0] == "result" && parts.size() == 3)
                result.results[parts[1]] = static_cast<unsigned>(std::stoul(parts[2]));
            else if (parts[0] == "property" && parts.size() == 3)
                result.properties[parts[1]] = parts[2];
        }
    }

    TempDir _dir;
    std::filesystem::path _out;
    std::filesystem::path _err;
    pid_t _pid = -1;
};

// Runs the host to its end.
inline HostResult runHost(const std::vector<std::string>& args, const HostOptions& options = {}) {
    return HostProcess(args, options).wait();
}

// vlmsi call <Vettor.so> ...
inline std::vector<std::string> callArgs(std::vector<std::string> rest) {
    rest.insert(rest.begin(), {"call", VL_VETTOR_LIBRARY});
    return rest;
}

}  // namespace VL::Test
