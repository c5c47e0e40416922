// The UI handler with real tray programs (root only): a test login account, processes of it
// started as the account, the scripted peer program staged as <root>/vl_bin/Trayden.exe, the
// real messenger, a utmp file that shows the account's session and a real main store. Which
// processes lead to a tray program, what the start confirmation brings, and events that reach
// the tray program without their sender waiting for it.
#include "Keelhold/UIHandler/UIHandler.h"
#include "Keelhold/UIHandler/UiResendQueue.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <nlohmann/json.hpp>
#include <thread>

#include "Keelhold/PolicyEvaluator/UserEnvironment.h"
#include "Keelhold/ProcessEvaluator/ExecutionEvents.h"
#include "Platform/Accounts/Accounts.h"
#include "Platform/DeviceChannel/DeviceEvent.h"
#include "Platform/Process/StartProcess.h"
#include "Platform/Registry/Registry.h"
#include "Platform/Token/Token.h"
#include "VlAgentCommon/Store/StoreFixture.h"
#include "VlAgentCommon/Strings/StringHelpers.h"
#include "support/Eventually.h"
#include "support/TestAccount.h"
#include "support/UtmpWriter.h"

using namespace VL::UIHandler;
using VL::Store::MainStore;
using VL::Store::MainStoreWriter;
using VL::Test::LogCapture;
using VL::Test::ScopedEnv;
using json = nlohmann::json;
namespace E = VL::DBAdapter::Entities;
namespace En = VL::Enums;
namespace fs = std::filesystem;

namespace {

const std::wstring AgentKey = L"HKEY_LOCAL_MACHINE\\SOFTWARE\\Corvane\\Velmora Agent";
const std::wstring UserUuid = L"5b0e7c1a-93f2-4d8e-a1c4-2f6d9e8b7a31";

UIHandler::Timings trayTimings()
{
    UIHandler::Timings t;
    t.firstRescanMs = 100;
    t.loopStepMs = 200;
    t.uuidRetryMs = 50;
    t.messenger.startDelayMs = 50;
    t.messenger.idleMs = 100;
    t.messenger.sendTimeoutMs = 10000;
    t.messenger.shutdownAckMs = 5000;
    t.messenger.exitWaitMs = 5000;
    t.messenger.afterShutdownRequestMs = 50;
    return t;
}

// Tray programs start and answer within seconds; a loaded machine gets room.
template <class Condition>
bool eventually(Condition condition, std::chrono::milliseconds limit = std::chrono::seconds(30))
{
    return VL::Test::eventually(condition, limit);
}

// A process started as a given account (or as ourselves), killed and reaped at the end.
struct UserProcess {
    std::unique_ptr<VL::Platform::StartedProcess> started;
    pid_t pid() const { return started ? started->pid() : -1; }
    ~UserProcess()
    {
        if (started) started->kill();
    }
};

class UIHandlerTrayTest : public VL::Test::StoreFixture {
protected:
    void SetUp() override
    {
        if (::geteuid() != 0) GTEST_SKIP() << "needs root: it starts processes as a test account";
        ASSERT_TRUE(fs::exists(VL_TRAY_PEER)) << "build vl_tray_peer first: " << VL_TRAY_PEER;
        std::string why;
        account = VL::Test::TestAccount::create(why);
        ASSERT_NE(account, nullptr) << why;
        key = VL::Platform::Accounts::domainName() + L"\\" + fromUtf8(account->name());

        // The tray program below the install folder; every level must be traversable by the user.
        const fs::path install = root.path();
        fs::create_directories(install / "vl_bin");
        fs::copy_file(VL_TRAY_PEER, install / "vl_bin" / "Trayden.exe");
        for (const fs::path& p : {install, install / "vl_bin"}) fs::permissions(p, fs::perms(0755));
        fs::permissions(install / "vl_bin" / "Trayden.exe", fs::perms(0755));
        for (fs::path p = install.parent_path(); p != p.root_path(); p = p.parent_path()) {
            fs::permissions(p, fs::perms::others_exec, fs::perm_options::add);
        }
        ASSERT_TRUE(VL::Platform::Registry::writeValue(AgentKey, L"Application Path",
                                                       VL::Platform::Registry::Value::string(install.wstring())));
        ASSERT_TRUE(VL::Platform::Registry::writeValue(AgentKey, L"Version", VL::Platform::Registry::Value::string(L"4.2")));
        ASSERT_TRUE(VL::Platform::Registry::writeValue(AgentKey, L"Build", VL::Platform::Registry::Value::string(L"77")));

        // The peer's script and report, in a folder the account owns.
        peerFolder = install / "peer";
        fs::create_directories(peerFolder);
        ASSERT_EQ(::chown(peerFolder.c_str(), account->uid(), account->gid()), 0);
        fs::permissions(peerFolder, fs::perms(0755));
        script = std::make_unique<ScopedEnv>("VL_PEER_SCRIPT", (peerFolder / "script.txt").c_str());
        report = std::make_unique<ScopedEnv>("VL_PEER_REPORT", (peerFolder / "report.jsonl").c_str());
        utmp = std::make_unique<ScopedEnv>("VL_UTMP_FILE", (install / "utmp").c_str());
        writeScript({});

        main = makeStore<MainStore>("main.db");
        MainStore::setDefaultStore(main.get());
        E::SettingsEntity system;
        system.UserUUID = L"system-uuid";
        system.UserSID = L"S-1-5-18";
        system.UserDomain = L"NT AUTHORITY";
        system.UserName = L"SYSTEM";
        put(system);
        E::SettingsEntity user;
        user.UserUUID = UserUuid;
        user.UserSID = VL::Platform::Token::sidOfUid(account->uid());
        user.UserDomain = VL::Platform::Accounts::domainName();
        user.UserName = fromUtf8(account->name());
        user.MachineName = L"MACHINE";
        user.MachineUUID = L"machine-uuid";
        user.ServerHost = L"https://server.example";
        user.ClientState = En::ClientState::Connected;
        user.DisplaySystemTrayMenu = 0;   // hidden
        user.DisplayNotifications = 0;
        user.PolicyUUID = L"policy-a";
        user.PolicyDescription = L"Policy A";
        put(user);
    }

    void TearDown() override
    {
        if (loop.valid()) {
            handler->terminate();
            EXPECT_EQ(loop.wait_for(std::chrono::seconds(60)), std::future_status::ready);
            loop.get();
        }
        handler.reset();
        processes.clear();
    }

    void put(const E::SettingsEntity& settings)
    {
        MainStoreWriter writer(*main);
        auto existing = writer.committedReader().selectSettingsEntityByUUIDOrSID(settings.UserUUID);
        auto entity = std::make_unique<E::SettingsEntity>(settings);
        if (existing) entity->SettingsID = existing->SettingsID;
        ASSERT_GT(writer.addOrUpdateEntity(entity), 0);
        ASSERT_TRUE(writer.commit());
    }

    void writeScript(const std::vector<std::string>& lines)
    {
        std::ofstream out(peerFolder / "script.txt", std::ios::trunc);
        for (const auto& line : lines) out << line << "\n";
    }

    // A session of the account in the utmp file, led by `pid`.
    void logOn(pid_t pid)
    {
        const fs::path file = root.path() / "utmp";
        if (!fs::exists(file)) std::ofstream(file).close();
        ASSERT_TRUE(VL::Test::UtmpWriter(file).logon(std::to_string(pid % 1000), account->name(), pid));
    }

    // /bin/sleep as `uid` (the account unless told otherwise), with a display or without.
    pid_t startSleeper(bool display, std::optional<uid_t> uid = std::nullopt)
    {
        VL::Platform::StartRequest startRequest;
        startRequest.commandLine = L"/bin/sleep 300";
        const uid_t who = uid.value_or(account->uid());
        startRequest.identity = VL::Platform::StartIdentity{who, who == account->uid() ? account->gid() : who, {}};
        startRequest.environment = {"PATH=/usr/bin:/bin"};
        if (display) startRequest.environment.push_back("DISPLAY=:77");
        std::string failure;
        auto started = VL::Platform::startProcess(startRequest, failure);
        EXPECT_NE(started, nullptr) << failure;
        if (!started) return -1;
        EXPECT_TRUE(started->resume(failure)) << failure;
        auto process = std::make_unique<UserProcess>();
        process->started = std::move(started);
        const pid_t pid = process->pid();
        processes.push_back(std::move(process));
        return pid;
    }

    void run()
    {
        handler = std::make_unique<UIHandler>(manualUpdate, trayTimings());
        loop = std::async(std::launch::async, [this] { handler->initialize(); });
        ASSERT_TRUE(eventually([&] { return handler->isRunning(); }));
    }

    std::vector<json> reportLines() const
    {
        std::vector<json> lines;
        std::ifstream in(peerFolder / "report.jsonl");
        std::string line;
        while (std::getline(in, line)) {
            if (!line.empty()) lines.push_back(json::parse(line, nullptr, false));
        }
        return lines;
    }
    std::size_t count(const std::string& event) const
    {
        std::size_t n = 0;
        for (const json& line : reportLines()) n += line.value("event", "") == event ? 1 : 0;
        return n;
    }
    // Texts of the messages the peer got with this id.
    std::vector<std::wstring> messages(int id) const
    {
        std::vector<std::wstring> texts;
        for (const json& line : reportLines()) {
            if (line.value("event", "") == "message" && line.value("id", -1) == id) {
                texts.push_back(fromUtf8(line.value("text", "")));
            }
        }
        return texts;
    }

    std::unique_ptr<VL::Test::TestAccount> account;
    std::wstring key;
    fs::path peerFolder;
    std::unique_ptr<ScopedEnv> script;
    std::unique_ptr<ScopedEnv> report;
    std::unique_ptr<ScopedEnv> utmp;
    std::unique_ptr<MainStore> main;
    std::shared_ptr<VL::Platform::DeviceEvent> manualUpdate = VL::Platform::DeviceEvent::create();
    std::vector<std::unique_ptr<UserProcess>> processes;
    std::unique_ptr<UIHandler> handler;
    std::future<void> loop;
};

}  // namespace

TEST_F(UIHandlerTrayTest, AUserWithTwoInteractiveProcessesGetsOneTrayProgram)
{
    logOn(startSleeper(true));
    logOn(startSleeper(true));
    run();
    ASSERT_TRUE(eventually([&] { return count("start") >= 1; })) << "no tray program started";
    EXPECT_TRUE(eventually([&] { return handler->hasClient(key); }));
    // More scans, still one.
    handler->AsyncScan();
    EXPECT_TRUE(eventually([&] { return handler->pendingScans() == 0; }));
    handler->scanUsers();
    EXPECT_EQ(count("start"), 1u);
    const json start = [&] {
        for (const json& line : reportLines())
            if (line.value("event", "") == "start") return line;
        return json();
    }();
    EXPECT_EQ(start.value("uid", -1), static_cast<int>(account->uid()));
    const std::string argv = start["argv"].dump();
    EXPECT_NE(argv.find("--locale"), std::string::npos) << argv;
    EXPECT_NE(argv.find("--messagepath"), std::string::npos) << argv;
}

TEST_F(UIHandlerTrayTest, ServiceAccountsRootSetIdAndDisplaylessProcessesGetNone)
{
    // A process of the account without a display, one of a service account with one, one of
    // root with one, and one of the account's set-user-id copy run by root (its real and
    // effective ids differ).
    logOn(startSleeper(false));
    logOn(startSleeper(true, 1));   // daemon
    logOn(startSleeper(true, 0));
    const fs::path setId = root.path() / "vl_bin" / "sleep-as-user";
    fs::copy_file("/bin/sleep", setId);
    ASSERT_EQ(::chown(setId.c_str(), account->uid(), account->gid()), 0);
    ASSERT_EQ(::chmod(setId.c_str(), 04755), 0);
    const pid_t child = ::fork();
    if (child == 0) {
        char display[] = "DISPLAY=:77";
        char* env[] = {display, nullptr};
        char arg0[] = "sleep-as-user";
        char arg1[] = "300";
        char* args[] = {arg0, arg1, nullptr};
        ::execve(setId.c_str(), args, env);
        ::_exit(127);
    }
    ASSERT_GT(child, 0);
    logOn(child);
    ASSERT_TRUE(eventually([&] {
        const auto creds = VL::Platform::Token::ofProcess(child);
        return creds && creds->uid() == account->uid();
    })) << "the set-user-id copy did not run";

    LogCapture log;
    run();
    handler->AsyncScan();
    EXPECT_TRUE(eventually([&] { return handler->pendingScans() == 0; }));
    handler->scanUsers();
    EXPECT_EQ(count("start"), 0u);
    EXPECT_FALSE(handler->hasClient(key));
    // The set-id process was refused at the start (no tray program is started from it).
    EXPECT_TRUE(log.has(L"Cannot launch new Trayden", L"WARN"));

    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
}

TEST_F(UIHandlerTrayTest, TheStartConfirmationBringsConfigurationAndSwitches)
{
    writeScript({"confirm", "wait-messages 2 20000", "send 8", "sleep 200"});
    logOn(startSleeper(true));
    run();
    ASSERT_TRUE(eventually([&] { return messages(2).size() == 1 && messages(5).size() == 1; }))
        << "configuration and switches did not arrive";
    const std::wstring configuration = fromUtf8(account->name()) + L"#" + UserUuid +
                                       L"#MACHINE#machine-uuid#https://server.example#Connected#4.2.0.77";
    EXPECT_NE(messages(2)[0].find(configuration), std::wstring::npos) << toUtf8(messages(2)[0]);
    EXPECT_NE(messages(5)[0].find(L"5\t1\t0"), std::wstring::npos) << toUtf8(messages(5)[0]);

    // The update request of a user with a tray program rings the manual-update event.
    EXPECT_TRUE(eventually([&] { return manualUpdate->tryConsume(); }));

    // Switches already shown are not sent again; changed ones are.
    handler->setIconNotification(key, true, false);
    handler->setIconNotification(key, false, true);
    ASSERT_TRUE(eventually([&] { return messages(5).size() == 2; }));
    EXPECT_NE(messages(5)[1].find(L"5\t0\t1"), std::wstring::npos);
    handler->setIconNotification(key, false, true);

    // The scan icon, and a resend asked for by a server answer.
    handler->setScanIconForAllUsers(true);
    ASSERT_TRUE(eventually([&] { return messages(4).size() == 1; }));
    EXPECT_NE(messages(4)[0].find(L"4\tscan"), std::wstring::npos);
    // The resend also restores the row's switches over the ones set by hand.
    UiResendQueue::instance().push(key);
    ASSERT_TRUE(eventually([&] { return messages(2).size() == 2 && messages(5).size() == 3; }));
    EXPECT_NE(messages(5)[2].find(L"5\t1\t0"), std::wstring::npos);
}

TEST_F(UIHandlerTrayTest, EventsReachTheTrayProgramWhileTheSenderNeverWaits)
{
    writeScript({"confirm", "stall 3000"});
    logOn(startSleeper(true));
    run();
    ASSERT_TRUE(eventually([&] { return messages(2).size() == 1; })) << "no configuration: the tray program did not start";

    // Each send stalls in the tray program's callback for 3 s; the callers return at once.
    const auto before = std::chrono::steady_clock::now();
    for (int i = 0; i < 3; ++i) {
        EXPECT_TRUE(handler->sendEventLog(UserUuid, L"blocked", L"t" + std::to_wstring(i), L"tool.exe", L"C:\\apps\\",
                                          L"HASH", L"Policy A", L"policy-a", L"rule", L"rule-id"));
    }
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(2));

    // The evaluation's own road: a denial of the account's process goes to its tray program.
    VL::ProcessEvaluator::setExecutionEventSinks({nullptr, handler.get(), nullptr});
    ProcessInfo info;
    info.pid = 4242;
    info.path = L"C:\\apps\\denied.exe";
    info.hash = L"0123456789ABCDEF0123456789ABCDEF01234567";
    VL::PolicyEvaluator::UserEnvironment environment{std::make_shared<VL::Platform::Token>(0, 0, std::vector<gid_t>{}, 1)};
    {
        VL::Store::MainStoreReader reader;
        VL::ProcessEvaluator::ProcessManager::logExecutionStatus(environment, reader, info, UserUuid, 0, L"rule-uuid",
                                                                 L"rule message", L"p", L"d", true, -1, 0);
    }
    VL::ProcessEvaluator::setExecutionEventSinks({});

    ASSERT_TRUE(eventually([&] { return messages(3).size() == 4; }, std::chrono::seconds(60)));
    const auto events = messages(3);
    EXPECT_NE(events[0].find(L"3\tblocked\vt0\vtool.exe\vC:\\apps\\\vHASH\vPolicy A\vpolicy-a\vrule\vrule-id"),
              std::wstring::npos);
    EXPECT_NE(events[3].find(L"\vdenied.exe\vC:\\apps\\\v0123456789ABCDEF0123456789ABCDEF01234567\vPolicy A\vpolicy-a"
                             L"\vrule message\vrule-uuid"),
              std::wstring::npos)
        << toUtf8(events[3]);
}
