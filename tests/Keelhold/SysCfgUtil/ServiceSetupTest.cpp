// The service setup operations against the service control stand-in, with real supervised
// processes, their console lines and their log lines.
#include <gtest/gtest.h>

#include <sys/prctl.h>

#include <chrono>
#include <functional>

#include "Keelhold/SysCfgUtil/ServiceSetup.h"
#include "Platform/Protection/Protection.h"
#include "Platform/Registry/Registry.h"
#include "Platform/Service/ServiceFixture.h"
#include "VlAgentCommon/Logger/LoggerFixture.h"

namespace Svc = VL::Platform::Service;
namespace Reg = VL::Platform::Registry;
using VL::SysCfgUtil::ServiceSetup;
using VL::Test::eventually;
using VL::Test::processGone;
using VL::Test::ServiceRoot;
using namespace std::chrono_literals;

namespace {

// GoogleTest builds a new object of this class for every test, so a test starts with its own
// service root and shares no service with the test before it. The level is DEBUG so that
// informational lines, such as those about start types, can be checked as well as the failure
// lines.
class ServiceSetupTest : public VL::Test::LoggerFixture {
protected:
    // GoogleTest calls only this override, so the base SetUp has to be called by hand, and before
    // init.
    void SetUp() override {
        LoggerFixture::SetUp();
        init(L"DEBUG");
    }

    // Whether a log line holds the text, written by the named operation in GENERAL.
    bool logged(const std::string& text, const std::string& operation) const {
        // Goes through all lines written so far in the test and consumes none, so a line from an
        // earlier step still matches. The text has to follow the category directly, but it may end
        // early: "OpenSCManager failed (" matches whatever code comes after it.
        for (const auto& line : fileLines()) {
            if (line.find("[GENERAL   ] " + text) != std::string::npos &&
                line.find("[VL::SysCfgUtil::ServiceSetup::" + operation + "]") != std::string::npos) {
                return true;
            }
        }
        return false;
    }

    // Returns what run prints to standard output. Captures cannot be nested, so run must not call
    // console itself. Results are checked inside the lambdas, because only the text comes back
    // from here.
    static std::string console(const std::function<void()>& run) {
        testing::internal::CaptureStdout();
        run();
        return testing::internal::GetCapturedStdout();
    }

    // Both results are dereferenced unchecked: the database must open and the service must exist
    // before this is called. The manager is a temporary that is gone on return, while the service
    // handle is handed to the caller.
    static Svc::ServiceHandle open(const std::wstring& name) {
        std::uint32_t error = 0;
        return *Svc::Manager::open(error)->openService(name, error);
    }

    // As a member it is in place before SetUp runs and stays until the test object is destroyed,
    // after the last status query of the test.
    ServiceRoot _root;
};

// As the starter creates the agent's service, with the test service as its program.
int createAgent(const ServiceRoot& root, const std::wstring& name, const std::string& options = "") {
    // The events file is named after the service: "Keelhold" gets "Keelhold.events", and that is
    // the name the tests later pass to count.
    return ServiceSetup::scCreate(root.testService(VL::Platform::Text::toUtf8(name) + ".events", options), name);
}

}  // namespace

// Checks each stored setting after scCreate, then that a second create and a second delete fail
// with their own Windows errors.
TEST_F(ServiceSetupTest, CreateAndDeleteRoundTrip) {
    std::string out = console([&] { EXPECT_EQ(createAgent(_root, L"Keelhold"), 0); });
    EXPECT_EQ(out, "Keelhold has been created successfully.\n");
    Svc::ServiceConfig config;
    ASSERT_EQ(open(L"Keelhold").queryConfig(config), 0u);
    EXPECT_EQ(config.type, Svc::ServiceType::OwnProcess);
    EXPECT_EQ(config.startType, Svc::StartType::Auto);
    EXPECT_EQ(config.errorControl, 1u);
    // The command line is stored exactly as it was passed in; with no options it equals the one
    // built here again.
    EXPECT_EQ(config.imagePath, _root.testService("Keelhold.events"));
    EXPECT_EQ(config.displayName, L"Corvane Velmora Agent Service");
    EXPECT_EQ(config.description, L"Agent provides application and device control capabilities.");
    Svc::FailureActions actions;
    ASSERT_EQ(open(L"Keelhold").queryFailureActions(actions), 0u);
    EXPECT_EQ(actions.resetPeriodSeconds, 0u);
    EXPECT_FALSE(actions.command);
    // Three restarts, each with delay 0, are set by scCreate itself; no separate scSetAutoRestart
    // call is needed for the agent.
    EXPECT_EQ(actions.actions, std::vector<Svc::FailureAction>(3, {Svc::FailureAction::Type::Restart, 0}));

    // Creating it twice: the Windows error for an existing service.
    out = console([&] { EXPECT_EQ(createAgent(_root, L"Keelhold"), ServiceSetup::ServiceNotOpened); });
    // A failed create prints nothing; the reason goes to the log only.
    EXPECT_EQ(out, "");
    EXPECT_TRUE(logged("CreateService failed (1073)", "scCreate"));

    out = console([] { EXPECT_EQ(ServiceSetup::scDelete(L"Keelhold"), 0); });
    EXPECT_EQ(out, "Keelhold has been deleted successfully.\n");
    // The delete has to remove the registry key too, not just make the service unavailable to
    // later opens.
    EXPECT_FALSE(Reg::keyExists(L"HKLM\\SYSTEM\\CurrentControlSet\\Services\\Keelhold"));
    EXPECT_EQ(ServiceSetup::scDelete(L"Keelhold"), ServiceSetup::ServiceNotOpened);
    // 1060 is the Windows error for a service that does not exist. The second delete already fails
    // at opening, so the line names OpenService.
    EXPECT_TRUE(logged("OpenService failed (1060)", "scDelete"));
}

TEST_F(ServiceSetupTest, StartOfARunningServiceTakesOneCheckAndProtectsTheCaller) {
    ASSERT_EQ(createAgent(_root, L"Keelhold"), 0);
    std::string out = console([] { EXPECT_EQ(ServiceSetup::scStart(L"Keelhold", 5, 100, 10), 0); });
    EXPECT_EQ(out, "Keelhold has been started successfully.\n");
    // Makes sure the service has reached Running before the second scStart, which is meant to meet
    // a running service.
    ASSERT_TRUE(eventually([] { return ServiceRoot::status(L"Keelhold").currentState == Svc::State::Running; }));

    ::prctl(PR_SET_DUMPABLE, 1, 0, 0, 0);
    const auto begin = std::chrono::steady_clock::now();
    out = console([] { EXPECT_EQ(ServiceSetup::scStart(L"Keelhold", 5, 3000, 3), 0); });
    // The second call has a pause of 3000 ms between attempts. Returning in under 2000 ms shows
    // that it did not sit through even one of them.
    EXPECT_LT(std::chrono::steady_clock::now() - begin, 2000ms);
    EXPECT_EQ(out, "Keelhold has been started successfully.\n");
    // Dumpable was set back to 1 before the second scStart, so the protection seen here comes from
    // that call and not from the first one.
    EXPECT_TRUE(VL::Platform::Protection::isProtected());
    ::prctl(PR_SET_DUMPABLE, 1, 0, 0, 0);
    // Two successful scStart calls, but one start line: the second call launched no further
    // process.
    EXPECT_EQ(_root.count("Keelhold.events", "start "), 1);
}

TEST_F(ServiceSetupTest, StartOfAServiceThatRefusesGivesUpAfterTheAttempts) {
    ASSERT_EQ(createAgent(_root, L"Keelhold"), 0);
    // Type 4 is "disabled", which makes every start attempt fail without any special test program.
    ASSERT_EQ(ServiceSetup::ChangeStartType(L"Keelhold", 4), 0);
    ::prctl(PR_SET_DUMPABLE, 1, 0, 0, 0);
    const auto begin = std::chrono::steady_clock::now();
    const std::string out = console([] { EXPECT_EQ(ServiceSetup::scStart(L"Keelhold", 5, 100, 3), ServiceSetup::NotStarted); });
    const auto took = std::chrono::steady_clock::now() - begin;
    // Five attempts have four pauses between them, so at least 4 * 100 = 400 ms must pass.
    EXPECT_GE(took, 400ms);  // five attempts, 100 ms apart
    EXPECT_LT(took, 3000ms);
    EXPECT_EQ(out, "");
    // The caller is protected even when the start fails, so protection does not depend on the
    // result.
    EXPECT_TRUE(VL::Platform::Protection::isProtected());
    ::prctl(PR_SET_DUMPABLE, 1, 0, 0, 0);
    // A disabled service is refused before its program runs, so no start line may appear.
    EXPECT_EQ(_root.count("Keelhold.events", "start "), 0);
}

// Covers a missing service, one that refuses the stop, one that accepts it and one that is already
// stopped. On this path the Windows error itself is the return value.
TEST_F(ServiceSetupTest, StopResults) {
    // No such service.
    std::string out = console([] { EXPECT_EQ(ServiceSetup::scStopService(L"Ghost", 30, 10000), 1060); });
    // The line is printed on failure as well, unlike those of scCreate and scStart, and ends with
    // the returned code. The comparison is exact, so the wording and the two blanks before "Error"
    // count.
    EXPECT_EQ(out, "Ghost has been called to stopp.  Error 1060\n");
    EXPECT_TRUE(logged("Service does not exists.", "scStopService"));
    EXPECT_TRUE(logged("Stop service. Final returnCode=1060", "scStopService"));

    // The running agent accepts only shutdown and session change: the stop is refused.
    ASSERT_EQ(createAgent(_root, L"Keelhold"), 0);
    // The success message stands in for the return value, which this lambda drops.
    ASSERT_EQ(console([] { ServiceSetup::scStart(L"Keelhold", 5, 100, 10); }), "Keelhold has been started successfully.\n");
    // 1052 is the Windows error for a control that is not valid for the service.
    out = console([] { EXPECT_EQ(ServiceSetup::scStopService(L"Keelhold", 30, 10000), 1052); });
    EXPECT_EQ(out, "Keelhold has been called to stopp.  Error 1052\n");
    EXPECT_TRUE(logged("scStopService failed (1052)", "scStopService"));
    EXPECT_EQ(ServiceRoot::status(L"Keelhold").currentState, Svc::State::Running);
    // The refusal comes before delivery: the program itself never sees a control.
    EXPECT_EQ(_root.count("Keelhold.events", "control "), 0);

    // One that accepts the stop.
    ASSERT_EQ(createAgent(_root, L"Stoppable", "--accept 0x85"), 0);
    ASSERT_EQ(ServiceSetup::scStart(L"Stoppable", 5, 100, 10), 0);
    // The mask 0x85 is 0x80 + 0x04 + 0x01: session change, shutdown and, new here, stop. With the
    // stop bit set the same call succeeds.
    out = console([] { EXPECT_EQ(ServiceSetup::scStopService(L"Stoppable", 30, 100), 0); });
    EXPECT_EQ(out, "Stoppable has been called to stopp.  Error 0\n");
    // Read once, without eventually: the service must already be Stopped when scStopService
    // returns.
    EXPECT_EQ(ServiceRoot::status(L"Stoppable").currentState, Svc::State::Stopped);
    EXPECT_EQ(ServiceSetup::scStopService(L"Stoppable", 30, 100), 0);  // already stopped
    ::prctl(PR_SET_DUMPABLE, 1, 0, 0, 0);
}

// A driver service is an ordinary process here, run from its image path, so the same start, wait
// and stop operations apply to it.
TEST_F(ServiceSetupTest, KernelDriverServicesStartAndStopBySigterm) {
    std::uint32_t error = 0;
    const auto manager = Svc::Manager::open(error);
    Svc::ServiceConfig config;
    config.type = Svc::ServiceType::KernelDriver;
    config.startType = Svc::StartType::System;
    // The quotes keep the program and the socket path whole if either contains a blank. The socket
    // lies in the test's own root, so runs do not share one.
    config.imagePath = VL::Platform::Text::fromUtf8("\"" + std::string(VL_DRIVER_PROGRAM) + "\" --socket \"" +
                                                    (_root.path() / "VlDriver.sock").string() + "\" --no-hold");
    ASSERT_TRUE(manager->createService(L"VlDriver", config, error));

    // 99 is no start type, so reading 1 (system start) afterwards proves that the call wrote the
    // variable.
    std::uint32_t startType = 99;
    EXPECT_EQ(ServiceSetup::QueryStartType(L"VlDriver", startType), 0);
    EXPECT_EQ(startType, 1u);
    // Before the start the wait must give up and return false; the same call after the start must
    // return true.
    EXPECT_FALSE(ServiceSetup::scWaitForServiceStatus(ServiceSetup::Running, L"VlDriver", 1, 1000));
    EXPECT_EQ(console([] { EXPECT_EQ(ServiceSetup::scStart(L"VlDriver", 1, 1000, 1), 0); }),
              "VlDriver has been started successfully.\n");
    EXPECT_TRUE(ServiceSetup::scWaitForServiceStatus(ServiceSetup::Running, L"VlDriver", 1, 1000));
    // The process id is taken while the driver runs, as it is needed after the stop to check that
    // this very process has ended.
    const pid_t driver = ServiceRoot::status(L"VlDriver").processId;
    EXPECT_FALSE(processGone(driver));

    EXPECT_EQ(console([] { EXPECT_EQ(ServiceSetup::scStopService(L"VlDriver", 3, 200), 0); }),
              "VlDriver has been called to stopp.  Error 0\n");
    // Checked at once, without polling: the process must be gone by the time scStopService
    // returns.
    EXPECT_TRUE(processGone(driver));
    EXPECT_EQ(ServiceRoot::status(L"VlDriver").win32ExitCode, 0u);
    // The helper service is not installed here.
    EXPECT_EQ(ServiceSetup::QueryStartType(L"VlDriverHelper", startType), ServiceSetup::ServiceNotOpened);
    EXPECT_TRUE(logged("OpenService failed, ErrorCode=1060", "QueryStartType"));
    ::prctl(PR_SET_DUMPABLE, 1, 0, 0, 0);
}

TEST_F(ServiceSetupTest, StartTypesAndTheirLogLines) {
    ASSERT_EQ(createAgent(_root, L"Keelhold"), 0);
    std::uint32_t error = 0;
    Svc::ServiceConfig driverConfig;
    driverConfig.type = Svc::ServiceType::KernelDriver;
    driverConfig.imagePath = L"/bin/true";
    // Boot and system start need a driver service, so one is created next to the agent. It is
    // never started, and any program path will do.
    ASSERT_TRUE(Svc::Manager::open(error)->createService(L"VlDriverHelper", driverConfig, error));
    struct Case {
        const wchar_t* service;
        std::uint32_t type;
        int changed;
        // nullptr marks a change that must be refused.
        const char* word;  // of the log lines
    };
    const Case cases[] = {
        {L"Keelhold", 2, 0, "auto start"},
        {L"Keelhold", 3, 0, "demand start"},
        {L"Keelhold", 4, 0, "disabled"},
        {L"Keelhold", 0, ServiceSetup::ServiceNotOpened, nullptr},  // boot start is for drivers
        {L"Keelhold", 9, ServiceSetup::ServiceNotOpened, nullptr},
        {L"VlDriverHelper", 0, 0, "boot start"},
        {L"VlDriverHelper", 1, 0, "system start"},
    };
    for (const Case& c : cases) {
        const std::string name = VL::Platform::Text::toUtf8(c.service);
        SCOPED_TRACE(name + " " + std::to_string(c.type));
        EXPECT_EQ(ServiceSetup::ChangeStartType(c.service, c.type), c.changed);
        // A refused change logs 87, the Windows error for an invalid parameter. There is no new
        // type to read back, so the row ends here.
        if (!c.word) {
            EXPECT_TRUE(logged("ChangeServiceConfig failed, ErrorCode=87", "ChangeStartType"));
            continue;
        }
        // Shared by both log lines. For the first row they read "Service Keelhold is changed to
        // auto start, StartType=2" and "Service Keelhold is set to auto start, StartType=2".
        const std::string suffix = std::string(c.word) + ", StartType=" + std::to_string(c.type);
        EXPECT_TRUE(logged("Service " + name + " is changed to " + suffix, "ChangeStartType"));
        // Starting from 0 would hide a missing write, because 0 is itself a type in the table
        // (boot start).
        std::uint32_t read = 99;
        EXPECT_EQ(ServiceSetup::QueryStartType(c.service, read), 0);
        EXPECT_EQ(read, c.type);
        EXPECT_TRUE(logged("Service " + name + " is set to " + suffix, "QueryStartType"));
    }
    // A value no call writes still reads back.
    Reg::writeValue(L"HKLM\\SYSTEM\\CurrentControlSet\\Services\\Keelhold", L"Start", Reg::Value::dword(7));
    std::uint32_t read = 0;
    EXPECT_EQ(ServiceSetup::QueryStartType(L"Keelhold", read), 0);
    // The stored number is returned as it is, with result 0; only the log wording falls back to
    // "other start".
    EXPECT_EQ(read, 7u);
    EXPECT_TRUE(logged("Service Keelhold is set to other start, StartType=7", "QueryStartType"));
    EXPECT_EQ(ServiceSetup::ChangeStartType(L"Ghost", 3), ServiceSetup::ServiceNotOpened);
    EXPECT_TRUE(logged("OpenService failed, ErrorCode=1060", "ChangeStartType"));
}

TEST_F(ServiceSetupTest, FailureActionsRestartACrashingService) {
    ASSERT_EQ(createAgent(_root, L"Keelhold", "--crash-runs 1"), 0);
    // The result is left unchecked, because the first run is made to crash and the outcome of this
    // call is not the point.
    ServiceSetup::scStart(L"Keelhold", 5, 100, 3);
    // Two start lines are the run that crashed and the one that followed it.
    ASSERT_TRUE(eventually([&] { return _root.count("Keelhold.events", "start ") == 2; }));
    // The later run must stay up, which shows that the crash was limited to the first.
    EXPECT_TRUE(eventually([] { return ServiceRoot::status(L"Keelhold").currentState == Svc::State::Running; }));
    ::prctl(PR_SET_DUMPABLE, 1, 0, 0, 0);
}

TEST_F(ServiceSetupTest, AutoRestartIsAddedOnlyWhereNoActionsAreSet) {
    std::uint32_t error = 0;
    const auto manager = Svc::Manager::open(error);
    Svc::ServiceConfig config;
    config.imagePath = L"/bin/true";
    // Created through the manager directly, because scCreate would set restart actions and leave
    // no service without any.
    const auto bare = manager->createService(L"Bare", config, error);
    const auto own = manager->createService(L"Own", config, error);
    ASSERT_TRUE(bare && own);
    Svc::FailureActions mine;
    // A single None action restarts nothing, yet it counts as set: what matters is that a list
    // exists, not what it would do.
    mine.actions = {{Svc::FailureAction::Type::None, 5}};
    ASSERT_EQ(own->setFailureActions(mine), 0u);

    EXPECT_EQ(ServiceSetup::scSetAutoRestart(L"Bare"), 0);
    // Leaving existing actions alone is a success too, so the result does not tell whether
    // anything was changed.
    EXPECT_EQ(ServiceSetup::scSetAutoRestart(L"Own"), 0);
    Svc::FailureActions read;
    bare->queryFailureActions(read);
    EXPECT_EQ(read.actions, std::vector<Svc::FailureAction>(3, {Svc::FailureAction::Type::Restart, 0}));
    own->queryFailureActions(read);
    EXPECT_EQ(read.actions, mine.actions);
    EXPECT_EQ(ServiceSetup::scSetAutoRestart(L"Ghost"), ServiceSetup::ServiceNotOpened);
    EXPECT_TRUE(logged("OpenService failed, ErrorCode=1060", "scSetAutoRestart"));
}

TEST_F(ServiceSetupTest, AnUnusableDatabaseIsManagerNotOpened) {
    // A registry folder below a plain file cannot be created, not even by root.
    const auto file = _root.path() / "plain";
    // The temporary stream is closed at the end of this statement, so the file exists before the
    // registry folder is placed below it.
    std::ofstream(file) << "x";
    // From here to the end of the test the registry folder is one that cannot be made, so every
    // operation below has to fail at its first step.
    VL::Test::ScopedEnv registry("VL_REGISTRY_DIR", (file / "registry").c_str());
    std::uint32_t type = 0;
    EXPECT_EQ(ServiceSetup::scCreate(L"x", L"Keelhold"), ServiceSetup::ManagerNotOpened);
    // Only the start of the message is compared, which leaves the error code open.
    EXPECT_TRUE(logged("OpenSCManager failed (", "scCreate"));
    EXPECT_EQ(ServiceSetup::scDelete(L"Keelhold"), ServiceSetup::ManagerNotOpened);
    EXPECT_EQ(ServiceSetup::scStart(L"Keelhold", 1, 10, 1), ServiceSetup::ManagerNotOpened);
    EXPECT_EQ(ServiceSetup::ChangeStartType(L"Keelhold", 3), ServiceSetup::ManagerNotOpened);
    EXPECT_EQ(ServiceSetup::QueryStartType(L"Keelhold", type), ServiceSetup::ManagerNotOpened);
    EXPECT_EQ(ServiceSetup::scSetAutoRestart(L"Keelhold"), ServiceSetup::ManagerNotOpened);
    EXPECT_TRUE(logged("OpenSCManager failed, ErrorCode=", "scSetAutoRestart"));
    // This function returns just a bool, so an unusable database looks the same as a status that
    // was not reached.
    EXPECT_FALSE(ServiceSetup::scWaitForServiceStatus(ServiceSetup::Running, L"Keelhold", 1, 10));
    // Only a positive result is required here, not ManagerNotOpened, since scStopService reports
    // error codes directly.
    EXPECT_GT(ServiceSetup::scStopService(L"Keelhold", 1, 10), 0);
}
