// The UI handler on a real main store, without tray programs: which row a user key finds,
// who counts as the system user, the pending scans of logons, the tray program's command,
// requests of users without a tray program, and the event queue of the sender thread.
#include "Keelhold/UIHandler/UIHandler.h"
#include "Keelhold/UIHandler/UiResendQueue.h"
#include "Keelhold/UIHandler/UiUsers.h"

#include <gtest/gtest.h>

#include "support/Eventually.h"

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <thread>

#include "Platform/DeviceChannel/DeviceEvent.h"
#include "Platform/Process/ProcessFacts.h"
#include "Platform/Registry/Registry.h"
#include "VlAgentCommon/Store/StoreFixture.h"

using namespace VL::UIHandler;
using VL::Store::MainStore;
using VL::Store::MainStoreWriter;
using VL::Test::LogCapture;
using VL::Test::ScopedEnv;
namespace E = VL::DBAdapter::Entities;
namespace En = VL::Enums;

namespace {

// The tray command test writes "Application Path" under this key and expects trayCommand to pick
// it up, so it has to stay the key that trayCommand reads.
const std::wstring AgentKey = L"HKEY_LOCAL_MACHINE\\SOFTWARE\\Corvane\\Velmora Agent";

// Cuts the waits down to milliseconds so that a whole run of start, loop steps and shutdown fits
// into a test. Tests that need one long wait change their own copy, as the terminate test does
// with startDelayMs and loopStepMs.
UIHandler::Timings fastTimings()
{
    UIHandler::Timings t;
    t.firstRescanMs = 20;
    t.loopStepMs = 20;
    t.uuidRetryMs = 10;
    t.messenger.startDelayMs = 10;
    t.messenger.idleMs = 20;
    t.messenger.sendTimeoutMs = 500;
    t.messenger.shutdownAckMs = 500;
    t.messenger.exitWaitMs = 500;
    t.messenger.afterShutdownRequestMs = 10;
    return t;
}

// The handler's threads answer within seconds; a loaded machine gets room.
template <class Condition>
bool eventually(Condition condition)
{
    return VL::Test::eventually(condition, std::chrono::seconds(20));
}

// Sets just the four identity fields and leaves the rest of the entity at its defaults. All
// parameters have the same type, so a swapped domain and name would compile and make the key
// lookups miss.
E::SettingsEntity row(const std::wstring& uuid, const std::wstring& sid, const std::wstring& domain,
                      const std::wstring& name)
{
    E::SettingsEntity s;
    s.UserUUID = uuid;
    s.UserSID = sid;
    s.UserDomain = domain;
    s.UserName = name;
    return s;
}

class UIHandlerTest : public VL::Test::StoreFixture {
protected:
    void SetUp() override
    {
        main = makeStore<MainStore>("main.db");
        // Readers constructed without a store, as in the tests below, work on the default store,
        // so this has to come before any lookup. The rows that follow are chosen to collide in all
        // but one part: Bob and bob differ only in case, the two Bob rows only in domain.
        MainStore::setDefaultStore(main.get());
        put(row(L"system-uuid", L"S-1-5-18", L"NT AUTHORITY", L"SYSTEM"));
        put(row(L"bob-uuid", L"S-1-22-1-1001", L"HOST", L"Bob"));
        put(row(L"lower-bob-uuid", L"S-1-22-1-1002", L"HOST", L"bob"));
        put(row(L"other-bob-uuid", L"S-1-22-1-1003", L"OTHER", L"Bob"));
        // The domain itself holds a backslash. The key DOM\sub\carol belongs to domain DOM\sub and
        // name carol; a cut at the first backslash would look for sub\carol in DOM and miss the
        // row.
        put(row(L"deep-uuid", L"S-1-22-1-1004", L"DOM\\sub", L"carol"));
        // With an empty domain the key is the name alone, dave, without a leading backslash.
        put(row(L"bare-uuid", L"S-1-22-1-1005", L"", L"dave"));
    }

    // Commits each row with a writer of its own. A failed ASSERT returns from this helper only, so
    // the caller goes on, though the test is already marked as failed.
    void put(const E::SettingsEntity& settings)
    {
        MainStoreWriter writer(*main);
        auto entity = std::make_unique<E::SettingsEntity>(settings);
        ASSERT_GT(writer.addOrUpdateEntity(entity), 0);
        ASSERT_TRUE(writer.commit());
    }

    // Only the user varies. The nine fixed texts turn up again, in this order, in the log line
    // that the event queue test expects, so a change here needs the same change there.
    bool sendEvent(UIHandler& handler, const std::wstring& uuid)
    {
        return handler.sendEventLog(uuid, L"blocked", L"2027-01-15T13:00:00+0500", L"tool.exe", L"C:\\apps\\",
                                    L"HASH", L"Policy A", L"policy-a", L"rule", L"rule-id");
    }

    // The default store is set from a raw pointer to this object, so it has to outlive its users.
    // Handlers and readers are locals of the test bodies and are gone before the fixture releases
    // it.
    std::unique_ptr<MainStore> main;
};

}  // namespace

TEST_F(UIHandlerTest, AUserKeyFindsTheRowOfItsExactDomainAndName)
{
    struct Case {
        std::wstring key;
        std::wstring uuid;
    };
    const Case cases[] = {
        {L"HOST\\Bob", L"bob-uuid"},
        {L"HOST\\bob", L"lower-bob-uuid"},
        {L"HOST\\BOB", L""},
        {L"OTHER\\Bob", L"other-bob-uuid"},
        {L"host\\Bob", L""},
        {L"NT AUTHORITY\\SYSTEM", L"system-uuid"},
        // A login account named SYSTEM is not the local system user.
        {L"HOST\\SYSTEM", L""},
        {L"DOM\\sub\\carol", L"deep-uuid"},
        {L"sub\\carol", L""},
        {L"dave", L"bare-uuid"},
        {L"Bob", L""},
        {L"", L""},
    };
    VL::Store::MainStoreReader reader;
    for (const Case& c : cases) {
        // A fresh capture for each case, so that a miss logged for an earlier key cannot count for
        // this one.
        LogCapture log;
        EXPECT_EQ(getUserUUIDbyName(reader, c.key), c.uuid) << toUtf8(c.key);
        // Checks both directions: the message has to appear when no row is expected and has to be
        // absent when one is found.
        EXPECT_EQ(log.has(L"Cannot find matched UUID for User(" + c.key + L")", L"DEBUG"), c.uuid.empty())
            << toUtf8(c.key);
    }
}

TEST_F(UIHandlerTest, OnlyTheLocalSystemRowOrAMissingRowIsTheSystemUser)
{
    struct Case {
        std::wstring uuid;
        bool system;
        // Kept apart from system because no-such-uuid and system-uuid both give true, and only the
        // log tells a missing row from the real system row.
        bool missing;
    };
    const Case cases[] = {
        {L"system-uuid", true, false},
        {L"bob-uuid", false, false},
        {L"no-such-uuid", true, true},
    };
    for (const Case& c : cases) {
        LogCapture log;
        EXPECT_EQ(isSystemUser(c.uuid), c.system) << toUtf8(c.uuid);
        EXPECT_EQ(log.has(L"isSystemUser? Cannot find " + c.uuid + L" in DB. Retry...", L"DEBUG"), c.missing);
        // The text is compared letter for letter, so its spelling has to stay that of the log
        // statement.
        EXPECT_EQ(log.has(L"Is user (" + c.uuid + L") isSystemUser? Cannot find the user in DB. reutrn YES.", L"INFO"),
                  c.missing);
    }
}

// initialize is not called here, so no loop takes scans away and the counter shows exactly what
// the requests leave behind.
TEST_F(UIHandlerTest, LogonsLeaveAtMostFivePendingScans)
{
    UIHandler handler(nullptr, fastTimings());
    EXPECT_EQ(handler.pendingScans(), 0);
    LogCapture log;
    handler.DoLoginMSG(L"HOST\\Bob");
    handler.DoLoginMSG(L"HOST\\bob");
    // The two logons together leave 5, not 10: a further request fills the count up to five and
    // does not add to it.
    EXPECT_EQ(handler.pendingScans(), 5);
    handler.AsyncScan();
    EXPECT_EQ(handler.pendingScans(), 5);
    EXPECT_TRUE(log.has(L"DoLoginMSG: Finding new User:HOST\\Bob", L"INFO"));
    // Three entries come from two logons and one direct call, which shows that DoLoginMSG makes
    // its request through AsyncScan.
    EXPECT_EQ(log.find(L"AsyncScan called with 5 scans requested", L"INFO").size(), 3u);
    EXPECT_EQ(log.find(L"AsyncScan: 5 scans now pending", L"INFO").size(), 3u);
}

TEST_F(UIHandlerTest, TheMonitoringLoopTakesOnePendingScanPerStepAndEndsOnTerminate)
{
    UIHandler handler(nullptr, fastTimings());
    // Asked for before the loop exists, these five scans have to survive the start of initialize
    // and be worked off by the loop.
    handler.AsyncScan();
    LogCapture log;
    // A resend asked for before the start is served once the sender runs.
    UiResendQueue::instance().push(L"HOST\\early");
    // initialize blocks until terminate, hence the thread of its own. The future is declared after
    // the handler and is destroyed first; as it comes from std::async, its destructor waits for
    // the thread, so the handler is not destroyed under a running loop.
    auto loop = std::async(std::launch::async, [&] { handler.initialize(); });
    EXPECT_TRUE(eventually([&] { return log.has(L"Giving new UI settings for user = HOST\\early"); }));
    UiResendQueue::instance().push(L"HOST\\Bob");
    EXPECT_TRUE(eventually([&] { return log.has(L"Giving new UI settings for user = HOST\\Bob"); }));
    // The queue is a single shared instance, so an entry left behind would reach the handler of a
    // later test.
    EXPECT_EQ(UiResendQueue::instance().size(), 0u);
    // Five steps take the five pending scans, one each.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // At 20 ms a step the five scans take a fraction of a second. The deadline only bounds a stuck
    // loop, and the check after it then reports the count that was left.
    while (handler.pendingScans() > 0 && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(handler.pendingScans(), 0);
    EXPECT_TRUE(handler.isRunning());
    EXPECT_TRUE(handler.messenger().isRunning());
    handler.terminate();
    // Checks that the loop has ended before get, which would otherwise block without limit.
    ASSERT_EQ(loop.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    loop.get();
    EXPECT_FALSE(handler.isRunning());
    EXPECT_FALSE(handler.messenger().isRunning());
    EXPECT_TRUE(log.has(L"UIHandler initializing >>>", L"INFO"));
    EXPECT_TRUE(log.has(L"initializing user monitoring", L"INFO"));
    EXPECT_TRUE(log.has(L"UIHandler is shutdown.", L"DEBUG"));

    // The Core may run it again: the messenger starts anew.
    auto again = std::async(std::launch::async, [&] { handler.initialize(); });
    const auto started = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // isRunning is false after the first run, so a true value here can only come from the second
    // one. The messenger is checked after that, because it has to be up by the time the handler
    // reports running.
    while (!handler.isRunning() && std::chrono::steady_clock::now() < started) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(handler.messenger().isRunning());
    handler.terminate();
    ASSERT_EQ(again.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    again.get();
}

TEST_F(UIHandlerTest, ATerminateWhileTheMessengerStartsStillEndsTheLoop)
{
    UIHandler::Timings timings = fastTimings();
    // The start delay of 300 ms leaves room for the terminate sent after about 100 ms to arrive
    // while the messenger is still starting.
    timings.messenger.startDelayMs = 300;
    // If the early terminate were lost, the loop would sleep for 60 s in its first step, far
    // beyond the 10 s allowed below, and the test would fail instead of passing by a lucky short
    // step.
    timings.loopStepMs = 60000;
    UIHandler handler(nullptr, timings);
    auto loop = std::async(std::launch::async, [&] { handler.initialize(); });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    handler.terminate();
    ASSERT_EQ(loop.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    loop.get();
    EXPECT_FALSE(handler.messenger().isRunning());
}

TEST_F(UIHandlerTest, RequestsOfAUserWithoutATrayProgramChangeNothing)
{
    auto manualUpdate = VL::Platform::DeviceEvent::create();
    ASSERT_NE(manualUpdate, nullptr);
    UIHandler handler(manualUpdate, fastTimings());
    // Starts the messenger alone, without the monitoring loop, so everything logged below comes
    // from the direct calls.
    ASSERT_TRUE(handler.messenger().start());

    LogCapture log;
    MsgProtocol update;
    // The payload is the user key, a tab and the command number, the same layout that setText
    // writes out further down.
    update.appendString(L"HOST\\Bob").appendInt(8);
    handler.cbMessageHandleFunc(8, update);
    EXPECT_TRUE(log.has(L"Received command(8) from user(HOST\\Bob)", L"INFO"));
    EXPECT_TRUE(log.has(L"User triggered update.", L"WARN"));
    // The command is received and logged, but the event stays unset because HOST\Bob has no tray
    // program.
    EXPECT_FALSE(manualUpdate->tryConsume());

    // A start confirmation of a key without a row gives up after three lookups.
    MsgProtocol started;
    started.appendString(L"HOST\\nobody").appendInt(1004);
    handler.cbMessageHandleFunc(1004, started);
    // The capture has been open since the start of the test, so the count covers every lookup of
    // this key: three, with uuidRetryMs between tries.
    EXPECT_EQ(log.find(L"Cannot find matched UUID for User(HOST\\nobody)", L"DEBUG").size(), 3u);
    EXPECT_TRUE(log.has(L"After 3 times retry still cannot get proper UUID!! ", L"ERROR"));
    // A known key without a client: nothing is sent.
    started.setText(L"HOST\\Bob\t1004");
    handler.cbMessageHandleFunc(1004, started);
    // Has to stay ahead of the syncUIEssential call, which logs this very text into the same
    // capture.
    EXPECT_FALSE(log.has(L"Giving new UI settings"));

    // Unlike the start confirmation, this call logs the settings text even without a client. The
    // missing "Cannot find" entry shows that the row was found.
    handler.syncUIEssential(L"HOST\\Bob");
    EXPECT_TRUE(log.has(L"Giving new UI settings for user = HOST\\Bob", L"INFO"));
    EXPECT_FALSE(log.has(L"Cannot find user(HOST\\Bob)'s settings in DB."));
    handler.setIconNotification(L"HOST\\Bob", true, false);
    EXPECT_TRUE(log.has(L"Trayden.exe for user has not been initialized. Abort the method.", L"DEBUG"));
    // With no clients there is nobody to go through, so no icon change is logged.
    handler.setScanIconForAllUsers(true);
    EXPECT_FALSE(log.has(L"Change user icon"));
    // From here on changeIcon is refused with the "skipped" entry, so checks that need a working
    // messenger belong above this line.
    handler.messenger().stopWaitingRequest();
    handler.changeIcon(L"HOST\\Bob", true);
    EXPECT_TRUE(log.has(L"GUI_OPCODE_ENABLE_DISABLE_INVENTORY_TASKBAR_ICON skipped.", L"ERROR"));

    // The Scheduler's reset after it served an update.
    manualUpdate->set();
    // The event was set just before, so a false tryConsume afterwards shows that this call cleared
    // it.
    handler.setManualUpdateDone();
    EXPECT_FALSE(manualUpdate->tryConsume());
    EXPECT_TRUE(log.has(L"Reset ManualUpdateBell", L"DEBUG"));
}

TEST_F(UIHandlerTest, EventsAreQueuedForTheSenderUpToABound)
{
    UIHandler handler(nullptr, fastTimings());
    {
        LogCapture log;
        // The user is looked up before the messenger is considered: an unknown uuid gives the "No
        // user" warning although the messenger is not running either.
        EXPECT_FALSE(sendEvent(handler, L"no-such-uuid"));
        EXPECT_TRUE(log.has(L"No user (no-such-uuid) in DB. Cann't send Event log message. ", L"WARN"));
        EXPECT_FALSE(sendEvent(handler, L"bob-uuid"));
        EXPECT_TRUE(log.has(L"MsgMaster is not running. Cannot send message.", L"ERROR"));
        // The log shows the vertical tabs escaped.
        EXPECT_TRUE(log.has(L"Send event log to AgentUI: blocked\\x0B2027-01-15T13:00:00+0500\\x0Btool.exe\\x0BC:\\apps\\"
                            L"\\x0BHASH\\x0BPolicy A\\x0Bpolicy-a\\x0Brule\\x0Brule-id",
                            L"DEBUG"));
    }
    // The messenger runs but no sender thread does (initialize was not called): nothing drains.
    ASSERT_TRUE(handler.messenger().start());
    // Events 1 to 10000 are accepted and the next one is refused. ASSERT stops at the first
    // refusal and prints its index, so a smaller bound shows up as a number.
    for (int i = 0; i < 10000; ++i) ASSERT_TRUE(sendEvent(handler, L"bob-uuid")) << i;
    LogCapture log;
    EXPECT_FALSE(sendEvent(handler, L"bob-uuid"));
    // The caller passes the uuid, but the message names the user by the key HOST\Bob built from
    // the row.
    EXPECT_TRUE(log.has(L"10000 events wait for the tray programs already. The event for user (HOST\\Bob) is dropped.",
                        L"WARN"));
}

TEST_F(UIHandlerTest, TheTrayCommandFollowsTheInstallFolderAndTheLocale)
{
    ScopedEnv language{"LC_ALL", "de_DE.UTF-8"};
    struct Case {
        std::wstring installFolder;
        std::wstring program;
    };
    // Each style of path comes with and without a trailing separator: it must not be doubled, and
    // the added part uses the folder's own kind of slash. Only the language part of de_DE.UTF-8,
    // de, reaches the command.
    const Case cases[] = {
        {L"C:\\Program Files\\Corvane\\Agent", L"C:\\Program Files\\Corvane\\Agent\\vl_bin\\Trayden.exe"},
        {L"C:\\Agent\\", L"C:\\Agent\\vl_bin\\Trayden.exe"},
        {L"/opt/corvane", L"/opt/corvane/vl_bin/Trayden.exe"},
        {L"/opt/corvane/", L"/opt/corvane/vl_bin/Trayden.exe"},
    };
    for (const Case& c : cases) {
        // Rewritten for each case within one process, so trayCommand has to read the value on
        // every call and may not keep the first one.
        ASSERT_TRUE(VL::Platform::Registry::writeValue(AgentKey, L"Application Path",
                                                       VL::Platform::Registry::Value::string(c.installFolder)));
        EXPECT_EQ(trayCommand(L"Trayden.exe"), L"\"" + c.program + L"\" --locale \"de\"") << toUtf8(c.installFolder);
    }

    // Without an install folder: the folder of the running program.
    ASSERT_TRUE(VL::Platform::Registry::writeValue(AgentKey, L"Application Path", VL::Platform::Registry::Value::string(L"")));
    ScopedEnv noLanguage{"LC_ALL", "C"};
    ScopedEnv noLang{"LANG", nullptr};
    LogCapture log;
    const auto image = VL::Platform::ProcessFacts::imagePath(::getpid());
    ASSERT_TRUE(image.has_value());
    const std::wstring command = trayCommand(L"Trayden.exe");
    // Compares only the quoted program and cuts the command before the locale option, whose value
    // under LC_ALL=C is left open here.
    EXPECT_EQ(command.substr(0, command.find(L" --locale")),
              L"\"" + image->parent_path().wstring() + L"/vl_bin/Trayden.exe\"");
    EXPECT_TRUE(log.has(L"Cannot get application path in registry, use module path.", L"WARN"));
}

TEST_F(UIHandlerTest, ServiceAccountsAndUnreadableProcessesCountAsServices)
{
    // This test program's own process: root is no service account, an ordinary account neither.
    EXPECT_FALSE(IsLocalServiceNetworkService(::getpid()));
    LogCapture log;
    // A pid that cannot exist.
    EXPECT_TRUE(IsLocalServiceNetworkService(4194304 + 17));
    EXPECT_TRUE(log.has(L"can't openProcesstoken Errorcode:", L"ERROR"));
    EXPECT_FALSE(isInteractiveProcess(4194304 + 17));
}
