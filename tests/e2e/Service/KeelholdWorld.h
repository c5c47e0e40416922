#pragma once
// The built service program in a private agent root (support/KeelholdInstall.h): Keelhold.exe
// in <root>/agent/vl_bin, the registry naming <root>/agent as the install folder, and the
// stand-in driver service "VlDriver" on fanotify over a private folder, so the agent runs in
// driver mode and touches no other program of the machine. Programs are run for real and each
// wait is bounded; every process started in the root is ended with it.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "Platform/Registry/Registry.h"
#include "Platform/Service/ServiceDatabase.h"
#include "Platform/Service/ServiceFiles.h"
#include "Platform/Service/ServiceFixture.h"
#include "support/Eventually.h"
#include "support/KeelholdInstall.h"

namespace VL::Test::Service {

namespace Svc = VL::Platform::Service;
namespace Reg = VL::Platform::Registry;
using namespace std::chrono_literals;
using VL::Test::eventually;
using VL::Test::ProgramRun;
using VL::Test::readFile;

class KeelholdWorld : public ::testing::Test {
protected:
    static constexpr const wchar_t* Name = VL::Test::KeelholdInstall::Name;

    void SetUp() override
    {
        if (::geteuid() != 0) GTEST_SKIP() << "the service, the driver and the agent's root need root";
        world = std::make_unique<VL::Test::KeelholdInstall>("200");
        if (!world->unavailable.empty()) GTEST_SKIP() << world->unavailable;
        ASSERT_TRUE(world->problem.empty()) << world->problem;
        services = &world->services();
        install = world->install;
        program = world->program;
    }

    void TearDown() override { world.reset(); }

    // Runs a setup option to its end; the exit code (a Windows error above 255 arrives as its
    // low byte, as any exit status).
    int setup(const std::vector<std::string>& args, std::string* output = nullptr,
              std::optional<VL::Test::RunAs> as = std::nullopt)
    {
        return world->setup(args, output, as);
    }

    static Svc::ServiceStatus status() { return VL::Test::KeelholdInstall::status(); }

    bool waitForState(std::uint32_t state, std::chrono::milliseconds timeout = 30s)
    {
        return world->waitForState(state, timeout);
    }

    std::string log() const { return world->log(); }

    std::unique_ptr<VL::Test::KeelholdInstall> world;
    VL::Test::ServiceRoot* services = nullptr;
    std::filesystem::path install;
    std::filesystem::path program;
};

}  // namespace VL::Test::Service
