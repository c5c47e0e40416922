// The tray program started for a real login account from one of its processes, and the
// requests that act on processes for it (root only: accounts and identity changes).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <map>

#include "MsgMasterSupport.h"
#include "Platform/Accounts/Accounts.h"
#include "Platform/Process/ProcessCredentials.h"
#include "Platform/Process/SessionEnvironment.h"
#include "Platform/Process/StartProcess.h"
#include "VlAgentCommon/Accounts/AccountHelpers.h"
#include "support/LogLines.h"
#include "support/TestAccount.h"

using namespace std::chrono;
using namespace MsgMasterTest;
using VL::Platform::StartedProcess;
using VL::Test::eventually;

namespace {

// Starts a program in two steps, startProcess and then resume, and returns it only when both
// worked. On failure the reason is reported without ending the test and the result is null, so
// callers assert on the pointer before using it.
std::unique_ptr<StartedProcess> startRunning(const std::wstring& command, const std::optional<uid_t>& uid,
                                             const std::string& workingDirectory = "/")
{
    VL::Platform::StartRequest startRequest;
    startRequest.commandLine = command;
    if (uid) startRequest.identity = identityOfAccount(*uid);
    // A session of the user's: its display and locale go to the programs started from it.
    startRequest.environment = {"PATH=/usr/bin:/bin", "DISPLAY=:7", "LANG=C.UTF-8", "PRIVATE_SETTING=not passed"};
    startRequest.workingDirectory = workingDirectory;
    std::string failure;
    auto started = VL::Platform::startProcess(startRequest, failure);
    if (started && !started->resume(failure)) started.reset();
    EXPECT_TRUE(started) << failure;
    return started;
}

// Gives the first line without its newline. A file that does not exist yet gives an empty string,
// so the call can be polled while another process is still to write the file.
std::string readText(const std::filesystem::path& path)
{
    std::ifstream in(path);
    std::string text;
    std::getline(in, text);
    return text;
}

// Counts down from 32000 to 1001 and takes the first number without a /proc entry. 0 means that
// none was free; the caller must check for it, because 0 is itself one of the pids tested.
pid_t unusedPid()
{
    for (pid_t pid = 32000; pid > 1000; --pid)
        if (!std::filesystem::exists("/proc/" + std::to_string(pid))) return pid;
    return 0;
}

// Gives each test a running process of a login account and a started master. Member order matters:
// both variables are built from the stage declared before them, and destruction in reverse order
// ends the user's process object before its account.
class TrayStart : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (::geteuid() != 0) GTEST_SKIP() << "a test login account needs root";
        std::string why;
        account = VL::Test::TestAccount::create(why);
        ASSERT_NE(account, nullptr) << why;
        user = startRunning(L"/bin/sleep 60", account->uid(), account->home().string());
        ASSERT_TRUE(user);
        // The account's name as read from its process. The master keeps the client under it, and
        // the texts the callback receives begin with it.
        key = getProcessUserName(user->pid());
        ASSERT_FALSE(key.empty());
        master = std::make_unique<MsgMaster>(shortTimings());
        master->setCallback(received.callback());
        master->setMonitor(1);
        ASSERT_TRUE(master->start());
    }
    void TearDown() override
    {
        // This also runs after a SetUp that skipped or failed halfway, so master and user may
        // still be null. The waiting request is stopped before the master is destroyed.
        if (master) master->stopWaitingRequest();
        master.reset();
        if (user) user->kill();
    }
    // The peer reads its script and writes its report where the service's VL_* point.
    std::int64_t startTray(const std::vector<std::string>& script)
    {
        // The script must be in place before the program starts, because the peer reads it on its
        // own.
        stage.writeScript("t", script);
        // The result is the new program's pid, 0 when the account already has a tray program, or
        // -1 when the source process is refused.
        return master->createProcessAsClient(user->handle(), user->pid(), stage.command());
    }

    PeerStage stage;
    VL::Test::ScopedEnv scriptPath{"VL_PEER_SCRIPT", stage.script("t").c_str()};
    VL::Test::ScopedEnv reportPath{"VL_PEER_REPORT", stage.report("t").c_str()};
    std::unique_ptr<VL::Test::TestAccount> account;
    std::unique_ptr<StartedProcess> user;
    std::wstring key;
    Received received;
    std::unique_ptr<MsgMaster> master;
};

}  // namespace

TEST_F(TrayStart, TrayProgramRunsAsTheUserInItsOwnSessionWithExactlyItsDescriptorsAndEnvironment)
{
    VL::Test::LogLines log;
    const std::int64_t pid = startTray({"confirm", "send 8\\t1234"});
    ASSERT_GT(pid, 0);
    EXPECT_TRUE(log.has(L"User data folder was not existing and is created now.", L"ERROR"));
    EXPECT_TRUE(master->hasClient(key));
    const auto start = waitEvents(stage.report("t"), "start");
    ASSERT_EQ(start.size(), 1u);
    const auto& facts = start[0];

    const uid_t uid = account->uid();
    const gid_t gid = account->gid();
    // The saved ids count as much as the others: a saved uid of 0 would let the program switch
    // back to root.
    EXPECT_EQ(facts["uid"], uid);
    EXPECT_EQ(facts["euid"], uid);
    EXPECT_EQ(facts["suid"], uid);
    EXPECT_EQ(facts["gid"], gid);
    EXPECT_EQ(facts["egid"], gid);
    EXPECT_EQ(facts["sgid"], gid);
    std::vector<gid_t> groups = facts["groups"].get<std::vector<gid_t>>();
    std::vector<gid_t> expectedGroups = VL::Platform::Accounts::groupsOfUser(uid);
    std::sort(groups.begin(), groups.end());
    std::sort(expectedGroups.begin(), expectedGroups.end());
    EXPECT_EQ(groups, expectedGroups);
    EXPECT_EQ(facts["NoNewPrivs"], "1");
    EXPECT_EQ(facts["CapEff"], "0000000000000000");
    EXPECT_EQ(facts["sid"], pid);   // a session of its own
    EXPECT_EQ(facts["cwd"], account->home().string());
    const auto fds = facts["fds"].get<std::vector<int>>();
    // The whole list is compared, so a single extra descriptor inherited from the service, say 11,
    // fails the test.
    EXPECT_EQ(fds, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));

    // Exactly the session environment: the account's, the session's display and locale from
    // the user's process, our VL_* locations; nothing else of the user's process.
    std::map<std::string, std::string> expected;
    const auto environment = VL::Platform::sessionEnvironment(uid, user->pid());
    ASSERT_TRUE(environment);
    // Splits at the first '=', so a value may hold further ones: "A=b=c" becomes "A" and "b=c".
    for (const auto& line : *environment)
        expected.emplace(line.substr(0, line.find('=')), line.substr(line.find('=') + 1));
    EXPECT_EQ(facts["environment"].get<decltype(expected)>(), expected);
    // The map was just compared with the tray's environment, so these checks speak for the tray
    // too. They come after the comparison because operator[] would add an empty DISPLAY if there
    // were none.
    EXPECT_EQ(expected["DISPLAY"], ":7");
    EXPECT_EQ(expected.count("PRIVATE_SETTING"), 0u);

    // Attached, the path file gone, the slot cleared by the client.
    EXPECT_TRUE(facts["attached"]);
    EXPECT_FALSE(facts["pathfileExists"]);
    EXPECT_EQ(facts["block8352"], 0);
    ClientInstance* client = MsgMasterAccess::client(*master, key);
    ASSERT_NE(client, nullptr);
    const auto folder = account->home() / ".config" / "Corvane" / "VlAgent";
    EXPECT_EQ(client->tempFile().parent_path(), folder);
    struct stat facts2 {};
    ASSERT_EQ(::stat(folder.c_str(), &facts2), 0);
    EXPECT_EQ(facts2.st_uid, uid);   // made as the user
    EXPECT_TRUE(eventually([&] { return !std::filesystem::exists(client->tempFile()); }));

    // Both directions.
    EXPECT_TRUE(received.waitFor(1004, key + L"\t1004"));
    EXPECT_TRUE(received.waitFor(8, key + L"\t8\t1234"));
    MsgProtocol message;
    message.appendUInt(2);
    message.appendString(L"configuration");
    EXPECT_TRUE(master->sendMessage(key, message));
    // Read without waiting: the peer's report must already hold the message when sendMessage
    // returns.
    const auto messages = events(stage.report("t"), "message");
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0]["text"], "2\tconfiguration");

    // The same user again: 0, no second program.
    EXPECT_EQ(startTray({"confirm"}), 0);
    EXPECT_TRUE(log.has(L"User's process is existing in managed list ", L"WARN"));
    // A program that must not exist cannot be waited for, so a second one gets 300 ms in which its
    // start event would show up.
    std::this_thread::sleep_for(milliseconds(300));
    EXPECT_EQ(events(stage.report("t"), "start").size(), 1u);

    master->removeClient(key);
    EXPECT_EQ(events(stage.report("t"), "end").size(), 1u);
    EXPECT_TRUE(std::filesystem::is_empty(folder));
}

TEST_F(TrayStart, ProcessRequestsActOnlyAsAndForTheClientsAccount)
{
    auto own = startRunning(L"/bin/sleep 60", account->uid());
    auto rootOwned = startRunning(L"/bin/sleep 60", std::nullopt);
    ASSERT_TRUE(own && rootOwned);
    const pid_t missing = unusedPid();
    ASSERT_NE(missing, 0);
    const auto out = stage.work() / "started.txt";
    const std::string sh = "/bin/sh -c \"id -u > " + out.string() + "\"";
    ASSERT_GT(startTray({"newprocess " + sh + "\\t16", "newprocess /bin/true\\t4",
                         "kill " + std::to_string(own->pid()), "kill " + std::to_string(rootOwned->pid()), "kill 0",
                         "kill " + std::to_string(missing)}),
              0);
    const auto replies = waitEvents(stage.report("t"), "reply", 6);
    ASSERT_EQ(replies.size(), 6u);

    // Row i belongs to request i of the script: newprocess with 16 gives 0 and with 4 gives 87;
    // ending the account's own process gives 0, root's process 5, and pid 0 and the unused pid 87
    // each.
    const struct {
        std::uint32_t opcode;
        std::uint32_t result;
    } expected[] = {{1002, 0}, {1002, 87}, {1003, 0}, {1003, 5}, {1003, 87}, {1003, 87}};
    for (std::size_t i = 0; i < replies.size(); ++i) {
        EXPECT_EQ(replies[i]["opcode"], expected[i].opcode) << i;
        EXPECT_TRUE(replies[i]["ok"]) << i;
        EXPECT_EQ(replies[i]["result"], expected[i].result) << i;
    }
    // No descriptor enters a running client: the handle fields say so.
    EXPECT_EQ(replies[0]["hProcess"].get<std::uint64_t>(), ~std::uint64_t{0});
    EXPECT_EQ(replies[0]["hThread"].get<std::uint64_t>(), ~std::uint64_t{0});

    // Started as the client's account; ended only the account's own process.
    EXPECT_TRUE(eventually([&] { return readText(out) == std::to_string(account->uid()); }));
    // The poll above has seen the uid in the file, so it exists by now. Its owner is a second
    // witness to the account the shell ran as, independent of what id printed.
    struct stat facts {};
    ASSERT_EQ(::stat(out.c_str(), &facts), 0);
    EXPECT_EQ(facts.st_uid, account->uid());
    EXPECT_TRUE(own->handle()->waitForExit(5000));
    // All six replies are in, so the refused request has been handled and a process still alive
    // was really spared.
    EXPECT_TRUE(rootOwned->handle()->isAlive());
    rootOwned->kill();
}

TEST_F(TrayStart, SourcesThatCannotStartATrayProgram)
{
    VL::Test::LogLines log;
    // Differing real and effective ids: a set-id program.
    auto mixed = startRunning(L"/usr/bin/setpriv --euid " + std::to_wstring(account->uid()) + L" /bin/sleep 60",
                              std::nullopt);
    // A service account (below the login range).
    auto service = startRunning(L"/bin/sleep 60", uid_t{1});
    ASSERT_TRUE(mixed && service);
    // setpriv changes only the effective uid and then executes sleep, so the real uid stays
    // root's. Until it has done so the ids are still equal and the first case would test something
    // else, hence the wait.
    ASSERT_TRUE(eventually([&] {
        const auto ids = VL::Platform::readProcessCredentials(mixed->pid());
        return ids && ids->idsDiffer();
    }));

    const struct {
        const char* what;
        std::shared_ptr<VL::Platform::ProcessHandle> process;
        const wchar_t* logged;
    } cases[] = {
        {"differing ids", mixed->handle(), L"The process handle is restricted."},
        {"service account", service->handle(), L"THis is a LOCAL_SERVICE or NETWORK_SERVICE_ACCOUNT skip those."},
        {"no process", nullptr, L"Cannot determine domain/username. "},
    };
    // The log keeps the lines of earlier cases, but each case expects a text of its own, so an old
    // line cannot satisfy a later one.
    for (const auto& c : cases) {
        EXPECT_EQ(master->createProcessAsClient(c.process, c.process ? c.process->pid() : 0, stage.command()), -1)
            << c.what;
        EXPECT_TRUE(log.has(c.logged, L"ERROR")) << c.what;
    }
    EXPECT_EQ(MsgMasterAccess::clientCount(*master), 0u);
    EXPECT_FALSE(std::filesystem::exists(stage.report("t")));
    mixed->kill();
    service->kill();
}
