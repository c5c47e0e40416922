// The whole program on its main road: the service set up and started as the install step
// does it, against the demonstration management server on 127.0.0.1. The first scan of the
// watched folder, registration and the policy poll happen by themselves; a program on the
// server's deny list then fails with EPERM, its event lands in the monitor store and is
// reported to the server, and a logged-on user with a display gets a tray program started.
#include "e2e/Service/KeelholdWorld.h"

#include <cerrno>
#include <fstream>
#include <mutex>

#include "Keelhold/ProcessEvaluator/ProcessQueries.h"
#include "Platform/Accounts/Accounts.h"
#include "Platform/Process/StartProcess.h"
#include "Platform/Sessions/ProcessSession.h"
#include "VlAgentCommon/Logger/Logger.h"
#include "VlAgentCommon/Store/StoreLock.h"
#include "VlAgentCommon/Store/StoreReader.h"
#include "VlAgentCommon/Store/Stores.h"
#include "support/ContentHash.h"
#include "support/TempDir.h"
#include "support/DisplayUser.h"
#include "vlserver/DemoPolicy.h"
#include "vlserver/DemoServer.h"
#include "vlserver/ScriptedServer.h"

using namespace VL::Test::Service;
namespace fs = std::filesystem;
namespace Ent = VL::DBAdapter::Entities;

using VL::Test::contentHash;

namespace {

constexpr int kExecRefused = 201;

// Runs the program with no arguments: its exit code, or kExecRefused when exec failed with EPERM.
int runProgram(const fs::path& program)
{
    const pid_t pid = ::fork();
    if (pid == 0) {
        char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
        ::execv(program.c_str(), argv);
        ::_exit(errno == EPERM ? kExecRefused : 127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A copy of `source` with bytes of its own appended (the loader ignores them), executable.
void uniqueCopy(const fs::path& source, const fs::path& target, const std::string& tag)
{
    fs::copy_file(source, target, fs::copy_options::overwrite_existing);
    std::ofstream(target, std::ios::app | std::ios::binary) << "\nmain road: " << tag << "\n";
    fs::permissions(target, fs::perms(0755));
}


std::string linesWith(const std::string& text, const std::string& mark)
{
    std::istringstream in(text);
    std::string line, found;
    while (std::getline(in, line))
        if (line.find(mark) != std::string::npos) found += line + "\n";
    return found;
}

// Events of the monitor store in this install folder, through a store of this test's own: the
// process-wide one stays bound to the folder of whichever test made it first.
std::vector<std::shared_ptr<Ent::EventsEntity>> storedEvents(const fs::path& install)
{
    VL::Store::StoreLock lock;
    VL::Store::MonitorStore store(&::Logger::instance(), &lock, (install / "vl_data" / "VlAgentMonitor.db").wstring());
    if (!store.initialize()) return {};
    std::vector<std::shared_ptr<Ent::EventsEntity>> events;
    {
        VL::Store::MonitorStoreReader reader(store, false);
        events = reader.select<Ent::EventsEntity>();
    }
    store.terminate();
    return events;
}

}  // namespace

TEST_F(KeelholdWorld, ADeniedProgramIsBlockedStoredAndReportedAndALoggedOnUserGetsATrayProgram)
{
    if (VL::Platform::Sessions::classifyProcess(::getpid()) == VL::Platform::Sessions::ProcessSession::Service)
        GTEST_SKIP() << "the tests run under system.slice: no process started here can stand for a user session";
    const fs::path watched = services->path() / "watched";
    const fs::path denied = watched / "denied";
    uniqueCopy("/bin/true", denied, "denied");
    const std::string deniedHash = contentHash(denied);

    // The server: the demonstration policy denies that content; every request is kept.
    VL::TestServer::DemoOptions options;
    options.policy = VL::TestServer::demoPolicy({deniedHash}, options.serverUuid);
    options.recordDir = services->path() / "requests";
    VL::TestServer::DemoServer routes(options);
    std::mutex reportsMutex;
    std::vector<std::string> reports;
    VL::TestServer::ScriptedServer http;
    http.setHandler([&](const VL::TestServer::RecordedRequest& request) {
        if (request.method == "POST" && request.target.find("/reports") != std::string::npos) {
            std::lock_guard lock(reportsMutex);
            reports.push_back(request.body);
        }
        return routes.handle(request);
    });

    // An account with a process that has a display; it logs on in the test's own utmp file later.
    std::string why;
    const auto user = VL::Test::DisplayUser::create(services->path() / "utmp", why);
    ASSERT_NE(user, nullptr) << why;
    std::string failure;

    // The scanner beside the service, the install step's values, then setup options c and s.
    fs::copy_file(VL_SIFTWELL_PROGRAM, install / "vl_bin" / "Siftwell.exe");
    const std::wstring agentKey = std::wstring(L"HKEY_LOCAL_MACHINE\\") + kAgentRegistryKey;
    ASSERT_TRUE(Reg::writeValue(agentKey, L"ServerHost", Reg::Value::string(VL::Platform::Text::fromUtf8(http.baseUrl()))));
    ASSERT_TRUE(Reg::writeValue(std::wstring(L"HKEY_LOCAL_MACHINE\\") + kDiagnosticRegistryKey, L"ScanPath", Reg::Value::string(watched.wstring())));
    std::string out;
    ASSERT_EQ(setup({"--mode", "SVC", "--c", program.string()}, &out), 0) << out;
    ASSERT_EQ(setup({"--mode", "SVC", "--s"}, &out), 0) << out;
    ASSERT_TRUE(waitForState(Svc::State::Running));

    // An allowed start runs at once. The service reports running before its Core watches
    // starts and logons; the first starts the agent sees make the machine's user known, which
    // registers and polls its policy, so the agent is ready once the denied content fails.
    const fs::path allowed = watched / "allowed";
    uniqueCopy("/bin/true", allowed, "allowed");
    EXPECT_EQ(runProgram(allowed), 0);
    EXPECT_TRUE(eventually([&] { return runProgram(denied) == kExecRefused; }, 90s)) << log();
    EXPECT_EQ(runProgram(allowed), 0) << "only the listed content is denied";

    // The account logs on with a display, and its session starts the allowed program: that
    // start gives the account its Settings row, which lets the UI handler start its tray program.
    ASSERT_TRUE(user->logon("mr1"));
    for (fs::path p = allowed; p != p.root_path(); p = p.parent_path())
        fs::permissions(p, fs::perms::others_exec | fs::perms::others_read, fs::perm_options::add);
    auto userStart = VL::Platform::startProcess(user->request(allowed.wstring()), failure);
    ASSERT_NE(userStart, nullptr) << failure;
    ASSERT_TRUE(userStart->resume(failure)) << failure;
    const auto userExit = userStart->waitExit(30000);
    ASSERT_TRUE(userExit && WIFEXITED(*userExit) && WEXITSTATUS(*userExit) == 0);

    EXPECT_TRUE(eventually([&] {
        for (const auto& event : storedEvents(install))
            if (event->FileHash == std::wstring(deniedHash.begin(), deniedHash.end()) &&
                event->AppliedRule == L"demo-deny-rule")
                return true;
        return false;
    }, 30s)) << "the denial is not in the monitor store";
    EXPECT_TRUE(eventually([&] {
        std::lock_guard lock(reportsMutex);
        for (const auto& body : reports)
            if (body.find("File-Hash: " + deniedHash) != std::string::npos) return true;
        return false;
    }, 60s)) << "the denial was not reported";

    EXPECT_TRUE(eventually([&] {
        return log().find("Launch a new Trayden for user (") != std::string::npos;
    }, 30s)) << "no tray program was requested for the logged-on user:\n" << linesWith(log(), "[GUI       ]");
}
