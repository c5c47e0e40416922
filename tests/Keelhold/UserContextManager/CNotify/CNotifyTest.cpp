/*
 * Writes logon and logoff records to a private utmp file and checks how a subscribed CNotify
 * passes them on: to the user contexts, to the UI handler's scans and clients, and to the log. The
 * changes arrive asynchronously, so the tests wait for a state or a log line before they go on.
 * Where something must not have happened, settle() first makes sure that the earlier records have
 * been handled.
 */
#include "Keelhold/UserContextManager/CNotify.h"

#include "Keelhold/MsgMaster/MsgMasterSupport.h"
#include "Keelhold/UIHandler/UIHandler.h"
#include "Keelhold/UserContextManager/UserContextManager.h"
#include "Platform/Accounts/Accounts.h"
#include "support/UtmpWriter.h"
#include "support/Eventually.h"
#include "support/LogLines.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <fstream>

using VL::Platform::Accounts;
using VL::Test::eventually;
using VL::Test::TempDir;
using VL::Test::UtmpWriter;
using VL::UserContextManager::UserContextManager;
using VL::UserContextManager::UserContextManagerImpl::CNotify;

namespace {

// The context of the account root is kept under this well-known SID of the local system, not under
// one built from uid 0.
const std::wstring RootSid = L"S-1-5-18";

// Domain and user name joined by a backslash. The log lines and the UI handler's clients both use
// this form, while the user contexts go by SID.
std::wstring keyOf(const std::wstring& user) { return Accounts::domainName() + L"\\" + user; }

// A sink on a private utmp file, with the real user contexts and UI handler behind it.
class CNotifyTest : public ::testing::Test {
protected:
    // Members are initialised in the order of their declaration, so utmpFile must stay above
    // location, and location above sink, for the sink to be built with the variable set.
    CNotifyTest() : location("VL_UTMP_FILE", utmpFile.c_str()) {}

    bool rootLoggedOn()
    {
        // There is no context for root until something creates it; that counts as not logged on.
        const auto* context = contexts.getUserContext(RootSid);
        return context != nullptr && context->isLoggedOn();
    }
    // The watch reports in order: once a later logon is logged, every change before it is done.
    void settle(const std::string& id)
    {
        // The id is part of the awaited line, so each call within a test needs a new one; a
        // repeated id would match the earlier marker's line at once.
        const std::wstring line = L"User " + keyOf(L"vl-marker-" + std::wstring(id.begin(), id.end())) + L" logon";
        ASSERT_TRUE(utmp.logon(id, "vl-marker-" + id, 999));
        ASSERT_TRUE(logs.waitFor(line)) << id;
    }

    VL::Test::PrivateRoot root;
    TempDir dir;
    std::filesystem::path utmpFile = dir / "utmp";
    VL::Test::ScopedEnv location;
    UtmpWriter utmp{utmpFile};
    VL::Test::LogLines logs;
    UserContextManager contexts;
    VL::UIHandler::UIHandler ui;
    // Declared last and so destroyed first, while the contexts and the UI handler it works on
    // still exist.
    CNotify sink{contexts, ui};
};

}  // namespace

TEST_F(CNotifyTest, ShellStartsLogTheUserOnAndAskForFiveScansOnce)
{
    std::ofstream(utmpFile).close();
    ASSERT_TRUE(sink.subscribe());
    ASSERT_EQ(ui.pendingScans(), 0);

    // A name without an account still brings the early scans.
    ASSERT_TRUE(utmp.logon("u1", "vl-no-such-user", 100));
    EXPECT_TRUE(eventually([&] { return ui.pendingScans() == 5; }));
    EXPECT_TRUE(logs.waitFor(L"For user \"" + keyOf(L"vl-no-such-user") + L"\", we couldn't get SID."));
    EXPECT_EQ(logs.count(L"User " + keyOf(L"vl-no-such-user") + L" logon", L"INFO"), 1u);

    ASSERT_TRUE(utmp.logon("r1", "root", 200));
    EXPECT_TRUE(eventually([&] { return rootLoggedOn(); }));
    ASSERT_TRUE(utmp.logon("r2", "root", 201));
    settle("m1");
    // A second session of a user who is already logged on is logged as well.
    EXPECT_EQ(logs.count(L"User " + keyOf(L"root") + L" logon"), 2u);
    EXPECT_EQ(ui.pendingScans(), 5);   // raised to five, never added up
}

TEST_F(CNotifyTest, OnlyTheUsersLastSessionEndingLogsTheUserOff)
{
    std::ofstream(utmpFile).close();
    ASSERT_TRUE(utmp.logon("r1", "root", 200));   // there before the start
    ASSERT_TRUE(sink.subscribe());
    ASSERT_TRUE(utmp.logon("r2", "root", 201));
    ASSERT_TRUE(utmp.logon("u1", "vl-no-such-user", 100));
    EXPECT_TRUE(eventually([&] { return rootLoggedOn(); }));

    ASSERT_TRUE(utmp.logoff("r1"));
    // A missing log line proves nothing while the change may still be on its way, so the marker
    // comes first. Root stays logged on because r2 is still open.
    settle("m1");
    EXPECT_TRUE(rootLoggedOn());
    EXPECT_FALSE(logs.has(L"has logged off"));

    ASSERT_TRUE(utmp.logoff("r2"));
    EXPECT_TRUE(logs.waitFor(L"User " + keyOf(L"root") + L" has logged off"));
    EXPECT_TRUE(eventually([&] { return !rootLoggedOn(); }));
    EXPECT_FALSE(ui.hasClient(keyOf(L"root")));

    // Without an account the logoff is still passed on to the messenger.
    ASSERT_TRUE(utmp.logoff("u1"));
    EXPECT_TRUE(logs.waitFor(L"User " + keyOf(L"vl-no-such-user") + L" has logged off"));
    settle("m2");
    // Once for the logon and once for the logoff; the SID is looked up anew each time.
    EXPECT_EQ(logs.count(L"For user \"" + keyOf(L"vl-no-such-user") + L"\", we couldn't get SID.", L"ERROR"), 2u);
}

TEST_F(CNotifyTest, TheUsersLastLogoffClosesTheUsersTrayProgram)
{
    // A real tray-program stand-in, registered under the user's key as the UI handler would.
    MsgMasterTest::PeerStage stage;
    stage.writeScript("tray", {});
    ASSERT_TRUE(ui.messenger().start());
    const std::wstring key = keyOf(L"root");
    ASSERT_GT(MsgMasterAccess::launchPeer(ui.messenger(), stage, key, "tray"), 0);
    ASSERT_TRUE(ui.hasClient(key));

    std::ofstream(utmpFile).close();
    ASSERT_TRUE(utmp.logon("r1", "root", 200));
    ASSERT_TRUE(utmp.logon("r2", "root", 201));
    // Both sessions are in the file before the watch starts, so the sink must count what it finds
    // there. Otherwise the end of r1 would not be known to leave one session.
    ASSERT_TRUE(sink.subscribe());
    ASSERT_TRUE(utmp.logoff("r1"));
    settle("m1");
    EXPECT_TRUE(ui.hasClient(key));   // one session is left

    ASSERT_TRUE(utmp.logoff("r2"));
    EXPECT_TRUE(logs.waitFor(L"User " + key + L" has logged off"));
    EXPECT_TRUE(eventually([&] { return !ui.hasClient(key); }));
    // Told to close, it ended.
    EXPECT_EQ(MsgMasterTest::waitEvents(stage.report("tray"), "end").size(), 1u);
    ui.messenger().stopWaitingRequest();
}

TEST_F(CNotifyTest, AUtmpFileMadeAfterSubscribeIsWatched)
{
    // No utmp file exists yet, only its folder, and that is enough to subscribe.
    ASSERT_TRUE(sink.subscribe());
    ASSERT_TRUE(sink.subscribe());   // once is enough; again changes nothing
    std::ofstream(utmpFile).close();
    ASSERT_TRUE(utmp.logon("r1", "root", 200));
    EXPECT_TRUE(eventually([&] { return rootLoggedOn(); }));
    EXPECT_TRUE(eventually([&] { return ui.pendingScans() == 5; }));
}

TEST(CNotify, SubscribeFailsWhenTheUtmpFolderCannotBeWatched)
{
    TempDir dir;
    // The folder "missing" is never created. The fixture is not used here, as its utmp path lies
    // in a folder that exists.
    VL::Test::ScopedEnv location("VL_UTMP_FILE", (dir / "missing" / "utmp").c_str());
    UserContextManager contexts;
    VL::UIHandler::UIHandler ui;
    CNotify sink(contexts, ui);
    EXPECT_FALSE(sink.subscribe());
}
