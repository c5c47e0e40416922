// A program that the road blocks for a user reaches that user's tray program: the UI handler
// of the process-wide record starts the scripted peer as the user's Trayden (a test login
// account with a session in the test's utmp file and a display), the user runs a denied
// program, and the denial arrives in the tray program as an event message (id 3).
#include "e2e/ExecutionControl/DriverRoad.h"

#include <fstream>

#include "Platform/Accounts/Accounts.h"
#include "Platform/Process/StartProcess.h"
#include "Platform/Sessions/ProcessSession.h"
#include "Platform/Token/Token.h"
#include "support/TestAccount.h"
#include "support/TrayPeer.h"
#include "support/UtmpWriter.h"

using namespace VL::Test::Road;
namespace fs = std::filesystem;

namespace {

// Lets every account reach `path` (execute permission on it and every folder above).
void openPathToEveryone(const fs::path& path)
{
    for (fs::path p = path; p != p.root_path(); p = p.parent_path())
        fs::permissions(p, fs::perms::others_exec | fs::perms::others_read, fs::perm_options::add);
}

std::unique_ptr<VL::Platform::StartedProcess> startAs(const VL::Test::TestAccount& account,
                                                      const std::wstring& command,
                                                      std::vector<std::string> environment, std::string& failure)
{
    VL::Platform::StartRequest startRequest;
    startRequest.commandLine = command;
    startRequest.identity = VL::Platform::StartIdentity{account.uid(), account.gid(), {}};
    startRequest.environment = std::move(environment);
    return VL::Platform::startProcess(startRequest, failure);
}

}  // namespace

TEST_F(DriverRoad, AProgramBlockedForAUserReachesTheUsersTrayProgramAsAnEvent)
{
    if (VL::Platform::Sessions::classifyProcess(::getpid()) == VL::Platform::Sessions::ProcessSession::Service)
        GTEST_SKIP() << "the tests run under system.slice: no process started here can stand for a user session";
    std::string why;
    const auto account = VL::Test::TestAccount::create(why);
    ASSERT_NE(account, nullptr) << why;
    const std::wstring name = VL::Platform::Text::fromUtf8(account->name());
    const std::wstring key = VL::Platform::Accounts::domainName() + L"\\" + name;

    // The tray program's folder, the peer's report and the account's session.
    VL::Test::PeerStage stage;
    openPathToEveryone(stage.root());
    ASSERT_TRUE(Reg::writeValue(std::wstring(L"HKEY_LOCAL_MACHINE\\") + kAgentRegistryKey, L"Application Path",
                                Reg::Value::string(stage.root().wstring())));
    VL::Test::ScopedEnv report("VL_PEER_REPORT", stage.report("tray").c_str());
    VL::Test::ScopedEnv noScript("VL_PEER_SCRIPT", nullptr);
    const fs::path utmp = stage.work() / "utmp";
    std::ofstream(utmp).close();
    VL::Test::ScopedEnv utmpFile("VL_UTMP_FILE", utmp.c_str());

    // The account's row: denied starts are reported, one program is denied.
    const std::wstring denied = uniqueProgram("/bin/true", watched / "denied-for-user", "tray");
    fs::permissions(watched / "denied-for-user", fs::perms(0755));
    openPathToEveryone(watched);
    Ent::SettingsEntity user = systemUser(false);
    user.UserUUID = L"tray-user-uuid";
    user.UserSID = VL::Platform::Token::sidOfUid(account->uid());
    user.UserName = name;
    user.UserDomain = VL::Platform::Accounts::domainName();
    writePolicy(false, {},
                {{user, {{L"user-deny-rule", En::PolicyRuleType::DenyExecution, En::ExtendedTrust::Undefined, denied}}}});

    // A process of the account in its session, with a display: the UI handler's first scan
    // starts the tray program for it.
    std::string failure;
    auto session = startAs(*account, L"/bin/sleep 300", {"DISPLAY=:77"}, failure);
    ASSERT_NE(session, nullptr) << failure;
    ASSERT_TRUE(session->resume(failure)) << failure;
    ASSERT_TRUE(VL::Test::UtmpWriter(utmp).logon("77", account->name(), session->pid()));

    auto& ui = *VL::Core::ServiceGlobals::instance().uiHandler;
    std::thread uiThread([&ui] { ui.initialize(); });
    const bool trayStarted = eventually([&] { return ui.hasClient(key); }, 30s);
    // The start confirmation brings the configuration: the tray program is ready.
    const bool configured = trayStarted && eventually([&] {
        for (const auto& line : VL::Test::events(stage.report("tray"), "message"))
            if (line.value("id", 0) == 2) return true;
        return false;
    }, 30s);

    bool eventReceived = false;
    std::string eventText;
    if (configured) {
        auto program = startAs(*account, VL::Platform::Text::fromUtf8((watched / "denied-for-user").string()), {},
                               failure);
        ASSERT_NE(program, nullptr) << failure;
        EXPECT_FALSE(program->resume(failure));
        EXPECT_NE(failure.find("execve (errno 1)"), std::string::npos) << failure;
        eventReceived = eventually([&] {
            for (const auto& line : VL::Test::events(stage.report("tray"), "message")) {
                if (line.value("id", 0) != 3) continue;
                eventText = line.value("text", "");
                return true;
            }
            return false;
        }, 30s);
    }
    ui.terminate();
    uiThread.join();
    session->kill();

    ASSERT_TRUE(trayStarted) << "no tray program was started for " << account->name();
    ASSERT_TRUE(configured) << "the tray program never got its configuration";
    ASSERT_TRUE(eventReceived) << "the denial never reached the tray program";
    // "3", TAB, then the event line: action, time, name, folder, hash, policy, rule.
    EXPECT_EQ(eventText.rfind("3\tblocked\v", 0), 0u) << eventText;
    EXPECT_NE(eventText.find("\vdenied-for-user\v"), std::string::npos) << eventText;
    EXPECT_NE(eventText.find(VL::Platform::Text::toUtf8(denied)), std::string::npos) << eventText;
    EXPECT_NE(eventText.find("\vuser-deny-rule"), std::string::npos) << eventText;
    EXPECT_NE(eventText.find("\vend-to-end policy\v"), std::string::npos) << eventText;
}
