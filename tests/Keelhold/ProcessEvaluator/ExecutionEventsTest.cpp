/*
 * Drives the logging of process decisions against real stores and checks what comes out: log
 * lines, a queued event, a database row and a question to the UI handler. The fixture writes one
 * SYSTEM and one user settings row, registers the sinks and fixes the clock; these last two are
 * process-wide and are reset after a test. record() logs one decision, and storedEvents() moves
 * the queue into the monitor store and reads the rows back. The helpers open a new reader per
 * call, so a changed setting counts once it is committed.
 */
#include "Keelhold/ProcessEvaluator/ExecutionEvents.h"

#include "Keelhold/PolicyEvaluator/UserEnvironment.h"
#include "Keelhold/Reporter/EventsHandler.h"
#include "Keelhold/UIHandler/UIHandler.h"
#include "Platform/Clock/Clock.h"
#include "Platform/Token/Token.h"
#include "VlAgentCommon/Store/StoreFixture.h"
#include "VlAgentCommon/SystemInformation/SystemInformation.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>

namespace PM = VL::ProcessEvaluator::ProcessManager;
using VL::Platform::Clock;
using VL::Platform::FixedClock;
using VL::Store::MainStore;
using VL::Store::MainStoreReader;
using VL::Store::MainStoreWriter;
using VL::Store::MonitorStore;
using VL::Store::MonitorStoreReader;
using VL::Test::LogCapture;
using VL::Test::ScopedEnv;
namespace E = VL::DBAdapter::Entities;
namespace En = VL::Enums;

namespace {

constexpr std::int64_t Now = 1800000000;   // 2027-01-15 08:00:00 UTC
// Forty hex digits, the length of a SHA-1 written as text. A text of another form would be stored
// as zeros, as the test for missing facts shows with "XYZ".
const std::wstring Hash = L"0123456789ABCDEF0123456789ABCDEF01234567";

// A denial that goes to the tray program reaches the UI handler's question whether the user has
// one; without a started tray program the answer is no and the line below is written. (Sends to
// a running tray program are covered with a real one in the UI handler's tests.)
const std::wstring NoTray = L"Trayden is not existing for user \"alice\". Cannot send log to UI.";

class ExecutionEventsTest : public VL::Test::StoreFixture {
protected:
    void SetUp() override
    {
        // The reportability test relies on this value: an entry %windir% has to come out as
        // C:\Windows for c:\windows\notepad.exe to be hidden.
        std::filesystem::create_directories(root.path() / "etc/vlagent");
        std::ofstream(root.path() / "etc/vlagent/environment") << "windir=C:\\Windows\n";
        main = makeStore<MainStore>("main.db");
        monitor = makeStore<MonitorStore>("monitor.db");
        events = std::make_unique<VL::Reporter::EventsHandler>(monitor.get());
        system.ipAddresses = {L"10.1.2.3", L"fe80::1"};
        // Logging reaches its queue, UI handler and machine data through these raw pointers, which
        // stay owned by the fixture. Tests that need a sink to be absent call this again with
        // nullptr in its place.
        VL::ProcessEvaluator::setExecutionEventSinks({events.get(), &ui, &system});
        Clock::setCurrent(clock);

        E::SettingsEntity systemRow;
        systemRow.UserUUID = L"system-uuid";
        systemRow.UserSID = L"S-1-5-18";
        systemRow.UserName = L"SYSTEM";
        systemRow.UserDomain = L"NT AUTHORITY";
        systemRow.IsLockdownEnabled = true;
        // The first test expects this mode in the stored event of alice. SetUp assigns it on the
        // SYSTEM row and not on hers, so it has to be taken from here.
        systemRow.RequestedLockdownMode = En::ClientLockdownMode::ReportedAsEnabled;
        systemRow.IsDriverEnabled = true;
        systemRow.SendReportsFor = En::SendReportsFor::AllEvents;
        systemRow.MinimumReportingIntervalSeconds = 600;
        systemRow.EventsAggregationStart = Now - 100;
        put(systemRow);

        E::SettingsEntity user;
        user.UserUUID = L"user-uuid";
        user.UserSID = L"S-1-22-1-1000";
        user.UserName = L"alice";
        user.UserDomain = L"HOST";
        user.ClientState = En::ClientState::Connected;
        user.PolicyUUID = L"policy-a";
        user.PolicyDescription = L"Policy A";
        user.SendReportsFor = En::SendReportsFor::AllEvents;
        user.MinimumReportingIntervalSeconds = 600;
        // Puts Now 100 seconds into a window of 600 seconds, so that an event a few seconds later
        // still falls into the same window and can be added to the same row.
        user.EventsAggregationStart = Now - 100;
        put(user);
    }
    void TearDown() override
    {
        // The registered pointers lead to members that are destroyed after this call, so they have
        // to be dropped here. A clock left in place would stay fixed for later tests in the same
        // process.
        VL::ProcessEvaluator::setExecutionEventSinks({});
        Clock::setCurrent(nullptr);
    }

    // Writes the row in a transaction of its own, so readers opened afterwards find it. The ASSERT
    // macros leave just this helper when they fail: the test is marked as failed, but the caller
    // runs on.
    void put(const E::SettingsEntity& row)
    {
        MainStoreWriter writer(*main);
        auto existing = writer.committedReader().selectSettingsEntityByUUIDOrSID(row.UserSID);
        auto entity = std::make_unique<E::SettingsEntity>(row);
        // Taking over the id turns the write into an update of the row with the same SID. Without
        // it the write would not address the existing row.
        if (existing) entity->SettingsID = existing->SettingsID;
        ASSERT_GT(writer.addOrUpdateEntity(entity), 0);
        ASSERT_TRUE(writer.commit());
    }

    // Denials that went to the tray program while `log` captured.
    static std::size_t notified(const LogCapture& log) { return log.find(NoTray, L"WARN").size(); }

    // Needs the row that SetUp stored, because the result of the lookup is dereferenced directly.
    E::SettingsEntity userRow()
    {
        MainStoreReader reader(*main, false);
        return *reader.selectSettingsEntityByUUIDOrSID(L"user-uuid");
    }

    // Reads the row, lets the callback alter it and writes it back whole, so fields the callback
    // leaves alone keep their values. The callback must not change UserSID: put() finds the row to
    // update by it and would otherwise treat the result as a new row.
    void changeUser(const std::function<void(E::SettingsEntity&)>& change)
    {
        MainStoreReader reader(*main, false);
        E::SettingsEntity row = *reader.selectSettingsEntityByUUIDOrSID(L"user-uuid");
        change(row);
        put(row);
    }

    static ProcessInfo process(const std::wstring& path = L"C:\\apps\\tool.exe", const std::wstring& hash = Hash)
    {
        ProcessInfo info;
        info.pid = 4242;
        // Three seconds before the fixed time. StartTime=1799999997 and EvaluationSeconds=3 in the
        // first test come from this.
        info.startTime = Now - 3;
        info.hash = hash;
        info.path = path;
        info.fileCreated = 1000;
        info.fileLastModified = 2000;
        info.fileOwner = L"HOST\\alice";
        info.commandLine = L"tool --run";
        info.ownerName = L"alice";
        info.ownerDomain = L"HOST";
        info.ownerSid = L"S-1-22-1-1000";
        info.signer.description = L"not signed";
        return info;
    }

    // Logs one decision with fixed rule and policy texts. By default there is no trust tag (-1)
    // and the decision is the one written as "rule-action" (0). The reader is opened here and not
    // kept in the fixture, so that it sees settings a test has changed just before.
    void record(const ProcessInfo& info, std::int32_t ruleType, bool fromDriver, const std::wstring& userUuid = L"user-uuid",
                std::int32_t trust = -1, std::int32_t decision = 0)
    {
        MainStoreReader reader(*main, false);
        PM::logExecutionStatus(environment, reader, info, userUuid, ruleType, L"rule-uuid", L"rule message",
                               L"policy-uuid", L"policy description", fromDriver, trust, decision);
    }

    // Empties the queue into the monitor store first and then reads the whole table. Rows from
    // earlier calls in the same test are therefore returned again unless the test deletes them.
    std::vector<std::shared_ptr<E::EventsEntity>> storedEvents()
    {
        EXPECT_TRUE(events->moveToDB(0));
        MonitorStoreReader reader(*monitor, false);
        return reader.select<E::EventsEntity>();
    }

    // POSIX counts offsets westward, so XST-5 lies five hours ahead of UTC and has no daylight
    // saving time. This gives the 300 and 0 minutes in the stored row and the +0500 in the tray
    // timestamp.
    ScopedEnv zone{"TZ", "XST-5"};
    std::shared_ptr<FixedClock> clock = FixedClock::atSeconds(Now);
    std::unique_ptr<MainStore> main;
    std::unique_ptr<MonitorStore> monitor;
    // Declared after the store whose raw pointer it is built with, so it is destroyed first and
    // does not outlive that store.
    std::unique_ptr<VL::Reporter::EventsHandler> events;
    VL::SystemInformation system;
    VL::UIHandler::UIHandler ui;
    VL::PolicyEvaluator::UserEnvironment environment{std::make_shared<VL::Platform::Token>(0, 0, std::vector<gid_t>{}, 1)};
};

}  // namespace

// Compares the whole entity, so a column that is left out or filled from the wrong source fails
// here. The values come from the process, the arguments of record(), the two settings rows, the
// clock and the system information.
TEST_F(ExecutionEventsTest, ADeniedDriverRequestIsStoredWithEveryColumnAndNotified)
{
    LogCapture log;
    record(process(), 0, true, L"user-uuid", 2, 0);
    const auto stored = storedEvents();
    ASSERT_EQ(stored.size(), 1u);
    E::EventsEntity expected;
    // The id is not known beforehand, so it is copied to keep it out of the comparison.
    expected.EventID = stored[0]->EventID;
    expected.UserUUID = L"user-uuid";
    expected.PolicyUUID = L"policy-uuid";
    expected.PolicyDescription = L"policy description";
    expected.ClientState = En::ClientState::Connected;
    expected.AppliedLockdownMode = En::ClientLockdownMode::ReportedAsEnabled;
    expected.UsingPreemptiveKernelModeAccessPrevention = true;
    expected.TimeZoneOffsetMinutes = 300;
    expected.TimeZoneDSTOffsetMinutes = 0;
    expected.IPAddressList = {L"10.1.2.3", L"fe80::1"};
    expected.TimeOfFirstEvent = expected.TimeOfLastEvent = Now;
    expected.NumberOfEvents = 1;
    expected.FileHash = Hash;
    expected.ProcessOwner = L"alice";
    expected.ProcessCommandline = L"tool --run";
    expected.AppliedRule = L"rule-uuid";
    expected.AppliedRuleDescription = L"rule message";
    expected.AppliedAction = En::ClientEventAction::DeniedAccess;
    expected.FileLocation = L"C:\\apps\\tool.exe";
    expected.FileCreated = 1000;
    expected.FileLastModified = 2000;
    expected.FileOwner = L"HOST\\alice";
    // Decision 0 gives the first tag and trust 2 the second. Comparing vectors fixes their order
    // as well.
    expected.Tags = {L"rule-action", L"trust-level-high"};
    expected.ReportWindowStart = Now - 100;
    // Now - 100 + 600 - 1: the end is the last second inside the window, not the first one after
    // it.
    expected.ReportWindowEnd = Now + 499;
    EXPECT_EQ(*stored[0], expected);

    // The same start again, a few seconds later in the same window, adds to the stored row.
    clock->advance(std::chrono::seconds(5));
    record(process(), 0, true, L"user-uuid", 2, 0);
    // The first event is already in the database at this point, so the move has to merge with
    // stored rows and not just with events still in the queue.
    const auto again = storedEvents();
    ASSERT_EQ(again.size(), 1u);
    EXPECT_EQ(again[0]->NumberOfEvents, 2);
    EXPECT_EQ(again[0]->TimeOfFirstEvent, Now);
    EXPECT_EQ(again[0]->TimeOfLastEvent, Now + 5);

    // Storing merges the two events, notifying does not: two calls ask for the tray program twice.
    EXPECT_EQ(notified(log), 2u);
    // The tray shows local time with its offset.
    const PM::TrayNotification n = PM::trayNotification(process(), userRow(), L"rule-uuid", L"rule message");
    // Policy name and id come from the user row (policy-a) and not from the policy passed to
    // record(). The time is the clock's current one, after the advance: 08:00:05 UTC is 13:00:05
    // at +0500. The folder keeps its trailing backslash.
    EXPECT_EQ((std::vector<std::wstring>{n.userUuid, n.action, n.timestamp, n.appName, n.appFolder, n.hash, n.policyName,
                                         n.policyId, n.ruleName, n.ruleId}),
              (std::vector<std::wstring>{L"user-uuid", L"blocked", L"2027-01-15T13:00:05+0500", L"tool.exe",
                                         L"C:\\apps\\", Hash, L"Policy A", L"policy-a", L"rule message",
                                         L"rule-uuid"}));
    // An image path without a folder is all name.
    const PM::TrayNotification bare = PM::trayNotification(process(L"tool.exe"), userRow(), L"r", L"m");
    EXPECT_EQ(bare.appName, L"tool.exe");
    EXPECT_EQ(bare.appFolder, L"");
    EXPECT_TRUE(log.has(L"Action=\"Denied-Access\"; PID=4242; Name=\"C:\\apps\\tool.exe\"; Reason=\"rule-action\".", L"INFO"));
    EXPECT_TRUE(log.has(L"ProcessInfo: PID=4242; Path=\"C:\\apps\\tool.exe\"; Hash=\"" + Hash + L"\"; Signature=\"not signed\".", L"DEBUG"));
    // Both starts were captured in this log. The three seconds belong to the first one, which was
    // logged at Now, before the clock moved.
    EXPECT_TRUE(log.has(L"UserUUID=\"user-uuid\"; RuleUUID=\"rule-uuid\"; RuleDescription=\"rule message\"; StartTime=1799999997; EvaluationSeconds=3.", L"DEBUG"));
}

TEST_F(ExecutionEventsTest, TheActionFollowsTheRuleTypeAndTheSource)
{
    struct Case {
        std::int32_t ruleType;
        bool fromDriver;
        En::ClientEventAction action;
        bool notified;
    };
    // Rule types 0 and 2 count as denials and ask for the tray, also when the denial is merely
    // reported; 1 and 3 do not. The source switches between the Execution and the Access variant
    // of the action.
    const Case cases[] = {
        {0, false, En::ClientEventAction::DeniedExecution, true},
        {0, true, En::ClientEventAction::DeniedAccess, true},
        {1, false, En::ClientEventAction::AllowedExecution, false},
        {1, true, En::ClientEventAction::AllowedAccess, false},
        {2, false, En::ClientEventAction::ReportedAsDeniedExecution, true},
        {2, true, En::ClientEventAction::ReportedAsDeniedAccess, true},
        {3, false, En::ClientEventAction::ReportedAsAllowedExecution, false},
        {3, true, En::ClientEventAction::ReportedAsAllowedAccess, false},
    };
    std::map<std::wstring, En::ClientEventAction> expected;
    for (const Case& c : cases) {
        std::wstring hash = Hash;
        // Gives each case a valid hash of its own, by which its row is recognised later: rule type
        // 2 from the driver yields "21" followed by the other 38 digits. With a shared hash the
        // map would keep a single expectation.
        hash.replace(0, 2, std::to_wstring(c.ruleType) + (c.fromDriver ? L"1" : L"0"));
        LogCapture log;
        record(process(L"C:\\apps\\tool.exe", hash), c.ruleType, c.fromDriver);
        expected[hash] = c.action;
        EXPECT_EQ(notified(log), c.notified ? 1u : 0u) << c.ruleType << c.fromDriver;
    }
    const auto stored = storedEvents();
    // Comes before the loop because expected[...] inserts a default action for a hash it does not
    // know.
    ASSERT_EQ(stored.size(), expected.size());
    for (const auto& e : stored) EXPECT_EQ(e->AppliedAction, expected[e->FileHash]) << toUtf8(e->FileHash);
}

TEST_F(ExecutionEventsTest, AnUnknownRuleTypeOnlyWarns)
{
    LogCapture log;
    // Type 5 lies outside the types 0 to 3 that have an action. Neither the summary, the details,
    // an event nor a notification may follow, so the warning is the one trace that is expected.
    record(process(), 5, true);
    EXPECT_TRUE(log.has(L"The monitor tried to log invalid action type (PolicyRuleType=5)! Continue without logging.", L"WARN"));
    EXPECT_FALSE(log.has(L"Action=\""));
    EXPECT_FALSE(log.has(L"UserUUID=\""));
    EXPECT_EQ(events->size(), 0u);
    EXPECT_EQ(notified(log), 0u);
}

TEST_F(ExecutionEventsTest, MissingFactsAreReplacedAndTagsFollowDecisionAndTrust)
{
    struct Case {
        const char* name;
        std::wstring hash;
        std::wstring path;
        std::int64_t created;
        std::int32_t trust;
        std::int32_t decision;
        std::wstring storedHash;
        std::wstring storedPath;
        std::vector<std::wstring> tags;
        std::vector<std::wstring> warnings;
    };
    const std::wstring zeros(40, L'0');
    // Decisions 1 and 6 add a tag, while -1, 3 and 99 add none. Trust 0 is medium and 3 very high;
    // -1 adds no tag. An empty path is stored as a single blank, and a hash that is missing or
    // malformed as forty zeros. The expected warnings are parts of a line, which is why some of
    // them stop in the middle.
    const Case cases[] = {
        {"no hash", L"", L"C:\\a.exe", 5, -1, -1, zeros, L"C:\\a.exe", {},
         {L"For file \"C:\\a.exe\"; pid=4242, we do not have hash for reporting. Will use zeros."}},
        {"a hash that is no SHA-1", L"XYZ", L"C:\\b.exe", 5, -1, 6, zeros, L"C:\\b.exe", {L"fallback-action"},
         {L"we do not have hash for reporting. Will use zeros."}},
        {"no path", Hash, L"", 5, 3, 3, Hash, L" ", {L"trust-level-very-high"},
         {L"For hash \"" + Hash.substr(0, 10)}},
        {"no creation time", Hash, L"C:\\c.exe", -1, 0, 1, Hash, L"C:\\c.exe", {L"lockdown-action", L"trust-level-medium"},
         {L"For file \"C:\\c.exe\"; pid=4242, we do not have FileCreated for reporting. Will use 0."}},
        {"a decision without a text", Hash, L"C:\\d.exe", 5, -1, 99, Hash, L"C:\\d.exe", {}, {}},
    };
    for (const Case& c : cases) {
        LogCapture log;
        ProcessInfo info = process(c.path, c.hash);
        info.fileCreated = c.created;
        record(info, 0, true, L"user-uuid", c.trust, c.decision);
        const auto stored = storedEvents();
        ASSERT_EQ(stored.size(), 1u) << c.name;
        EXPECT_EQ(stored[0]->FileHash, c.storedHash) << c.name;
        EXPECT_EQ(stored[0]->FileLocation, c.storedPath) << c.name;
        // A negative creation time stands for an unknown one and is stored as 0.
        EXPECT_EQ(stored[0]->FileCreated, c.created < 0 ? 0 : c.created) << c.name;
        EXPECT_EQ(stored[0]->Tags, c.tags) << c.name;
        for (const std::wstring& w : c.warnings) EXPECT_TRUE(log.has(w, L"WARN")) << c.name;
        // A decision without a text adds no tag, but the summary still has a Reason field, which
        // then holds a placeholder.
        if (c.decision == 99) {
            EXPECT_TRUE(log.has(L"Reason=\"<NULL>\".", L"INFO")) << c.name;
        }
        // Start each case from an empty table.
        VL::Store::MonitorStoreWriter writer(*monitor);
        // Rows left over from this case would break the check for exactly one stored row in the
        // next.
        writer.deleteAll<E::EventsEntity>();
        ASSERT_TRUE(writer.commit());
    }
    // The tray gets no text that is not a hash.
    EXPECT_EQ(PM::trayNotification(process(L"C:\\b.exe", L"XYZ"), userRow(), L"r", L"m").hash, L"");
    // Missing and malformed hashes are both passed to the tray as empty text, whereas the stored
    // event gets zeros for them.
    EXPECT_EQ(PM::trayNotification(process(L"C:\\b.exe", L""), userRow(), L"r", L"m").hash, L"");
}

TEST_F(ExecutionEventsTest, WhoIsNotifiedOfADenial)
{
    // "asksTray": the denial goes to the user's tray program; with no tray program started (or
    // no UI handler registered yet) that ends in the WARN line.
    struct Case {
        const char* name;
        std::wstring userUuid;
        std::wstring path;
        bool uiRegistered;
        bool asksTray;
    };
    const Case cases[] = {
        {"a user", L"user-uuid", L"C:\\x.exe", true, true},
        {"no UI handler yet", L"user-uuid", L"C:\\x.exe", false, true},
        {"the SYSTEM user", L"system-uuid", L"C:\\x.exe", true, false},
        {"an empty user takes SYSTEM", L"", L"C:\\x.exe", true, false},
        {"the notification program itself", L"user-uuid", L"C:\\ui\\Chimebox.exe", true, false},
    };
    for (const Case& c : cases) {
        LogCapture log;
        // Registered anew per case because one of them takes the UI handler away. The queue stays
        // registered, so the event of that case is stored like the others.
        VL::ProcessEvaluator::setExecutionEventSinks({events.get(), c.uiRegistered ? &ui : nullptr, &system});
        record(process(c.path), 0, true, c.userUuid);
        EXPECT_EQ(notified(log), c.asksTray ? 1u : 0u) << c.name;
    }
    std::map<std::wstring, int> perUser;
    // Sums NumberOfEvents instead of counting rows, because starts of the same file in the same
    // window can share a row. The SYSTEM case and the empty user make 2, the other three cases
    // make 3, whether or not they asked for the tray.
    for (const auto& e : storedEvents()) perUser[e->UserUUID] += e->NumberOfEvents;
    // The empty user is logged with the SYSTEM settings.
    EXPECT_EQ(perUser, (std::map<std::wstring, int>{{L"system-uuid", 2}, {L"user-uuid", 3}}));
}

TEST_F(ExecutionEventsTest, MissingRowsOrQueueSkipTheEventButNotTheSummary)
{
    {
        // The two blocks keep separate log captures, so a line written in one half cannot satisfy
        // a check in the other.
        LogCapture log;
        // No settings row has this UUID. Event and notification both depend on the row and are
        // left out, while the INFO summary still appears.
        record(process(), 0, true, L"nobody-uuid");
        EXPECT_EQ(events->size(), 0u);
        EXPECT_EQ(notified(log), 0u);
        EXPECT_TRUE(log.has(L"Action=\"Denied-Access\"", L"INFO"));
    }
    {
        LogCapture log;
        VL::ProcessEvaluator::setExecutionEventSinks({nullptr, &ui, &system});
        record(process(), 0, true);
        EXPECT_TRUE(log.has(L"No event queue: the event for file \"C:\\apps\\tool.exe\" is dropped.", L"WARN"));
        EXPECT_EQ(notified(log), 1u);   // the notification does not depend on the queue
    }
}

TEST_F(ExecutionEventsTest, AnAllowedRequestOfADeniedEventsUserLeavesOnlyADebugLine)
{
    changeUser([](E::SettingsEntity& row) { row.SendReportsFor = En::SendReportsFor::DeniedEvents; });
    LogCapture log;
    // Rule type 1 is an allow, which is not reported for a user set to DeniedEvents. The summary
    // keeps its text but moves from INFO down to DEBUG, so both levels are checked.
    record(process(), 1, true);
    EXPECT_EQ(events->size(), 0u);
    EXPECT_EQ(notified(log), 0u);
    EXPECT_TRUE(log.has(L"Action=\"Allowed-Access\"; PID=4242;", L"DEBUG"));
    EXPECT_FALSE(log.has(L"Action=\"Allowed-Access\"; PID=4242;", L"INFO"));
}

TEST_F(ExecutionEventsTest, TheUsersReportingSettingsChooseTheEvents)
{
    struct Case {
        const char* name;
        En::SendReportsFor reportsFor;
        std::int32_t interval;
        std::vector<std::wstring> selectedRules;
        std::vector<std::wstring> hiddenPrefixes;
        std::wstring action;
        std::wstring path;
        bool reportable;
    };
    using R = En::SendReportsFor;
    const std::wstring denied = L"Denied-Access";
    const std::wstring allowed = L"Allowed-Execution";
    // Under DeniedEvents a Reported-As-Denied action counts as a denial. Rule ids are compared
    // with case, so RULE-UUID does not select rule-uuid. A path entry that is just one known
    // variable is expanded: %windir% hides c:\windows\notepad.exe. %WINDIR%\System32 stays literal
    // and hides a path that begins with this very text, in upper or lower case. An empty entry is
    // passed over, although it is formally a prefix of any path.
    const Case cases[] = {
        {"all events", R::AllEvents, 600, {}, {}, allowed, L"C:\\x.exe", true},
        {"no events", R::NoEvents, 600, {}, {}, denied, L"C:\\x.exe", false},
        {"undefined", R::Undefined, 600, {}, {}, denied, L"C:\\x.exe", false},
        {"denied events: a denial", R::DeniedEvents, 600, {}, {}, L"Reported-As-Denied-Execution", L"C:\\x.exe", true},
        {"denied events: an allow", R::DeniedEvents, 600, {}, {}, L"Reported-As-Allowed-Access", L"C:\\x.exe", false},
        {"selected rules: listed", R::EventsOfSelectedRules, 600, {L"other", L"rule-uuid"}, {}, allowed, L"C:\\x.exe", true},
        {"selected rules: not listed", R::EventsOfSelectedRules, 600, {L"RULE-UUID"}, {}, allowed, L"C:\\x.exe", false},
        {"an interval of 0 stores nothing", R::AllEvents, 0, {}, {}, denied, L"C:\\x.exe", false},
        {"a variable prefix", R::AllEvents, 600, {}, {L"%windir%"}, denied, L"c:\\windows\\notepad.exe", false},
        {"a variable prefix elsewhere", R::AllEvents, 600, {}, {L"%WINDIR%"}, denied, L"C:\\apps\\x.exe", true},
        {"a literal entry that only starts with a variable", R::AllEvents, 600, {}, {L"%WINDIR%\\System32"}, denied,
         L"C:\\Windows\\System32\\x.exe", true},
        {"the same literal text", R::AllEvents, 600, {}, {L"%WINDIR%\\System32"}, denied, L"%windir%\\system32\\x.exe", false},
        {"an unknown variable stays text", R::AllEvents, 600, {}, {L"%NOPE%"}, denied, L"%NOPE%\\x.exe", false},
        {"an empty entry hides nothing", R::AllEvents, 600, {}, {L""}, denied, L"C:\\x.exe", true},
        {"plain prefixes ignore case", R::AllEvents, 600, {}, {L"D:\\Temp", L"c:\\TOOLS\\"}, denied, L"C:\\tools\\x.exe", false},
    };
    for (const Case& c : cases) {
        // Sets the four fields that the table varies on each pass, so nothing carries over from
        // the case before.
        changeUser([&](E::SettingsEntity& row) {
            row.SendReportsFor = c.reportsFor;
            row.MinimumReportingIntervalSeconds = c.interval;
            row.SelectedRulesForReporting = c.selectedRules;
            row.DoNotReportPathsStartingWith = c.hiddenPrefixes;
        });
        // Opened after changeUser() has committed, so that it reads the settings of this case.
        MainStoreReader reader(*main, false);
        EXPECT_EQ(PM::isEventReportable(environment, reader, L"user-uuid", c.action, L"rule-uuid", c.path), c.reportable)
            << c.name;
    }
    MainStoreReader reader(*main, false);
    // A user without a settings row gets no event, even for a denial.
    EXPECT_FALSE(PM::isEventReportable(environment, reader, L"nobody", denied, L"rule-uuid", L"C:\\x.exe"));
}

TEST_F(ExecutionEventsTest, AHiddenPathIsStillNotified)
{
    changeUser([](E::SettingsEntity& row) { row.DoNotReportPathsStartingWith = {L"%WINDIR%"}; });
    LogCapture log;
    // A hidden prefix keeps the event out of the queue, but the denial still asks for the user's
    // tray program, because the two are decided separately.
    record(process(L"C:\\Windows\\evil.exe"), 0, true);
    EXPECT_EQ(events->size(), 0u);
    EXPECT_EQ(notified(log), 1u);
}

TEST_F(ExecutionEventsTest, ReportWindowsHoldTheEventTime)
{
    struct Case {
        std::int64_t start;
        std::int64_t interval;
        std::int64_t time;
        std::int64_t windowStart;
        std::int64_t windowEnd;
    };
    // Windows follow each other from the start in both directions, and the division rounds down.
    // For 1000/600/2500, 1500 / 600 gives 2 and the window 1000 + 2 * 600 = 2200 to 2799. For
    // 1000/600/700, -300 / 600 gives -1 and thus 400 to 999. A negative start or an interval of 0
    // has no window and gives -1 for both ends. A real window may also end at -1, as -500 to -1
    // does, so the end alone does not tell the two apart.
    const Case cases[] = {
        {1000, 600, 2500, 2200, 2799}, {1000, 600, 700, 400, 999}, {1000, 600, 400, 400, 999},
        {1000, 600, 1000, 1000, 1599}, {1000, 600, 1599, 1000, 1599}, {100, 600, 50, -500, -1},
        {-1, 600, 2500, -1, -1},       {1000, 0, 2500, -1, -1},       {0, 1, 5, 5, 5},
    };
    for (const Case& c : cases) {
        const PM::ReportWindow w = PM::reportWindow(c.start, c.interval, c.time);
        EXPECT_EQ(w.start, c.windowStart) << c.start << "/" << c.interval << "/" << c.time;
        EXPECT_EQ(w.end, c.windowEnd) << c.start << "/" << c.interval << "/" << c.time;
    }
}
