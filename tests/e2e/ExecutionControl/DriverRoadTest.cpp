// The execution road with the stand-in driver on fanotify, as the service runs it: the
// process-wide record's real stores and driver adapter, the "VlDriver" kernel-driver service
// started through the service setup, the evaluation on the adapter's pool and the trusted-
// source collector on its own thread. Real program starts in a private watched folder.
#include <gtest/gtest.h>

#include <sys/fanotify.h>

#include <cstring>
#include <thread>

#include "Keelhold/ProcessEvaluator/FileSystemManager.h"
#include "Platform/Service/ServiceDatabase.h"
#include "Platform/Service/ServiceFixture.h"
#include "Platform/Text/Utf.h"
#include "e2e/RoadWorld.h"

using namespace VL::Test::Road;
namespace Svc = VL::Platform::Service;

namespace {

// Why exec permission events cannot be had for `folder` here, or empty when they can.
std::string fanotifyUnavailable(const std::filesystem::path& folder)
{
    if (::geteuid() != 0) return "not root";
    const int fd = fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC, O_RDONLY);
    if (fd < 0) return std::string("fanotify_init: ") + std::strerror(errno);
    std::string why;
    if (fanotify_mark(fd, FAN_MARK_ADD, FAN_OPEN_EXEC_PERM | FAN_EVENT_ON_CHILD, AT_FDCWD, folder.c_str()) != 0)
        why = std::string("fanotify_mark: ") + std::strerror(errno);
    ::close(fd);
    return why;
}

class DriverRoad : public ::testing::Test {
protected:
    // The whole road once per test program: the record lives until the process ends.
    static void SetUpTestSuite()
    {
        if (::geteuid() != 0) {
            skipReason = "the driver and the evaluation need root";
            return;
        }
        services = new VL::Test::ServiceRoot();
        watched = services->path() / "watched";
        std::filesystem::create_directory(watched);
        skipReason = fanotifyUnavailable(watched);
        if (!skipReason.empty()) {
            skipReason = "fanotify exec permission events are not available here (" + skipReason + ")";
            return;
        }
        root = new RoadRoot();
        if (!root->opened) {
            failure = "the stores of the record could not be opened";
            return;
        }
        // The driver service as the installer registers it.
        std::uint32_t error = 0;
        Svc::ServiceConfig config;
        config.type = Svc::ServiceType::KernelDriver;
        config.startType = Svc::StartType::System;
        config.imagePath = VL::Platform::Text::fromUtf8("\"" + std::string(VL_DRIVER_PROGRAM) + "\" --watch \"" +
                                                        watched.string() + "\" --deadline-ms 3000");
        const auto manager = Svc::Manager::open(error);
        if (!manager || !manager->createService(L"VlDriver", config, error)) {
            failure = "the driver service could not be registered: " + std::to_string(error);
            return;
        }

        auto& globals = VL::Core::ServiceGlobals::instance();
        collector = new VL::ProcessEvaluator::FileSystemManager();
        globals.driverAdapter->setFileCallback(
            [](const VL::ProcessProvider::FileEvent& e) { collector->pushFileEvent(e); });
        collectorThread = new std::thread([] { collector->fileEventWorker(); });
        if (!globals.driverAdapter->initialize()) {
            failure = "the driver adapter did not initialize";
            return;
        }
        adapterThread = new std::thread([&globals] { globals.driverAdapter->run(); });
        if (!eventually([&] { return globals.driverAdapter->isActive(); })) failure = "the adapter is not active";
    }

    static void TearDownTestSuite()
    {
        auto& globals = VL::Core::ServiceGlobals::instance();
        if (adapterThread) {
            globals.driverAdapter->stopDriver();
            adapterThread->join();
            delete adapterThread;
        }
        if (root) globals.driverAdapter->stop();
        if (collectorThread) {
            collector->stop();
            collectorThread->join();
            delete collectorThread;
        }
        delete collector;
        delete root;
        delete services;  // ends a supervisor or driver left running
    }

    void SetUp() override
    {
        if (!skipReason.empty()) GTEST_SKIP() << skipReason;
        ASSERT_TRUE(failure.empty()) << failure;
    }

    static std::string program(const std::string& name) { return (watched / name).string(); }

    static inline std::string skipReason;
    static inline std::string failure;
    static inline VL::Test::ServiceRoot* services = nullptr;
    static inline RoadRoot* root = nullptr;
    static inline std::filesystem::path watched;
    static inline VL::ProcessEvaluator::FileSystemManager* collector = nullptr;
    static inline std::thread* collectorThread = nullptr;
    static inline std::thread* adapterThread = nullptr;
};

}  // namespace

TEST_F(DriverRoad, ADeniedHashFailsWithEpermAndCountsItsEvents)
{
    const std::wstring denied = uniqueProgram("/bin/true", watched / "denied", "denied");
    const std::wstring allowed = uniqueProgram("/bin/true", watched / "allowed", "allowed");
    writePolicy(false, {{L"deny-rule", En::PolicyRuleType::DenyExecution, En::ExtendedTrust::Undefined, denied}});

    const auto deniedRows = [&] {
        std::vector<Ent::EventsEntity> rows;
        for (const auto& row : storedEvents())
            if (row.FileHash == denied) rows.push_back(row);
        return rows;
    };
    for (int start = 1; start <= 2; ++start) {
        SCOPED_TRACE(start);
        Program p({program("denied")});
        EXPECT_EQ(p.execError(), EPERM);
        EXPECT_EQ(p.waitEnd(), 127);
        // The event is recorded after the verdict.
        ASSERT_TRUE(eventually([&] {
            const auto rows = deniedRows();
            return !rows.empty() && rows[0].NumberOfEvents == start;
        }));
        const auto rows = deniedRows();
        ASSERT_EQ(rows.size(), 1u);
        EXPECT_EQ(rows[0].AppliedAction, En::ClientEventAction::DeniedAccess);
        EXPECT_EQ(rows[0].AppliedRule, L"deny-rule");
        EXPECT_EQ(rows[0].UserUUID, SystemUuid);
    }

    Program p({program("allowed")});
    EXPECT_EQ(p.execError(), 0);
    EXPECT_EQ(p.waitEnd(), 0);
    ASSERT_TRUE(eventually([&] {
        for (const auto& row : storedEvents())
            if (row.FileHash == allowed) return row.AppliedAction == En::ClientEventAction::AllowedAccess;
        return false;
    }));
    EXPECT_EQ(deniedRows().at(0).NumberOfEvents, 2);
}

TEST_F(DriverRoad, FilesOfATrustedInstallerRunInLockdown)
{
    // The installer writes one executable in one go: one close after writing.
    const std::filesystem::path script = watched / "installer.sh";
    std::ofstream(script) << "#!/bin/sh\n"
                             "{ cat /bin/true; echo installed-" << ::getpid() << "; } > \"$1\"\n"
                             "chmod 700 \"$1\"\n";
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);
    const std::wstring installer = hashOf(script);
    const std::wstring unknown = uniqueProgram("/bin/true", watched / "unknown", "unknown");
    writePolicy(true, {{L"installer-rule", En::PolicyRuleType::AllowExecution, En::ExtendedTrust::TrustLevelHigh,
                        installer}});

    // Lockdown with an empty inventory: a program nobody trusts is blocked.
    {
        Program p({program("unknown")});
        EXPECT_EQ(p.execError(), EPERM);
        p.waitEnd();
    }

    const auto written = watched / "written";
    {
        Program p({"/bin/sh", "-c", "exec \"$0\" \"$1\"", script.string(), written.string()});
        EXPECT_EQ(p.execError(), 0);
        ASSERT_EQ(p.waitEnd(), 0);
    }
    ASSERT_TRUE(std::filesystem::exists(written));
    const std::wstring writtenHash = hashOf(written);
    ASSERT_TRUE(eventually([&] {
        for (const auto& row : trustedHashes())
            if (row.Hash == writtenHash) return true;
        return false;
    })) << "the written file never became a trusted hash";
    for (const auto& row : trustedHashes()) {
        if (row.Hash != writtenHash) continue;
        EXPECT_EQ(row.PolicyRuleUUID, L"installer-rule");
        EXPECT_EQ(row.ExtendedTrust, En::ExtendedTrust::TrustLevelHigh);
    }

    Program p({written.string()});
    EXPECT_EQ(p.execError(), 0);
    EXPECT_EQ(p.waitEnd(), 0);
    // Still blocked afterwards: the trust went to the installer's file only.
    Program again({program("unknown")});
    EXPECT_EQ(again.execError(), EPERM);
}
