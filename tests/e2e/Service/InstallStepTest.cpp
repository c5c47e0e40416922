// The install step (scripts/install-agent.sh) as an installation runs it, in a private agent
// root: the driver service it registers, with the failure actions that bring a crashed driver
// back and a command line the staged driver runs with (its log in the agent's log folder); run
// again, it changes nothing in place and adds what an earlier install left out.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>

#include "Keelhold/DriverAdapter/DriverProtocol.h"
#include "Platform/DeviceChannel/DeviceChannel.h"
#include "Platform/Registry/Registry.h"
#include "Platform/Service/ServiceDatabase.h"
#include "Platform/Service/ServiceFiles.h"
#include "Platform/Service/ServiceFixture.h"
#include "Platform/Text/Utf.h"
#include "support/FanotifyCheck.h"
#include "support/FileText.h"
#include "support/ProgramRun.h"

namespace fs = std::filesystem;
namespace Svc = VL::Platform::Service;
using namespace std::chrono_literals;
using VL::Test::eventually;
using VL::Test::ProgramRun;
using VL::Test::readFile;

namespace {

// Every file of the registry folder with its bytes.
std::map<std::string, std::string> registryFiles(const fs::path& registry)
{
    std::map<std::string, std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(registry))
        if (entry.is_regular_file()) files[entry.path().string()] = readFile(entry.path());
    return files;
}

std::optional<Svc::ServiceHandle> openDriver()
{
    std::uint32_t error = 0;
    const auto manager = Svc::Manager::open(error);
    return manager ? manager->openService(L"VlDriver", error) : std::nullopt;
}

}  // namespace

class InstallStep : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (::geteuid() != 0) GTEST_SKIP() << "the install step writes root-only keys and runs the driver";
        install = services.path() / "agent";
        watched = services.path() / "watched";
        fs::create_directories(install / "vl_bin");
        fs::create_directories(install / "tools");
        fs::create_directories(watched);
        const std::string why = VL::Test::fanotifyUnavailable(watched);
        if (!why.empty()) GTEST_SKIP() << "fanotify exec permission events are not available here (" << why << ")";
        // The step only checks that the service program is there; the tools are the built ones.
        fs::copy_file("/bin/true", install / "vl_bin" / "Keelhold.exe");
        fs::copy_file(VL_VLSC_PROGRAM, install / "tools" / "vlsc");
        fs::copy_file(VL_VLREG_PROGRAM, install / "tools" / "vlreg");
        fs::copy_file(VL_DRIVER_PROGRAM, install / "tools" / "vldriver");
    }

    // The install step with the driver for the watched folder; its exit code.
    int installStep()
    {
        const auto out = services.path() / "install.out";
        ProgramRun run("/bin/bash",
                       {std::string(VL_SOURCE_DIR) + "/scripts/install-agent.sh", "--install-folder", install.string(),
                        "--watch", watched.string(), "--log-level", "INFO"},
                       out);
        const int code = run.wait(120s).value_or(-1000);
        output = readFile(out);
        return code;
    }

    // The command line the step gives the staged driver, with its log in the agent's log folder
    // (`withLog`) or as an install before the driver took one registered it.
    std::wstring expectedImage(bool withLog = true) const
    {
        std::string line = "\"" + (install / "tools" / "vldriver").string() + "\" --watch \"" + watched.string() + "\"";
        if (withLog) line += " --log \"" + driverLog().string() + "\"";
        return VL::Platform::Text::fromUtf8(line);
    }

    fs::path driverLog() const { return install / "vl_logs" / "VlDriver.log"; }

    VL::Test::ServiceRoot services;
    fs::path install;
    fs::path watched;
    std::string output;
};

TEST_F(InstallStep, TheDriverComesWithFailureActionsAndARunAgainChangesNothing)
{
    struct Case {
        const char* what;
        bool earlierInstall;  // a VlDriver registered before failure actions and its log were given
    };
    for (const Case c : {Case{"fresh machine", false}, Case{"earlier install", true}}) {
        SCOPED_TRACE(c.what);
        if (c.earlierInstall) {
            std::uint32_t error = 0;
            const auto manager = Svc::Manager::open(error);
            ASSERT_TRUE(manager);
            Svc::ServiceConfig config;
            config.type = Svc::ServiceType::KernelDriver;
            config.startType = Svc::StartType::System;
            config.imagePath = expectedImage(false);
            ASSERT_TRUE(manager->createService(L"VlDriver", config, error)) << error;
        }
        ASSERT_EQ(installStep(), 0) << output;

        const auto driver = openDriver();
        ASSERT_TRUE(driver);
        Svc::ServiceConfig config;
        ASSERT_EQ(driver->queryConfig(config), 0u);
        EXPECT_EQ(config.type, Svc::ServiceType::KernelDriver);
        EXPECT_EQ(config.startType, Svc::StartType::System);
        EXPECT_EQ(config.imagePath, expectedImage());
        const auto level = VL::Platform::Registry::readValue(
            L"HKEY_LOCAL_MACHINE\\SOFTWARE\\Corvane\\Velmora Agent\\Trakel", L"LogLevel");
        EXPECT_EQ(level ? level->asString().value_or(L"") : L"", L"INFO") << "the service's least log level";
        Svc::FailureActions actions;
        ASSERT_EQ(driver->queryFailureActions(actions), 0u);
        EXPECT_EQ(actions.resetPeriodSeconds, 0u);
        EXPECT_EQ(actions.actions, std::vector<Svc::FailureAction>(3, {Svc::FailureAction::Type::Restart, 0}));

        const auto before = registryFiles(services.path() / "registry");
        ASSERT_EQ(installStep(), 0) << output;
        EXPECT_TRUE(registryFiles(services.path() / "registry") == before) << "a second run changed the registry";

        // What it registered runs: the staged driver takes its command line and serves.
        ASSERT_EQ(driver->start(), 0u);
        EXPECT_TRUE(eventually([] {
            std::uint32_t status = 0;
            return VL::Platform::DeviceChannel::open(VL::DriverAdapter::DRIVER_DEVICE_NAME, status) != nullptr;
        }, 30s)) << "the registered driver does not serve";
        const auto running = VL::Test::ServiceRoot::status(L"VlDriver");
        EXPECT_EQ(running.currentState, Svc::State::Running);
        // Its log is open: root's alone, where an administrator finds its warnings.
        struct stat log {};
        ASSERT_EQ(::lstat(driverLog().c_str(), &log), 0) << driverLog();
        EXPECT_TRUE(S_ISREG(log.st_mode));
        EXPECT_EQ(log.st_uid, 0u);
        EXPECT_EQ(log.st_mode & 07777, 0600u);
        ASSERT_EQ(driver->control(Svc::Control::Stop), 0u);
        ASSERT_TRUE(eventually([] { return !Svc::Files::supervisorAlive(L"VlDriver"); }, 30s));
        EXPECT_EQ(VL::Test::ServiceRoot::status(L"VlDriver").win32ExitCode, 0u) << "the driver failed";
        for (const wchar_t* name : {L"VlDriver", L"VlDriverHelper"}) {
            std::uint32_t error = 0;
            const auto manager = Svc::Manager::open(error);
            const auto service = manager->openService(name, error);
            ASSERT_TRUE(service);
            EXPECT_EQ(service->remove(), 0u);
        }
    }
}
