#pragma once
// The built service program in a private agent root, for tests and benchmarks alike:
// Keelhold.exe copied into <root>/agent/vl_bin, the registry naming <root>/agent as the install
// folder, and the stand-in driver service "VlDriver" on fanotify over <root>/watched, so the
// agent runs in driver mode and touches no other program of the machine. Every wait is bounded;
// every process started in the root is ended with it (ServiceRoot).
//
// The including target defines VL_KEELHOLD_PROGRAM, VL_DRIVER_PROGRAM, VL_SUPERVISOR_PROGRAM and
// VL_TEST_SERVICE (the paths of the built programs). Needs root.
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Platform/Registry/Registry.h"
#include "Platform/Service/ServiceDatabase.h"
#include "Platform/Service/ServiceFiles.h"
#include "Platform/Service/ServiceFixture.h"
#include "Platform/Text/Utf.h"
#include "VlAgentCommon/Registry/RegistrySettings.h"
#include "support/Eventually.h"
#include "support/DriverService.h"
#include "support/FileText.h"
#include "support/LogHistory.h"
#include "support/FanotifyCheck.h"
#include "support/ProgramRun.h"

namespace VL::Test {

class KeelholdInstall {
public:
    static constexpr const wchar_t* Name = L"Keelhold";

    // Where the driver holds starts: the private folder, or the whole machine (for tests that
    // run serially; the driver then also serves scripted commands on `driverControl`).
    enum class Hold { Folder, Machine };

    // Builds the root; `unavailable` says why it cannot be had here (no fanotify exec events),
    // `problem` what failed otherwise. The driver service is registered, not started: the agent
    // starts it.
    explicit KeelholdInstall(const char* quickFailureWaitMs = "200", Hold hold = Hold::Folder,
                             int driverDeadlineMs = DriverDeadlineMs)
    {
        namespace Svc = VL::Platform::Service;
        namespace Reg = VL::Platform::Registry;
        _services = std::make_unique<ServiceRoot>(quickFailureWaitMs);
        install = _services->path() / "agent";
        watched = _services->path() / "watched";
        program = install / "vl_bin" / "Keelhold.exe";
        std::error_code ec;
        std::filesystem::create_directories(install / "vl_bin", ec);
        std::filesystem::create_directory(watched, ec);
        if (!std::filesystem::copy_file(VL_KEELHOLD_PROGRAM, program, ec)) {
            problem = "cannot copy " + std::string(VL_KEELHOLD_PROGRAM) + ": " + ec.message();
            return;
        }
        if (!Reg::writeValue(std::wstring(L"HKEY_LOCAL_MACHINE\\") + kAgentRegistryKey, L"Application Path",
                             Reg::Value::string(install.wstring()))) {
            problem = "cannot write the install folder into the registry";
            return;
        }
        const std::string why = fanotifyUnavailable(watched);
        if (!why.empty()) {
            unavailable = "fanotify exec permission events are not available here (" + why + ")";
            return;
        }
        driverControl = _services->path() / "driver.control";
        problem = hold == Hold::Folder
                      ? registerDriverService(VL_DRIVER_PROGRAM, watched, driverDeadlineMs)
                      : registerDriverService(VL_DRIVER_PROGRAM, {}, driverDeadlineMs, {"--control", driverControl.string()});
    }
    KeelholdInstall(const KeelholdInstall&) = delete;
    KeelholdInstall& operator=(const KeelholdInstall&) = delete;

    bool ready() const { return unavailable.empty() && problem.empty(); }
    ServiceRoot& services() const { return *_services; }

    // Runs a setup option to its end (as another user when `as` is given); the exit code (a
    // Windows error above 255 arrives as its low byte, as any exit status), -1000 when it did
    // not end within two minutes.
    int setup(const std::vector<std::string>& args, std::string* output = nullptr,
              std::optional<RunAs> as = std::nullopt) const
    {
        const auto out = _services->path() / "setup.out";
        ProgramRun::Options options;
        options.as = as;
        ProgramRun run(program, args, out, options);
        const auto code = run.wait(std::chrono::seconds(120));
        if (output) *output = readFile(out);
        return code.value_or(-1000);
    }

    static VL::Platform::Service::ServiceStatus status() { return ServiceRoot::status(Name); }

    bool waitForState(std::uint32_t state, std::chrono::milliseconds timeout = std::chrono::seconds(30)) const
    {
        return eventually([&] { return status().currentState == state; }, timeout);
    }

    std::filesystem::path logFile() const { return install / "vl_logs" / "Keelhold.log"; }
    // The service's whole log, its archives included: a busy run rotates it.
    std::string log() const { return readLogHistory(install / "vl_logs", "Keelhold"); }

    // A held start is let through after this long without a verdict.
    static constexpr int DriverDeadlineMs = 3000;

    std::string unavailable;
    std::string problem;
    std::filesystem::path install;
    std::filesystem::path watched;
    std::filesystem::path program;
    std::filesystem::path driverControl;  // Hold::Machine only

private:
    std::unique_ptr<ServiceRoot> _services;
};

}  // namespace VL::Test
