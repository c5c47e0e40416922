// Services run for real: the supervisor program runs the test service (or the stand-in driver)
// and the calls of the service database start, query and control it.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>

#include "Platform/Registry/Registry.h"
#include "Platform/Service/Dispatcher.h"
#include "Platform/Service/ServiceDatabase.h"
#include "ServiceFixture.h"

namespace Svc = VL::Platform::Service;
namespace Error = VL::Platform::Service::Error;
using namespace std::chrono_literals;
using VL::Test::eventually;
using VL::Test::processGone;
using VL::Test::ServiceRoot;

namespace {

// Opens the manager afresh for each call and gives nullopt both when that fails and when
// createService refuses. The error code is dropped, so callers can only assert that a handle came
// back. Demand start means that nothing runs until the test calls start() itself.
std::optional<Svc::ServiceHandle> create(const std::wstring& name, const std::wstring& image,
                                         Svc::ServiceType type = Svc::ServiceType::OwnProcess) {
    std::uint32_t error = 0;
    const auto manager = Svc::Manager::open(error);
    Svc::ServiceConfig config;
    config.type = type;
    config.startType = Svc::StartType::Demand;
    config.imagePath = image;
    return manager ? manager->createService(name, config, error) : std::nullopt;
}

// Gives the service three Restart actions without delay, so that an unwanted restart shows up as a
// second start. A failed assertion here leaves only this helper, and the calling test goes on.
void restartAlways(const Svc::ServiceHandle& service) {
    Svc::FailureActions actions;
    actions.actions.assign(3, Svc::FailureAction{Svc::FailureAction::Type::Restart, 0});
    ASSERT_EQ(service.setFailureActions(actions), 0u);
}

// Reads the status again on each call, which lets eventually() poll it while another process
// changes it.
bool stateIs(const std::wstring& name, std::uint32_t state) { return ServiceRoot::status(name).currentState == state; }

}  // namespace

// The test service runs with its default mask 0x84, which has no bit for stop, so Stop and Pause
// have to be refused before they reach the handler. The 1066 checked below is the constant that
// the service's report() puts in each status, which shows that its own fields come through to the
// reader.
TEST(SupervisedService, ControlsReachTheServiceOnlyWhenAccepted) {
    ServiceRoot root;
    const auto service = create(L"Agent", root.testService("events"));
    ASSERT_TRUE(service);
    ASSERT_EQ(service->start(), 0u);
    ASSERT_TRUE(eventually([] { return stateIs(L"Agent", Svc::State::Running); }));
    const Svc::ServiceStatus running = ServiceRoot::status(L"Agent");
    EXPECT_EQ(running.controlsAccepted, 0x84u);
    EXPECT_EQ(running.serviceSpecificExitCode, 1066u);
    EXPECT_FALSE(processGone(running.processId));
    EXPECT_EQ(service->start(), Error::AlreadyRunning);

    struct Case {
        std::uint32_t control;
        std::uint32_t result;
        bool reachesService;
    };
    // An answer from the handler and a refusal on the way there are told apart by the events file.
    // For 200 the handler writes "control 200" and returns 120, which comes back as the call's
    // result; a refused control leaves no line.
    const Case cases[] = {
        {Svc::Control::Stop, Error::InvalidServiceControl, false},
        {Svc::Control::Pause, Error::InvalidServiceControl, false},
        {Svc::Control::Interrogate, 0, true},
        {200, Error::CallNotImplemented, true},           // user control: the handler's answer
        {Svc::Control::Shutdown, Error::InvalidParameter, false},  // only the system sends it
    };
    for (const Case& c : cases) {
        Svc::ServiceStatus status;
        // Counted before and after, so the check is about this one call. No wait is needed
        // afterwards, as the handler writes its line before it returns the answer that control()
        // reports.
        const int before = root.count("events", "control " + std::to_string(c.control));
        EXPECT_EQ(service->control(c.control, &status), c.result) << c.control;
        EXPECT_EQ(status.currentState, Svc::State::Running) << c.control;
        EXPECT_EQ(root.count("events", "control " + std::to_string(c.control)), before + (c.reachesService ? 1 : 0))
            << c.control;
    }
    EXPECT_TRUE(stateIs(L"Agent", Svc::State::Running));
}

// Each case ends a running service in an orderly way although restart actions are set. The handler
// gets the control, reports StopPending, and serviceMain then reports Stopped with code 0; that
// must not count as a failure.
TEST(SupervisedService, StopAndShutdownEndTheServiceWithoutRestart) {
    ServiceRoot root;
    struct Case {
        const char* name;
        const char* accept;
        // How the service is ended: the stop control, SIGTERM of the supervisor (machine
        // shutdown), or SIGTERM of the service process itself.
        enum { StopControl, SupervisorTerm, ServiceTerm } how;
        const char* expectedControl;
    };
    // Only ByStop needs 0x85, since the mask 0x84 lacks the stop bit. Both SIGTERM cases expect
    // control 5, whichever of the two processes receives the signal.
    const Case cases[] = {
        {"ByStop", "0x85", Case::StopControl, "control 1"},
        {"ByShutdown", "0x84", Case::SupervisorTerm, "control 5"},
        {"ByServiceTerm", "0x84", Case::ServiceTerm, "control 5"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::wstring name = VL::Platform::Text::fromUtf8(c.name);
        // The cases share one ServiceRoot, so each has its own events file; with a common file the
        // counts of one case would include the lines of those before it.
        const std::string events = std::string(c.name) + ".events";
        const auto service = create(name, root.testService(events, std::string("--accept ") + c.accept));
        ASSERT_TRUE(service);
        restartAlways(*service);
        ASSERT_EQ(service->start(), 0u);
        ASSERT_TRUE(eventually([&] { return stateIs(name, Svc::State::Running); }));
        // Taken while the service runs, because both process ids are needed later, when the
        // processes have gone.
        const auto record = Svc::Files::readStatus(name);
        ASSERT_TRUE(record);
        if (c.how == Case::StopControl) {
            EXPECT_EQ(service->control(Svc::Control::Stop), 0u);
        } else {
            ::kill(c.how == Case::SupervisorTerm ? record->supervisorPid : record->status.processId, SIGTERM);
        }
        // Only the supervisor's end is polled. The service process is then checked at once, so the
        // supervisor has to outlive it.
        EXPECT_TRUE(eventually([&] { return processGone(record->supervisorPid); }));
        EXPECT_TRUE(processGone(record->status.processId));
        const Svc::ServiceStatus stopped = ServiceRoot::status(name);
        EXPECT_EQ(stopped.currentState, Svc::State::Stopped);
        EXPECT_EQ(stopped.win32ExitCode, 0u);
        EXPECT_EQ(root.count(events, c.expectedControl), 1);
        EXPECT_EQ(root.count(events, "start "), 1);
    }
}

// An end counts as a failure if the process dies without reporting Stopped or reports it with a
// nonzero code. The service numbers its runs by the "start" lines already in its events file, so
// with --crash-runs 1 run 1 aborts and run 2 finds one line, counts itself as 2 and stays up.
TEST(SupervisedService, FailureActionsRestartAFailedService) {
    ServiceRoot root("300");
    struct Case {
        const char* name;
        const char* options;
        bool restarted;
    };
    const Case cases[] = {
        {"Crashes", "--crash-runs 1", true},                        // ends without STOPPED
        {"FailsWithCode", "--exit-code 5 --exit-runs 1", true},     // STOPPED with exit code 5
        {"EndsWell", "--exit-code 0", false},                       // STOPPED with 0
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::wstring name = VL::Platform::Text::fromUtf8(c.name);
        const std::string events = std::string(c.name) + ".events";
        const auto service = create(name, root.testService(events, c.options));
        ASSERT_TRUE(service);
        restartAlways(*service);
        // Read before start(), so the measured span covers the first run of about 50 ms as well as
        // the wait, and the 300 ms lower bound cannot fail through a late clock reading.
        const auto started = std::chrono::steady_clock::now();
        ASSERT_EQ(service->start(), 0u);
        if (c.restarted) {
            ASSERT_TRUE(eventually([&] { return root.count(events, "start ") == 2; }));
            // A failure right after the start waits the quick-failure time first.
            EXPECT_GE(std::chrono::steady_clock::now() - started, 300ms);
            // Polled because the service writes its "start" line before it reports Running. The
            // Interrogate that follows shows that controls reach the new process and not the ended
            // one.
            EXPECT_TRUE(eventually([&] { return stateIs(name, Svc::State::Running); }));
            EXPECT_EQ(service->control(Svc::Control::Interrogate), 0u);
        } else {
            // Without --exit-runs each run would end with code 0, so a wrong restart would add
            // another "start" line. The sleep of 400 ms is longer than the 300 ms wait before a
            // restart, so a late one would still be seen.
            ASSERT_TRUE(eventually([&] { return !Svc::Files::supervisorAlive(name); }));
            std::this_thread::sleep_for(400ms);
            EXPECT_EQ(root.count(events, "start "), 1);
            EXPECT_TRUE(stateIs(name, Svc::State::Stopped));
        }
    }
}

// The service would crash in its first three runs, but only two take place: the first failure uses
// the Restart action, the second uses None, and the supervisor ends. The third crash is never
// reached. As the process aborted without reporting Stopped, the exit code left in the status is
// ProcessAborted.
TEST(SupervisedService, FailuresBeyondTheActionsFollowTheLastOne) {
    ServiceRoot root("0");
    const auto service = create(L"Flaky", root.testService("events", "--crash-runs 3"));
    ASSERT_TRUE(service);
    Svc::FailureActions actions;
    actions.actions = {{Svc::FailureAction::Type::Restart, 0}, {Svc::FailureAction::Type::None, 0}};
    ASSERT_EQ(service->setFailureActions(actions), 0u);
    ASSERT_EQ(service->start(), 0u);
    ASSERT_TRUE(eventually([] { return !Svc::Files::supervisorAlive(L"Flaky"); }));
    EXPECT_EQ(root.count("events", "start "), 2);
    const Svc::ServiceStatus status = ServiceRoot::status(L"Flaky");
    EXPECT_EQ(status.currentState, Svc::State::Stopped);
    EXPECT_EQ(status.win32ExitCode, Error::ProcessAborted);
}

TEST(SupervisedService, KernelDriverRunsAsAProcessAndStopsBySigterm) {
    ServiceRoot root;
    // Both paths are quoted so that a space in the build or temporary folder does not split the
    // command line.
    const std::wstring image = VL::Platform::Text::fromUtf8("\"" + std::string(VL_DRIVER_PROGRAM) + "\" --socket \"" +
                                                            (root.path() / "VlDriver.sock").string() + "\" --no-hold");
    const auto driver = create(L"VlDriver", image, Svc::ServiceType::KernelDriver);
    ASSERT_TRUE(driver);
    ASSERT_EQ(driver->start(), 0u);
    // Read once without polling: a driver has to be Running as soon as start() returns, whereas
    // the tests wait for the test service to report that state itself.
    const Svc::ServiceStatus running = ServiceRoot::status(L"VlDriver");
    EXPECT_EQ(running.currentState, Svc::State::Running);
    EXPECT_EQ(running.serviceType, 1u);
    EXPECT_EQ(running.controlsAccepted, Svc::Accept::Stop);
    // The running state says nothing about the driver's own setup, so the socket may appear later
    // and is polled for.
    EXPECT_TRUE(eventually([&] { return std::filesystem::exists(root.path() / "VlDriver.sock"); }));

    EXPECT_EQ(driver->control(Svc::Control::Pause), Error::InvalidServiceControl);
    Svc::ServiceStatus status;
    EXPECT_EQ(driver->control(Svc::Control::Stop, &status), 0u);
    // The stop call returns while the process is still ending, so its status is StopPending and
    // the final state has to be awaited. Once stopped, a second stop gives NotActive.
    EXPECT_EQ(status.currentState, Svc::State::StopPending);
    EXPECT_TRUE(eventually([] { return stateIs(L"VlDriver", Svc::State::Stopped); }));
    EXPECT_TRUE(processGone(running.processId));
    EXPECT_EQ(ServiceRoot::status(L"VlDriver").win32ExitCode, 0u);
    EXPECT_EQ(driver->control(Svc::Control::Stop), Error::NotActive);
}

// A driver reports no status of its own, so how it ends is judged differently from a service: even
// exit code 0 leads to a restart unless a stop was asked for. Only the Stopped case must stay
// down.
TEST(SupervisedService, FailureActionsRestartADriverThatEndsOnItsOwn) {
    ServiceRoot root("0");
    struct Case {
        const char* name;
        // The driver's program: one line in its runs file ($0) per start, its pid, then what it does.
        const char* body;
        enum { Kill, Terminate, Stop, Nothing } then;
        bool restarted;
    };
    // In FailsOnce and EndsWell the first run finds one line in the runs file, so the test "-gt 1"
    // fails and the shell exits with 3 or 0. The second run finds two lines and becomes a sleep
    // that stays up.
    const Case cases[] = {
        {"Killed", "exec sleep 120", Case::Kill, true},
        {"FailsOnce", "[ $(wc -l < $0) -gt 1 ] && exec sleep 120; exit 3", Case::Nothing, true},
        // Ends cleanly without a stop asked of it (as a driver ends on a signal it handles).
        {"EndsWell", "[ $(wc -l < $0) -gt 1 ] && exec sleep 120; exit 0", Case::Nothing, true},
        {"Terminated", "exec sleep 120", Case::Terminate, true},
        {"Stopped", "exec sleep 120", Case::Stop, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::wstring name = VL::Platform::Text::fromUtf8(c.name);
        const auto runs = root.path() / (std::string(c.name) + ".runs");
        // The argument after the sh -c script becomes $0, which is how the script gets the path of
        // its runs file. exec keeps the process id, so the id written by echo $$ is also that of
        // the later sleep and can be signalled.
        const std::string line = "/bin/sh -c \"echo $$ >> $0; " + std::string(c.body) + "\" \"" + runs.string() + "\"";
        const auto driver = create(name, VL::Platform::Text::fromUtf8(line), Svc::ServiceType::KernelDriver);
        ASSERT_TRUE(driver);
        restartAlways(*driver);
        ASSERT_EQ(driver->start(), 0u);
        // Reads the whole file again on each call, with one process id per start in order: front()
        // is the first run, back() the latest, and the size is the number of starts.
        const auto pids = [&] {
            std::ifstream in(runs);
            std::vector<pid_t> started;
            for (pid_t pid; in >> pid;) started.push_back(pid);
            return started;
        };
        const auto lines = [&] { return static_cast<int>(pids().size()); };
        ASSERT_TRUE(eventually([&] { return lines() >= 1; }));
        // The runs file's pid, not the status's: a driver that fails at once may be restarted
        // before the status is read.
        const pid_t first = pids().front();
        if (c.then == Case::Kill || c.then == Case::Terminate) {
            ASSERT_TRUE(eventually([&] { return lines() == 1 && !processGone(first); }));
            ASSERT_EQ(::kill(first, c.then == Case::Kill ? SIGKILL : SIGTERM), 0);
        } else if (c.then == Case::Stop) {
            EXPECT_EQ(driver->control(Svc::Control::Stop), 0u);
        }
        if (c.restarted) {
            ASSERT_TRUE(eventually([&] { return lines() == 2; })) << "not restarted";
            // Running alone would not do, as the status could still be that of the first process.
            // It must name the newest id in the runs file and differ from the first.
            EXPECT_TRUE(eventually([&] {
                const auto s = ServiceRoot::status(name);
                return s.currentState == Svc::State::Running && s.processId == pids().back() && s.processId != first;
            }));
            EXPECT_TRUE(Svc::Files::supervisorAlive(name));
            continue;
        }
        ASSERT_TRUE(eventually([&] { return !Svc::Files::supervisorAlive(name); }));
        // The supervisor has already ended; the pause gives a wrong restart time to add a second
        // line before the count is checked.
        std::this_thread::sleep_for(300ms);
        EXPECT_EQ(lines(), 1) << "restarted";
        const Svc::ServiceStatus stopped = ServiceRoot::status(name);
        EXPECT_EQ(stopped.currentState, Svc::State::Stopped);
        EXPECT_EQ(stopped.win32ExitCode, 0u);
    }
}

// Removing a running service succeeds but only marks it. Until it stops, the name stays taken: a
// second remove() and a createService() with the same name both give MarkedForDelete. After the
// stop the entry goes away and openService() finds nothing.
TEST(SupervisedService, DeletionOfARunningServiceWaitsForItsStop) {
    ServiceRoot root;
    const auto service = create(L"Going", root.testService("events", "--accept 0x85"));
    ASSERT_TRUE(service);
    ASSERT_EQ(service->start(), 0u);
    EXPECT_EQ(service->remove(), 0u);
    EXPECT_EQ(service->remove(), Error::MarkedForDelete);
    std::uint32_t error = 0;
    const auto manager = Svc::Manager::open(error);
    EXPECT_FALSE(manager->createService(L"Going", Svc::ServiceConfig{Svc::ServiceType::OwnProcess, Svc::StartType::Demand, 1, L"x", L"", L""}, error));
    EXPECT_EQ(error, Error::MarkedForDelete);
    // The stop must wait for Running, because the service accepts no controls while it reports
    // StartPending.
    ASSERT_TRUE(eventually([] { return stateIs(L"Going", Svc::State::Running); }));
    EXPECT_EQ(service->control(Svc::Control::Stop), 0u);
    EXPECT_TRUE(eventually([&] { return !manager->openService(L"Going", error); }));
}

// Covers the short time in which a service has stopped but its supervisor still lives. The delay
// is set before start() so that it is in the environment when the supervisor is launched, and
// holds that time open for 1500 ms. A remove() made then must still clear both the registry key
// and the status record.
TEST(SupervisedService, ADeletionWhileTheSupervisorEndsIsNotLost) {
    // The supervisor's end slowed: its socket is gone, its lock still held.
    VL::Test::ScopedEnv slowEnd("VL_SUPERVISOR_EXIT_DELAY_MS", "1500");
    ServiceRoot root;
    const auto service = create(L"Late", root.testService("events", "--accept 0x85"));
    ASSERT_TRUE(service);
    ASSERT_EQ(service->start(), 0u);
    ASSERT_TRUE(eventually([] { return stateIs(L"Late", Svc::State::Running); }));
    ASSERT_EQ(service->control(Svc::Control::Stop), 0u);
    // The missing socket marks the start of that time and the supervisor still being alive shows
    // it has not passed. Without both checks the test could pass on an ordinary deletion.
    ASSERT_TRUE(eventually([] { return !std::filesystem::exists(Svc::Files::socketPath(L"Late")); }));
    ASSERT_TRUE(Svc::Files::supervisorAlive(L"Late")) << "the slowed end was missed";
    EXPECT_EQ(service->remove(), 0u);
    EXPECT_TRUE(eventually([] {
        return !VL::Platform::Registry::keyExists(Svc::serviceKey(L"Late")) && !Svc::Files::readStatus(L"Late");
    }));
}

// Run 1 crashes and the restart is held back for 3000 ms, which leaves time to call remove() in
// between. Run 2 would stay up and write a second "start" line, so a single line at the end proves
// that the pending restart was dropped.
TEST(SupervisedService, AServiceMarkedForDeletionIsNotRestarted) {
    ServiceRoot root("3000");
    const auto service = create(L"Marked", root.testService("events", "--crash-runs 1"));
    ASSERT_TRUE(service);
    restartAlways(*service);
    ASSERT_EQ(service->start(), 0u);
    // Crashed, and its supervisor waits the quick-failure time before the restart.
    ASSERT_TRUE(eventually([] {
        const auto status = ServiceRoot::status(L"Marked");
        return status.currentState == Svc::State::Stopped && status.win32ExitCode == Error::ProcessAborted;
    }));
    // Shows that the supervisor is still waiting to restart; had it given up already, the deletion
    // would not meet a pending restart.
    ASSERT_TRUE(Svc::Files::supervisorAlive(L"Marked"));
    EXPECT_EQ(service->remove(), 0u);
    // The longer limit leaves room for the 3000 ms wait, should the key be removed only after it.
    EXPECT_TRUE(eventually([] { return !VL::Platform::Registry::keyExists(Svc::serviceKey(L"Marked")); }, 15s));
    EXPECT_TRUE(eventually([] { return !Svc::Files::supervisorAlive(L"Marked"); }));
    EXPECT_EQ(root.count("events", "start "), 1);
}

// A bad image path is no obstacle to creating the service; it comes out as the result of start().
// /bin/true does run, but exits without ever connecting to its supervisor, and even with restart
// actions set this is a failed start and not a failure to recover from.
TEST(SupervisedService, StartFailuresAreTheStartCallsError) {
    ServiceRoot root;
    const auto missing = create(L"Missing", L"\"/nonexistent/program\" --x");
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->start(), Error::FileNotFound);
    EXPECT_TRUE(stateIs(L"Missing", Svc::State::Stopped));
    // A program that ends without connecting: no restart, the start fails.
    const auto plain = create(L"Plain", L"/bin/true");
    ASSERT_TRUE(plain);
    restartAlways(*plain);
    EXPECT_EQ(plain->start(), Error::ProcessAborted);
    EXPECT_TRUE(eventually([] { return !Svc::Files::supervisorAlive(L"Plain"); }));
}

// The test process was not launched by a supervisor, so there is nothing to connect to.
// runDispatcher() must return the error without calling the service main, and
// registerControlHandler() must give no handle and the same error.
TEST(Dispatcher, FailsOutsideASupervisor) {
    bool ran = false;
    EXPECT_EQ(Svc::runDispatcher(L"x", [&](const std::vector<std::wstring>&) { ran = true; }), Error::ControllerConnect);
    EXPECT_FALSE(ran);
    std::uint32_t error = 0;
    EXPECT_FALSE(Svc::registerControlHandler(L"x", nullptr, error));
    EXPECT_EQ(error, Error::ControllerConnect);
}
