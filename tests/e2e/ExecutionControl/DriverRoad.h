#pragma once
// The execution road with the stand-in driver on fanotify, as the service runs it: the
// process-wide record's real stores and driver adapter, the "VlDriver" kernel-driver service
// started through the service setup, the evaluation on the adapter's pool and the trusted-
// source collector on its own thread. Real program starts in a private watched folder.
// Set up once per test program (the record lives until the process ends).
#include <gtest/gtest.h>

#include <sys/fanotify.h>

#include <cstring>
#include <thread>

#include "support/FanotifyCheck.h"
#include "support/DriverService.h"
#include "Keelhold/ProcessEvaluator/FileSystemManager.h"
#include "Platform/Service/ServiceDatabase.h"
#include "Platform/Service/ServiceFixture.h"
#include "Platform/Text/Utf.h"
#include "e2e/RoadWorld.h"

namespace VL::Test::Road {

namespace Svc = VL::Platform::Service;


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
        failure = VL::Test::registerDriverService(VL_DRIVER_PROGRAM, watched, 3000);
        if (!failure.empty()) return;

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

}  // namespace VL::Test::Road
