#include "Keelhold/UserContextManager/UserSettingsHelper.h"

#include "Keelhold/UserContextManager/UserContextManager.h"
#include "Platform/Accounts/Accounts.h"
#include "Platform/SystemFacts/SystemFacts.h"
#include "Platform/Token/Token.h"
#include "VlAgentCommon/DBAdapter/Fixtures.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utmp.h>

#include <cstring>
#include <fstream>
#include <optional>

using namespace VL::UserContextManager;
using VL::Test::LogCapture;
using VL::Test::ScopedEnv;
using VL::Test::TempDir;
namespace E = VL::DBAdapter::Entities;
namespace En = VL::Enums;

TEST(UserSettingsHelper, DefaultsReplaceTheSettingsAndKeepIdentityAndTimes)
{
    E::SettingsEntity row = VL::Test::fullSettings();
    row.SettingsID = 42;
    // Copied before the call, so a field not reassigned below must come through setDefaultSettings
    // unchanged. A default added to the helper needs a matching line here.
    E::SettingsEntity expected = row;
    expected.ClientState = En::ClientState::NeverConnected;
    expected.IsVLEnabled = true;
    expected.ServerUUID = expected.ServerVersion = expected.PolicyUUID = expected.PolicyDescription = L"";
    expected.PolicyIsUserSpecific = -1;
    expected.RequestedLockdownMode = En::ClientLockdownMode::Undefined;
    expected.ReportLockdownAsPolicyRuleUUID = L"";
    expected.DisablePreemptiveKernelModeAccessPrevention = -1;
    expected.PrimaryServerEndpointURI = L"";
    expected.RequiresSecureConnection = -1;
    expected.ProxyAddress = expected.ProxyProtocol = expected.ProxyAuthUser = expected.ProxyAuthPassword = L"";
    expected.ProxyUseSystemSettings = -1;
    // The intervals are in seconds: 2 minutes, 15 minutes and 2 hours here, and one day for the
    // inventory scan below.
    expected.OnlineValidationIntervalSeconds = 120;
    expected.PollingIntervalSeconds = 900;
    expected.MinimumReportingIntervalSeconds = 7200;
    expected.PushNotificationListenerPortRange.clear();
    expected.SendReportsFor = En::SendReportsFor::DeniedEvents;
    expected.SelectedRulesForReporting.clear();
    expected.DoNotReportPathsStartingWith.clear();
    expected.DisplaySystemTrayMenu = 1;
    expected.DisplayNotifications = 1;
    expected.InventoryScanIntervalSeconds = 86400;
    expected.InventoryScanFirstTime = -1;
    expected.LogLevel = En::LogLevel::Undefined;
    expected.LogMaxSizeMegabytes = expected.LogMinAgeDays = -1;
    expected.PolicyTypeIfNoneMatch = En::PolicyRuleType::AllowExecution;
    expected.ReportNoneMatchAsPolicyRuleUUID = L"";
    expected.PolicyTypeIfNewContentAndOffline = En::PolicyRuleType::AllowExecution;
    expected.PolicyTypeIfAgentNoneOperational = En::PolicyRuleType::AllowExecution;
    expected.HttpLastModified = expected.HttpETag = L"";
    expected.IsLockdownEnabled = false;
    // Kept: id, identity, machine, UsePolicyForUserUUID, ServerHost, times, IsDriverEnabled.
    UserSettingsHelper::setDefaultSettings(row);
    EXPECT_EQ(row, expected);
    // Checked against literals as well, because the comparison above would also hold if the
    // fixture had left these two fields at their initial values.
    EXPECT_EQ(row.EventsAggregationStart, 108);
    EXPECT_TRUE(row.IsDriverEnabled);
}

// A narrower reset than the defaults: ServerUUID, PolicyUUID, the intervals and the HTTP
// validators are absent from the expected changes, so clearing must leave them as they were.
TEST(UserSettingsHelper, ClearingPolicySettingsEmptiesWhatTheServerSendsAgain)
{
    E::SettingsEntity row = VL::Test::fullSettings();
    E::SettingsEntity expected = row;
    expected.PolicyDescription = expected.PrimaryServerEndpointURI = L"";
    expected.ProxyAddress = expected.ProxyProtocol = expected.ProxyAuthUser = expected.ProxyAuthPassword = L"";
    expected.ProxyUseSystemSettings = -1;
    expected.PushNotificationListenerPortRange.clear();
    expected.SelectedRulesForReporting.clear();
    expected.DoNotReportPathsStartingWith.clear();
    expected.LogLevel = En::LogLevel::Undefined;
    expected.LogMaxSizeMegabytes = expected.LogMinAgeDays = -1;
    UserSettingsHelper::clearPolicySettings(row);
    EXPECT_EQ(row, expected);
}

TEST(UserSettingsHelper, EnvironmentValuesAndTheComputerName)
{
    // The two bytes c3 bc are the UTF-8 form of U+00FC, so the lookup has to decode the value
    // rather than widen it byte by byte.
    ScopedEnv set("VL_HELPER_TEST_VALUE", "value \xc3\xbc");
    ScopedEnv unset("VL_HELPER_TEST_UNSET", nullptr);
    // COMPUTERNAME is answered from the platform's domain name, so a value set in the environment
    // must not show through.
    ScopedEnv forged("COMPUTERNAME", "FORGED");
    EXPECT_EQ(UserSettingsHelper::getEnvironmentVariable(L"VL_HELPER_TEST_VALUE"), L"value \u00fc");
    EXPECT_EQ(UserSettingsHelper::getEnvironmentVariable(L"VL_HELPER_TEST_UNSET"), L"");
    const std::wstring host = VL::Platform::Accounts::domainName();
    EXPECT_FALSE(host.empty());
    EXPECT_EQ(UserSettingsHelper::getEnvironmentVariable(L"COMPUTERNAME"), host);

    // An oversized value comes back empty, not cut short. The test does not pin the exact limit,
    // only that 70000 characters exceed it.
    const std::string huge(70000, 'x');
    ScopedEnv big("VL_HELPER_TEST_BIG", huge.c_str());
    EXPECT_EQ(UserSettingsHelper::getEnvironmentVariable(L"VL_HELPER_TEST_BIG"), L"");
}

TEST(UserSettingsHelper, MachineGuidFromTheMachineIdFile)
{
    TempDir dir;
    // 32 hex digits in mixed case with a line end. The result is lower case, grouped 8-4-4-4-12,
    // and without the newline.
    std::ofstream(dir / "good") << "0123456789ABCDEF0123456789abcdef\n";
    std::ofstream(dir / "bad") << "not an id\n";
    {
        ScopedEnv file("VL_MACHINE_ID_FILE", (dir / "good").c_str());
        EXPECT_EQ(UserSettingsHelper::getMachineGuid(), L"01234567-89ab-cdef-0123-456789abcdef");
    }
    // Starts after the good file has been read, so the count of two below means one error for the
    // malformed file and one for the missing file.
    LogCapture log;
    for (const char* name : {"bad", "missing"}) {
        ScopedEnv file("VL_MACHINE_ID_FILE", (dir / name).c_str());
        EXPECT_EQ(UserSettingsHelper::getMachineGuid(), L"") << name;
    }
    EXPECT_EQ(log.find(L"Error occurs while getting machine uuid.  Errorcode = ", L"ERROR").size(), 2u);
}

TEST(UserSettingsHelper, TimeZoneBiasesFollowTheProcessZone)
{
    {
        // POSIX offsets count westward, so XST-5 lies five hours east of UTC and gives 5 * 60 =
        // +300. XDT names no offset of its own and is therefore one hour ahead, which gives the
        // 60.
        ScopedEnv zone("TZ", "XST-5XDT,M3.2.0,M11.1.0");
        EXPECT_EQ(UserSettingsHelper::getTimeZoneBias(), 300);
        EXPECT_EQ(UserSettingsHelper::getDaylightBias(), 60);
    }
    {
        // Five and a half hours east without daylight time: 5 * 60 + 30 = 330, and a daylight bias
        // of 0.
        ScopedEnv zone("TZ", "Asia/Kolkata");
        EXPECT_EQ(UserSettingsHelper::getTimeZoneBias(), 330);
        EXPECT_EQ(UserSettingsHelper::getDaylightBias(), 0);
    }
    ::tzset();
}

namespace {

// A lastlog file with a record for root and a utmp file with one session, both private.
class LogonFiles {
public:
    LogonFiles(std::int32_t rootLastlog, pid_t session, std::int64_t sessionTime)
        : _lastlogEnv("VL_LASTLOG_FILE", (_dir / "lastlog").c_str()), _utmpEnv("VL_UTMP_FILE", (_dir / "utmp").c_str())
    {
        lastlog record{};
        // lastlog is indexed by user id, so a single record at offset 0 belongs to root (uid 0).
        record.ll_time = rootLastlog;
        // The temporary stream closes at the end of the statement, so the record is on disk before
        // a lookup can open the file.
        std::ofstream(_dir / "lastlog", std::ios::binary).write(reinterpret_cast<const char*>(&record), sizeof record);
        utmp entry{};
        entry.ut_type = USER_PROCESS;
        entry.ut_pid = session;
        // The tests match tokens to this entry by session number: a token with session 77 finds it
        // when 77 is passed, one with 78 does not.
        entry.ut_session = session;
        std::strncpy(entry.ut_user, "root", sizeof entry.ut_user);
        entry.ut_tv.tv_sec = static_cast<std::int32_t>(sessionTime);
        std::ofstream(_dir / "utmp", std::ios::binary).write(reinterpret_cast<const char*>(&entry), sizeof entry);
    }

private:
    // Must stay the first member: both variables are initialised from paths inside it. Destruction
    // runs the other way, so the variables go before the directory they point into.
    TempDir _dir;
    ScopedEnv _lastlogEnv;
    ScopedEnv _utmpEnv;
};

// Sets just the four fields the logon lookup is tested on. In the cases below, equal machine and
// domain names mean a local account (HOST, HOST) and different ones a domain account (HOST, CORP).
E::SettingsEntity rowFor(const std::wstring& sid, const std::wstring& name, const std::wstring& machine,
                         const std::wstring& domain)
{
    E::SettingsEntity row;
    row.UserSID = sid;
    row.UserName = name;
    row.MachineName = machine;
    row.UserDomain = domain;
    return row;
}

}  // namespace

TEST(UserSettingsHelper, LastLogonOfLocalDomainAndSystemAccounts)
{
    UserContextManager users;
    // Three kinds of context: session 77 has a utmp entry, session 78 has none, and the third user
    // has no token at all.
    users.updateUserToken(L"S-1-22-1-0", 1, std::make_shared<VL::Platform::Token>(0, 0, std::vector<gid_t>{}, 77));
    users.updateUserToken(L"S-1-22-1-9", 1, std::make_shared<VL::Platform::Token>(9, 9, std::vector<gid_t>{}, 78));
    users.addUser(L"S-1-22-1-8");
    const UserContext* withSession = users.getUserContext(L"S-1-22-1-0");
    const UserContext* noEntry = users.getUserContext(L"S-1-22-1-9");
    const UserContext* noToken = users.getUserContext(L"S-1-22-1-8");

    struct Case {
        const char* name;
        std::int32_t lastlogTime;
        E::SettingsEntity row;
        const UserContext* context;
        std::int64_t expected;
        // Marks the accounts for which lastlog is consulted, so that its raw answer can be checked
        // separately.
        bool asksLastlog;
    };
    // In these cases 5000 can only come from lastlog and 7000 only from the utmp entry of session
    // 77, so the expected number shows which source won. A lastlog time of 0 counts as no logon
    // and yields 7000; with neither source the answer is -1.
    const Case cases[] = {
        {"local account with a lastlog record", 5000, rowFor(L"S-1-22-1-0", L"root", L"HOST", L"HOST"), withSession, 5000, true},
        {"local account that never logged on falls back to the token", 0, rowFor(L"S-1-22-1-0", L"root", L"HOST", L"HOST"), withSession, 7000, true},
        {"domain account: the token only", 5000, rowFor(L"S-1-22-1-0", L"root", L"HOST", L"CORP"), withSession, 7000, false},
        {"SYSTEM never asks lastlog", 5000, rowFor(L"S-1-5-18", L"SYSTEM", L"HOST", L"HOST"), withSession, 7000, false},
        {"unknown account: the token", 5000, rowFor(L"S-1-22-1-0", L"no-such-user-x", L"HOST", L"HOST"), withSession, 7000, true},
        {"no utmp entry for the session", 0, rowFor(L"S-1-22-1-9", L"root", L"HOST", L"CORP"), noEntry, -1, false},
        {"context without a token", 0, rowFor(L"S-1-22-1-8", L"root", L"HOST", L"CORP"), noToken, -1, false},
        {"no context", 0, rowFor(L"S-1-22-1-8", L"root", L"HOST", L"CORP"), nullptr, -1, false},
    };
    for (const Case& c : cases) {
        LogonFiles files(c.lastlogTime, 77, 7000);
        LogCapture log;
        EXPECT_EQ(UserSettingsHelper::getLastLogonTime(c.row, c.context), c.expected) << c.name;
        const bool unknownUser = c.row.UserName == L"no-such-user-x";
        // Holds in both directions: the unknown name must log the failed lookup, and the remaining
        // cases must not.
        EXPECT_EQ(log.has(L"NetUserGetInfo failed with ntstatus="), unknownUser) << c.name;
        // For the record with time 0 the direct call returns 0, so the fallback to the token
        // belongs to getLastLogonTime, not to this function.
        if (c.asksLastlog && !unknownUser) {
            EXPECT_EQ(UserSettingsHelper::getLastLogonTimeNetUser(c.row), c.lastlogTime) << c.name;
        }
    }
    {
        LogonFiles files(0, 77, 7000);
        LogCapture log;
        EXPECT_EQ(UserSettingsHelper::getLastLogonTimeFromToken(noEntry), -1);
        EXPECT_TRUE(log.has(L"No LoginTime", L"WARN"));
    }
}

// The DNS domain of a session: local accounts have none. Only a session source that cannot be
// read fails; a process without a session (a daemon's, root's) still gets its answer.
TEST(UserSettingsHelper, DnsDomainsOfSessionsAndOfProcessesWithoutOne)
{
    TempDir dir;
    LogonFiles files(0, 77, 7000);  // utmp: session 77
    // Neither a folder nor a FIFO can serve as a utmp file. Opening a FIFO for reading normally
    // blocks until a writer comes, so that case also shows that the lookup does not hang.
    std::filesystem::create_directory(dir / "folder");
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    const std::wstring host = VL::Platform::Accounts::domainName();
    auto tokenOf = [](pid_t session) { return std::make_shared<VL::Platform::Token>(1000, 1000, std::vector<gid_t>{}, session); };
    struct Case {
        const char* name;
        std::shared_ptr<VL::Platform::Token> token;
        std::wstring domain;
        std::optional<std::filesystem::path> utmp;  // none: the fixture with session 77
        bool result;
        bool warns;
    };
    // A missing utmp file means no sessions and still succeeds, while an unreadable one fails with
    // a warning. With session -1 even the folder does no harm, as there is no session to look up.
    // A null token fails without a warning.
    const Case cases[] = {
        {"no token", nullptr, host, std::nullopt, false, false},
        {"a session of the utmp file", tokenOf(77), host, std::nullopt, true, false},
        {"a session of another domain", tokenOf(77), L"OTHER", std::nullopt, true, false},
        {"a session without an entry (a daemon's)", tokenOf(78), host, std::nullopt, true, false},
        {"a machine that keeps no utmp", tokenOf(77), host, dir / "missing", true, false},
        {"no session at all, the source unreadable", tokenOf(-1), host, dir / "folder", true, false},
        {"the source a folder", tokenOf(77), host, dir / "folder", false, true},
        {"the source a FIFO", tokenOf(77), host, dir / "fifo", false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Overrides the fixture's variable for this case only; it ends with the iteration, so the
        // next case sees the file with session 77 again.
        std::optional<ScopedEnv> utmp;
        if (c.utmp) utmp.emplace("VL_UTMP_FILE", c.utmp->c_str());
        LogCapture log;
        // A leftover value shows that the output is cleared on the failing paths too.
        std::wstring dns = L"stale";
        EXPECT_EQ(UserSettingsHelper::getUserDnsDomain(c.token, c.domain, dns), c.result);
        EXPECT_EQ(dns, L"");
        EXPECT_EQ(log.has(L"LsaGetLogonSessionData failed with error=30.", L"WARN"), c.warns);
    }
}
