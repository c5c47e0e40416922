/*
 * Tests how PM::getUser turns a process's owner facts and token into the UUID of a settings row. A
 * known account is found by its SID; a new one gets a row filled from defaults, registry, machine
 * id file and clock, while service accounts and processes that cannot be opened share the row of
 * S-1-5-18. A failed creation returns an empty string and leaves no row. The fixture supplies the
 * store, clock, machine id, user contexts and driver flag, so that rows read back through rowOf
 * and rows can be compared exactly.
 */
#include "Keelhold/ProcessEvaluator/OwnerAccounts.h"

#include "Keelhold/UserContextManager/UserContextManager.h"
#include "Keelhold/UserContextManager/UserSettingsHelper.h"
#include "Platform/Accounts/Accounts.h"
#include "Platform/Clock/Clock.h"
#include "Platform/Process/ChildProcess.h"
#include "Platform/Registry/Registry.h"
#include "Platform/Token/Token.h"
#include "VlAgentCommon/Store/StoreFixture.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <optional>
#include <regex>
#include <thread>

namespace PM = VL::ProcessEvaluator::ProcessManager;
using VL::Platform::Clock;
using VL::Platform::FixedClock;
using VL::Platform::Token;
using VL::Store::MainStore;
using VL::Store::MainStoreReader;
using VL::Store::MainStoreWriter;
using VL::Test::LogCapture;
using VL::Test::ScopedEnv;
namespace E = VL::DBAdapter::Entities;
namespace Reg = VL::Platform::Registry;

namespace {

// In seconds; the fixed clock starts here, which makes LastEvent and lastChange exact values.
constexpr std::int64_t Now = 1800000000;
// The machine id written in SetUp, in lower case and split 8-4-4-4-12: 0123ABCD00001111... becomes
// 0123abcd-0000-1111-...
const std::wstring MachineGuid = L"0123abcd-0000-1111-2222-333344445555";

// Tests the form alone: lower-case hex with dashes and no braces, since regex_match must cover the
// whole text.
bool isRandomUuid(const std::wstring& text)
{
    static const std::wregex form(L"[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}");
    return std::regex_match(text, form);
}

class OwnerAccountsTest : public VL::Test::StoreFixture {
protected:
    void SetUp() override
    {
        std::ofstream(dir / "machine-id") << "0123ABCD000011112222333344445555\n";
        main = makeStore<MainStore>("main.db");
        MainStore::setDefaultStore(main.get());
        // The sources hold a pointer to users and a lambda over this fixture. The flag is read
        // when the lambda is called, so a test can flip driverActive after SetUp.
        VL::ProcessEvaluator::setOwnerAccountSources({&users, [this] { return driverActive.load(); }});
        Clock::setCurrent(clock);
    }
    void TearDown() override
    {
        // Must happen before the fixture's members are destroyed, as the sources point into them.
        VL::ProcessEvaluator::setOwnerAccountSources({});
        Clock::setCurrent(nullptr);
    }

    // A process of the account: this test process stands in for it (root, not a service account).
    ProcessInfo processOf(const std::wstring& sid, const std::wstring& name, const std::wstring& domain)
    {
        ProcessInfo info;
        info.pid = static_cast<std::uint32_t>(::getpid());
        info.path = L"C:\\bin\\tool";
        info.ownerSid = sid;
        info.ownerName = name;
        info.ownerDomain = domain;
        return info;
    }

    std::vector<std::shared_ptr<E::SettingsEntity>> rows()
    {
        MainStoreReader reader(*main, false);
        return reader.select<E::SettingsEntity>();
    }

    // Gives null when no row has this SID; tests use that to show that an account was not created.
    std::shared_ptr<E::SettingsEntity> rowOf(const std::wstring& sid)
    {
        MainStoreReader reader(*main, false);
        return reader.selectSettingsEntityByUUIDOrSID(sid);
    }

    // Set while the fixture is constructed, before the file exists; SetUp writes the file before
    // any test body runs.
    ScopedEnv machineIdFile{"VL_MACHINE_ID_FILE", (dir / "machine-id").c_str()};
    std::shared_ptr<FixedClock> clock = FixedClock::atSeconds(Now);
    // Atomic because getUser may ask for it from several worker threads at once.
    std::atomic<bool> driverActive{true};
    VL::UserContextManager::UserContextManager users;
    std::shared_ptr<Token> token = std::make_shared<Token>(1000, 1000, std::vector<gid_t>{}, 12);
    std::unique_ptr<MainStore> main;
};

}  // namespace

TEST_F(OwnerAccountsTest, TheFirstProcessOfANewUserCreatesItsDefaultRowAndTheSecondFindsIt)
{
    ASSERT_TRUE(Reg::writeValue(L"HKEY_LOCAL_MACHINE\\SOFTWARE\\Corvane\\Velmora Agent", L"ServerHost",
                                Reg::Value::string(L"https://srv.example")));
    const std::wstring domain = VL::Platform::Accounts::domainName();
    const std::wstring uuid = PM::getUser(processOf(L"S-1-22-1-1000", L"alice", domain), token);
    EXPECT_TRUE(isRandomUuid(uuid)) << toUtf8(uuid);   // no profile GUID on this system

    const auto row = rowOf(L"S-1-22-1-1000");
    ASSERT_NE(row, nullptr);
    E::SettingsEntity expected;
    // Starts from the same defaults as a new row, so the comparison below covers the whole entity
    // and not just the fields set here.
    VL::UserContextManager::UserSettingsHelper::setDefaultSettings(expected);
    // The store assigns the id, so it is taken over from the row and not predicted.
    expected.SettingsID = row->SettingsID;
    expected.UserUUID = uuid;
    expected.UserSID = L"S-1-22-1-1000";
    expected.UserName = L"alice";
    expected.UserDomain = domain;
    expected.UserDnsDomain = L"";
    expected.MachineName = domain;   // COMPUTERNAME: so the row counts as a local account
    expected.MachineUUID = MachineGuid;
    expected.LastEvent = Now;
    expected.IsDriverEnabled = false;   // only the SYSTEM row follows the driver
    expected.ServerHost = L"https://srv.example/vlserver/level-0/mime-api/";
    EXPECT_EQ(*row, expected);

    auto* context = users.getUserContext(L"S-1-22-1-1000");
    ASSERT_NE(context, nullptr);
    EXPECT_EQ(context->getToken(), token);
    EXPECT_EQ(context->lastChange(), Now);

    // The second call must find the row: same UUID, still one row. Only the context moves on, from
    // Now to Now + 10, and it is read through the pointer fetched earlier, so it has to be updated
    // in place.
    clock->advance(std::chrono::seconds(10));
    EXPECT_EQ(PM::getUser(processOf(L"S-1-22-1-1000", L"alice", domain), token), uuid);
    EXPECT_EQ(rows().size(), 1u);
    EXPECT_EQ(context->lastChange(), Now + 10);
}

TEST_F(OwnerAccountsTest, TheProfileGuidBecomesTheUserUuid)
{
    // The GUID is stored in braces under the profile key of the account's SID; the braces are
    // dropped in the UUID.
    ASSERT_TRUE(Reg::writeValue(
        L"HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\ProfileList\\S-1-22-1-1001", L"Guid",
        Reg::Value::string(L"{11111111-2222-3333-4444-555555555555}")));
    EXPECT_EQ(PM::getUser(processOf(L"S-1-22-1-1001", L"bob", L"HOST"), token), L"11111111-2222-3333-4444-555555555555");
}

TEST_F(OwnerAccountsTest, TheFirstRowTakesTheMachineGuidAndLaterRowsCopyIt)
{
    PM::getUser(processOf(L"S-1-22-1-1000", L"alice", L"HOST"), token);
    // A different id from now on. Had bob's row read the file again, its MachineUUID would consist
    // of f digits instead of matching alice's.
    std::ofstream(dir / "machine-id", std::ios::trunc) << "ffffffffffffffffffffffffffffffff\n";
    PM::getUser(processOf(L"S-1-22-1-1001", L"bob", L"HOST"), token);
    EXPECT_EQ(rowOf(L"S-1-22-1-1000")->MachineUUID, MachineGuid);
    EXPECT_EQ(rowOf(L"S-1-22-1-1001")->MachineUUID, MachineGuid);

    // The first row's value counts even when it is empty.
    {
        // The block ends the writer before getUser needs the store again for carol.
        MainStoreWriter writer(*main);
        auto first = E::makeSettingsEntityCopy(*rowOf(L"S-1-22-1-1000"));
        first->MachineUUID = L"";
        ASSERT_GT(writer.addOrUpdateEntity(first), 0);
        ASSERT_TRUE(writer.commit());
    }
    PM::getUser(processOf(L"S-1-22-1-1002", L"carol", L"HOST"), token);
    EXPECT_EQ(rowOf(L"S-1-22-1-1002")->MachineUUID, L"");
}

TEST_F(OwnerAccountsTest, WithoutRowsAndMachineGuidTheMachineUuidIsRandom)
{
    LogCapture log;
    // Overrides the fixture's machine id file for this test; with no row to copy from either, both
    // sources of the machine UUID are gone.
    ScopedEnv noId("VL_MACHINE_ID_FILE", (dir / "absent").c_str());
    PM::getUser(processOf(L"S-1-22-1-1000", L"alice", L"HOST"), token);
    const auto row = rowOf(L"S-1-22-1-1000");
    ASSERT_NE(row, nullptr);
    EXPECT_TRUE(isRandomUuid(row->MachineUUID)) << toUtf8(row->MachineUUID);
    EXPECT_TRUE(log.has(L"No MachineGUID. Generating random Machine-UUID.", L"WARN"));
}

TEST_F(OwnerAccountsTest, TheSystemRowFollowsTheDriverFlag)
{
    // The first pass creates the row with the driver active; the second finds it with the driver
    // inactive and must leave IsDriverEnabled true.
    for (bool active : {true, false}) {
        ProcessInfo info = processOf(L"S-1-5-18", L"root", L"NT AUTHORITY");
        info.pid = 0;   // the exact SID decides; the process is not opened
        driverActive = active;
        LogCapture log;
        const std::wstring uuid = PM::getUser(info, token);
        ASSERT_FALSE(uuid.empty());
        const auto row = rowOf(L"S-1-5-18");
        ASSERT_NE(row, nullptr);
        // The process reported its owner as root, but the row carries the fixed name.
        EXPECT_EQ(row->UserName, L"SYSTEM");
        EXPECT_EQ(row->UserDomain, L"NT AUTHORITY");
        EXPECT_EQ(row->IsDriverEnabled, true);   // the first creation's value stays
        EXPECT_FALSE(log.has(L"Couldn't open process"));
        ASSERT_NE(users.getUserContext(L"S-1-5-18"), nullptr);
    }
}

TEST_F(OwnerAccountsTest, ServiceAccountsAndUnreadableProcessesCountAsSystem)
{
    if (::geteuid() != 0) GTEST_SKIP() << "starting processes as other accounts needs root";
    VL::Test::ChildProcess service({"/bin/sleep", "30"}, 1, 1);                   // daemon: below UID_MIN
    VL::Test::ChildProcess person({"/bin/sleep", "30"}, 61000, 61000);            // an ordinary uid
    VL::Test::ChildProcess gone({"/bin/true"});
    // Reaped before its pid is used: an ended child that nobody has waited for keeps its entry in
    // the process table and might still be found.
    ASSERT_TRUE(gone.reap());

    struct Case {
        const char* name;
        pid_t pid;
        bool system;
        const wchar_t* warning;
    };
    // Root is uid 0, below UID_MIN like daemon, yet does not count as a service account. The last
    // warning stops before the number because that pid differs from run to run.
    const Case cases[] = {
        {"the service itself (root)", ::getpid(), false, nullptr},
        {"a service account", service.pid(), true, nullptr},
        {"an ordinary user", person.pid(), false, nullptr},
        {"pid 0", 0, true, L"Couldn't open process with pid=0. Cannot get the correct user. The path was: 'C:\\bin\\tool'."},
        {"an ended process", gone.pid(), true, L"Couldn't open process with pid="},
    };
    for (const Case& c : cases) {
        LogCapture log;
        // The SID stays the same in each case and only the pid changes, so the answer has to come
        // from the running process.
        ProcessInfo info = processOf(L"S-1-22-1-1", L"daemon", L"HOST");
        info.pid = static_cast<std::uint32_t>(c.pid);
        EXPECT_EQ(PM::treatAsSystemUser(info), c.system) << c.name;
        if (c.warning != nullptr) {
            EXPECT_TRUE(log.has(c.warning, L"WARN")) << c.name;
        }
    }

    ProcessInfo daemonProcess = processOf(L"S-1-22-1-1", L"daemon", L"HOST");
    daemonProcess.pid = static_cast<std::uint32_t>(service.pid());
    const std::wstring uuid = PM::getUser(daemonProcess, token);
    // The daemon's process is booked on the SYSTEM row, and no row appears under its own SID.
    EXPECT_EQ(uuid, rowOf(L"S-1-5-18")->UserUUID);
    EXPECT_EQ(rowOf(L"S-1-22-1-1"), nullptr);
}

TEST_F(OwnerAccountsTest, OwnersWithoutDomainOrTokenGetNoRow)
{
    // A folder in place of the session file: it exists but cannot be read as one.
    std::filesystem::create_directory(dir / "utmp-folder");
    struct Case {
        const char* name;
        std::wstring domain;
        std::shared_ptr<Token> token;
        const wchar_t* error;
        const char* utmp = nullptr;  // in place of the session source
    };
    const wchar_t* noDnsDomain =
        L"Cannot create new account. Error on getting UserDNSDomain for SID='S-1-22-1-1000', processOwner='alice', "
        L"processOwnerDomain='HOST'";
    // Kept in a variable because the case below stores only a pointer into it.
    const std::string unreadable = (dir / "utmp-folder").string();
    // A missing domain is refused by the first check, before any DNS domain is looked up. A null
    // token and an unreadable session source both fail at that lookup and so share one message.
    const Case cases[] = {
        {"no domain", L"", token,
         L"Cannot create new account, SID, User Name or User Domain Name is empty. SID='S-1-22-1-1000', "
         L"processOwner='alice', processOwnerDomain=''"},
        {"no token", L"HOST", nullptr, noDnsDomain},
        {"the session source unreadable", L"HOST", token, noDnsDomain, unreadable.c_str()},
    };
    for (const Case& c : cases) {
        // Filled for the last case alone and destroyed with the iteration, which puts the
        // environment back.
        std::optional<ScopedEnv> utmp;
        if (c.utmp) utmp.emplace("VL_UTMP_FILE", c.utmp);
        LogCapture log;
        EXPECT_EQ(PM::getUser(processOf(L"S-1-22-1-1000", L"alice", c.domain), c.token), L"") << c.name;
        EXPECT_TRUE(log.has(c.error, L"ERROR")) << c.name;
        EXPECT_TRUE(log.has(L"Couldn't add the new user 'alice' to the DB.", L"ERROR")) << c.name;
        // Both errors are logged and nothing is stored, so the next case again starts without
        // rows.
        EXPECT_TRUE(rows().empty()) << c.name;
    }
    // Incomplete process facts (no SID, pid 0) count as the SYSTEM user.
    ProcessInfo unknown;
    EXPECT_FALSE(PM::getUser(unknown, token).empty());
    EXPECT_NE(rowOf(L"S-1-5-18"), nullptr);
}

// Eight threads ask for the same unknown SID. Looking up and creating must act as one step,
// otherwise two workers could both miss the row and add one each, with different UUIDs.
TEST_F(OwnerAccountsTest, WorkersMeetingANewUserCreateOneRow)
{
    std::vector<std::wstring> results(8);
    std::vector<std::thread> workers;
    for (std::size_t i = 0; i < results.size(); ++i) {
        // i is captured by value because the loop changes it while threads run. Each thread writes
        // its own element, so results needs no lock and is read after the joins.
        workers.emplace_back([&, i] { results[i] = PM::getUser(processOf(L"S-1-22-1-1000", L"alice", L"HOST"), token); });
    }
    for (auto& t : workers) t.join();
    ASSERT_FALSE(results[0].empty());
    for (const auto& r : results) EXPECT_EQ(r, results[0]);
    EXPECT_EQ(rows().size(), 1u);
}
