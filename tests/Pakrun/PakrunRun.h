#pragma once
// Running the built installer helper: its exit code in Windows Installer terms and what it
// wrote to its error stream.
#include <chrono>
#include <string>
#include <vector>

#include "e2e/Service/KeelholdWorld.h"
#include "Platform/Process/ExitCodes.h"
#include "support/TempDir.h"

namespace VL::Test::Pakrun {

struct PakrunResult {
    int code = -1000;            // -1000: did not end in time
    std::string errors;
    std::chrono::milliseconds took{0};
};

inline PakrunResult runPakrun(const std::vector<std::string>& args,
                              std::chrono::milliseconds timeout = std::chrono::seconds(120))
{
    VL::Test::TempDir out;
    const auto file = out.path() / "pakrun.out";
    const auto start = std::chrono::steady_clock::now();
    VL::Test::Service::ProgramRun run(VL_PAKRUN_PROGRAM, args, file);
    const auto status = run.wait(timeout);
    PakrunResult result;
    result.took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    if (status && *status >= 0) result.code = VL::Platform::fromExitStatus(*status);
    result.errors = VL::Test::Service::readFile(file);
    return result;
}

// The exit status a Windows Installer number arrives as.
inline int statusOf(int code)
{
    return VL::Platform::fromExitStatus(VL::Platform::toExitStatus(code));
}

}  // namespace VL::Test::Pakrun
