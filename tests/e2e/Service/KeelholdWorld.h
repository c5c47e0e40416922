#pragma once
// The built service program in a private agent root: Keelhold.exe copied into
// <root>/agent/vl_bin, the registry naming <root>/agent as the install folder, and the
// stand-in driver service "VlDriver" on fanotify over a private folder, so the agent runs in
// driver mode and touches no other program of the machine. Programs are run for real and each
// wait is bounded; every process started in the root is ended with it.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/fanotify.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/FanotifyCheck.h"
#include "Platform/Registry/Registry.h"
#include "Platform/Service/ServiceDatabase.h"
#include "Platform/Service/ServiceFiles.h"
#include "Platform/Service/ServiceFixture.h"
#include "Platform/Text/Utf.h"
#include "VlAgentCommon/Registry/RegistrySettings.h"
#include "support/Eventually.h"

namespace VL::Test::Service {

namespace Svc = VL::Platform::Service;
namespace Reg = VL::Platform::Registry;
using namespace std::chrono_literals;
using VL::Test::eventually;

// A started program with its standard input as a pipe and its output in a file.
class ProgramRun {
public:
    ProgramRun(const std::filesystem::path& program, const std::vector<std::string>& args, const std::filesystem::path& output)
    {
        int input[2];
        if (::pipe2(input, O_CLOEXEC) != 0) return;
        _pid = ::fork();
        if (_pid == 0) {
            ::dup2(input[0], 0);
            const int out = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
            ::dup2(out, 1);
            ::dup2(out, 2);
            std::vector<std::string> all{program.string()};
            all.insert(all.end(), args.begin(), args.end());
            std::vector<char*> argv;
            for (auto& a : all) argv.push_back(a.data());
            argv.push_back(nullptr);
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
            std::this_thread::sleep_for(10ms);
        }
        return _status;
    }

private:
    pid_t _pid = -1;
    int _input = -1;
    std::optional<int> _status;
};

inline std::string readFile(const std::filesystem::path& path)
{
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}


class KeelholdWorld : public ::testing::Test {
protected:
    static constexpr const wchar_t* Name = L"Keelhold";

    void SetUp() override
    {
        if (::geteuid() != 0) GTEST_SKIP() << "the service, the driver and the agent's root need root";
        services = std::make_unique<VL::Test::ServiceRoot>("200");
        install = services->path() / "agent";
        std::filesystem::create_directories(install / "vl_bin");
        program = install / "vl_bin" / "Keelhold.exe";
        std::filesystem::copy_file(VL_KEELHOLD_PROGRAM, program);
        ASSERT_TRUE(Reg::writeValue(std::wstring(L"HKEY_LOCAL_MACHINE\\") + kAgentRegistryKey, L"Application Path",
                                    Reg::Value::string(install.wstring())));
        const auto watched = services->path() / "watched";
        std::filesystem::create_directory(watched);
        const std::string why = fanotifyUnavailable(watched);
        if (!why.empty()) GTEST_SKIP() << "fanotify exec permission events are not available here (" << why << ")";
        std::uint32_t error = 0;
        Svc::ServiceConfig config;
        config.type = Svc::ServiceType::KernelDriver;
        config.startType = Svc::StartType::System;
        config.imagePath = VL::Platform::Text::fromUtf8("\"" + std::string(VL_DRIVER_PROGRAM) + "\" --watch \"" +
                                                        watched.string() + "\" --deadline-ms 3000");
        const auto manager = Svc::Manager::open(error);
        ASSERT_TRUE(manager && manager->createService(L"VlDriver", config, error)) << error;
    }

    void TearDown() override { services.reset(); }

    // Runs a setup option to its end; the exit code (a Windows error above 255 arrives as its
    // low byte, as any exit status).
    int setup(const std::vector<std::string>& args, std::string* output = nullptr)
    {
        const auto out = services->path() / "setup.out";
        ProgramRun run(program, args, out);
        const auto code = run.wait(120s);
        if (output) *output = readFile(out);
        return code.value_or(-1000);
    }

    static Svc::ServiceStatus status() { return VL::Test::ServiceRoot::status(Name); }

    bool waitForState(std::uint32_t state, std::chrono::milliseconds timeout = 30s)
    {
        return eventually([&] { return status().currentState == state; }, timeout);
    }

    std::string log() const { return readFile(install / "vl_logs" / "Keelhold.log"); }

    std::unique_ptr<VL::Test::ServiceRoot> services;
    std::filesystem::path install;
    std::filesystem::path program;
};

}  // namespace VL::Test::Service
