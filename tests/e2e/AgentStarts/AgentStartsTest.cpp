// The agent never waits on itself: the service in driver mode with the stand-in driver holding
// every program start of the machine, against the demonstration server on 127.0.0.1. The
// starts the agent makes itself are held and judged like any other, and each must complete by
// the service's verdict, well before the driver's deadline, never by it:
//   - the scanner Siftwell, started by the Scheduler's inventory task;
//   - the tray program Trayden, started by the UI handler for a user who logs on with a
//     display (while it holds the messenger's client list);
// and a program the server denies is blocked outside any folder of the agent's own.
// Other starts of the agent, by reading of the code: Chimebox by Trayden (a process of the user,
// holding none of the service's locks), a program a tray program asks for (the messenger's
// request thread), the host product's utility (the Scheduler, holding a read snapshot only),
// the supervisors' restarts (no session is open while the service is down: allowed at once).
// None of them holds the user contexts' lock, a store's write slot or the adapter's process
// list while it waits for its start.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <cstring>
#include <fstream>

#include <nlohmann/json.hpp>

#include "Keelhold/ProcessEvaluator/ProcessQueries.h"
#include "Platform/Process/StartProcess.h"
#include "Platform/Sessions/ProcessSession.h"
#include "support/ContentHash.h"
#include "support/DriverControl.h"
#include "support/KeelholdInstall.h"
#include "support/LineReader.h"
#include "support/ProgramStart.h"
#include "support/TempDir.h"
#include "support/DisplayUser.h"
#include "vlserver/DemoPolicy.h"
#include "vlserver/DemoServer.h"
#include "vlserver/ScriptedServer.h"

namespace fs = std::filesystem;
namespace Svc = VL::Platform::Service;
namespace Reg = VL::Platform::Registry;
using namespace std::chrono_literals;
using VL::Test::eventually;
using VL::Test::contentHash;
using VL::Test::driverCommand;

namespace {

constexpr int DeadlineMs = 12000;



void markedCopy(const fs::path& source, const fs::path& target, const std::string& tag) {
    fs::copy_file(source, target, fs::copy_options::overwrite_existing);
    std::ofstream(target, std::ios::app | std::ios::binary) << "\nagent starts: " << tag << "\n";
    fs::permissions(target, fs::perms(0755));
}

bool endsWith(const std::string& text, const std::string& tail) {
    return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

}  // namespace

TEST(AgentStarts, TheAgentsOwnStartsCompleteByItsVerdictWhileTheDriverHoldsTheMachine) {
    if (::geteuid() != 0) GTEST_SKIP() << "the service, the driver and the agent's root need root";
    if (VL::Platform::Sessions::classifyProcess(::getpid()) == VL::Platform::Sessions::ProcessSession::Service)
        GTEST_SKIP() << "the tests run under system.slice: no process started here can stand for a user session";
    VL::Test::KeelholdInstall world("200", VL::Test::KeelholdInstall::Hold::Machine, DeadlineMs);
    if (!world.unavailable.empty()) GTEST_SKIP() << world.unavailable;
    ASSERT_TRUE(world.problem.empty()) << world.problem;
    const fs::path root = world.services().path();

    // A program the server denies, in no folder of the agent's: only a machine-wide hold sees it.
    fs::create_directories(root / "elsewhere");
    const fs::path denied = root / "elsewhere" / "denied";
    markedCopy("/bin/true", denied, "denied");
    VL::TestServer::DemoOptions options;
    options.policy = VL::TestServer::demoPolicy({contentHash(denied)}, options.serverUuid);
    VL::TestServer::DemoServer routes(options);
    VL::TestServer::ScriptedServer http;
    http.setHandler([&](const VL::TestServer::RecordedRequest& request) { return routes.handle(request); });

    // A user with a display, who logs on later (the service then starts a tray program).
    std::string why;
    const auto user = VL::Test::DisplayUser::create(root / "utmp", why);
    ASSERT_NE(user, nullptr) << why;
    std::string failure;

    // The agent's programs beside the service; the user can reach the tray program.
    fs::copy_file(VL_SIFTWELL_PROGRAM, world.install / "vl_bin" / "Siftwell.exe");
    fs::copy_file(VL_TRAYDEN_PROGRAM, world.install / "vl_bin" / "Trayden.exe");
    const fs::path allowed = root / "elsewhere" / "allowed";
    markedCopy("/bin/true", allowed, "allowed");
    for (const fs::path& reached : {world.install / "vl_bin" / "Trayden.exe", allowed}) {
        for (fs::path p = reached; p != p.root_path(); p = p.parent_path())
            fs::permissions(p, fs::perms::others_exec | fs::perms::others_read, fs::perm_options::add);
    }
    const std::wstring agentKey = std::wstring(L"HKEY_LOCAL_MACHINE\\") + kAgentRegistryKey;
    ASSERT_TRUE(Reg::writeValue(agentKey, L"ServerHost", Reg::Value::string(VL::Platform::Text::fromUtf8(http.baseUrl()))));
    ASSERT_TRUE(Reg::writeValue(std::wstring(L"HKEY_LOCAL_MACHINE\\") + kDiagnosticRegistryKey, L"ScanPath",
                                Reg::Value::string(world.watched.wstring())));
    std::string out;
    ASSERT_EQ(world.setup({"--mode", "SVC", "--c", world.program.string()}, &out), 0) << out;
    ASSERT_EQ(world.setup({"--mode", "SVC", "--s"}, &out), 0) << out;
    ASSERT_TRUE(world.waitForState(Svc::State::Running));

    // The policy arrived once the denied program fails; everything else runs.
    EXPECT_TRUE(eventually([&] { return VL::Test::startAndWait({denied.string()}).execError == EPERM; }, 90s))
        << world.log();
    EXPECT_EQ(VL::Test::startAndWait({allowed.string()}).exitCode, 0);

    // The user logs on; a start of theirs gives them their Settings row, then the tray program.
    ASSERT_TRUE(user->logon("as1"));
    auto userStart = VL::Platform::startProcess(user->request(allowed.wstring()), failure);
    ASSERT_NE(userStart, nullptr) << failure;
    ASSERT_TRUE(userStart->resume(failure)) << failure;
    ASSERT_TRUE(userStart->waitExit(30000));
    EXPECT_TRUE(eventually([&] { return world.log().find("Created client process successfully.") != std::string::npos; },
                           60s))
        << "the tray program was not started";
    EXPECT_TRUE(eventually([&] { return world.log().find("Siftwell.exe is terminated.") != std::string::npos; }, 120s))
        << "the scan did not end";
    EXPECT_EQ(world.log().find("Siftwell.exe is failed at startup."), std::string::npos);

    // What the driver saw: both starts held and answered by the service, long before the deadline.
    const auto verdicts = driverCommand(world.driverControl, {{"op", "verdicts"}});
    ASSERT_TRUE(verdicts.is_object()) << "the driver's control socket did not answer";
    for (const char* program : {"\\vl_bin\\Siftwell.exe", "\\vl_bin\\Trayden.exe"}) {
        bool seen = false;
        for (const auto& v : verdicts["verdicts"]) {
            if (!v.value("matched", false) || !endsWith(v.value("path", std::string()), program)) continue;
            seen = true;
            EXPECT_FALSE(v["block"].get<bool>()) << program;
            // Its own evaluation (hashing a large image on a busy machine) is all it waited for.
            EXPECT_LT(v["waitedMs"].get<int>(), DeadlineMs / 2) << program;
        }
        EXPECT_TRUE(seen) << program << " was not held for the service";
    }
    EXPECT_TRUE(verdicts["expired"].empty()) << "a start waited for the deadline: " << verdicts["expired"].dump();
    const auto state = driverCommand(world.driverControl, {{"op", "state"}});
    EXPECT_FALSE(state.value("slow", true));

    const auto record = Svc::Files::readStatus(VL::Test::KeelholdInstall::Name);
    if (record && record->supervisorPid > 0) ::kill(record->supervisorPid, SIGTERM);
    EXPECT_TRUE(world.waitForState(Svc::State::Stopped, 60s));
}
