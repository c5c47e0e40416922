/*
 * Checks the state that UserContextManager keeps for each SID: logon and logoff times, token,
 * active flag, policy count and lockdown snapshot. Logons and logoffs take their time from the
 * process clock, which the fixture fixes, while token updates are given theirs as an argument. The
 * tests fetch a UserContext pointer once and read later changes through it, so they rely on
 * contexts staying in place. The last test shares one manager among four threads.
 */
#include "Keelhold/UserContextManager/UserContextManager.h"

#include "Platform/Clock/Clock.h"
#include "Platform/Token/Token.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

using namespace VL::UserContextManager;
using VL::Platform::Clock;
using VL::Platform::FixedClock;
using VL::Platform::Token;

namespace {

// The clock set here serves the whole process, so the destructor takes it back; otherwise the
// fixed time would carry over into later tests.
class UserContextManagerTest : public ::testing::Test {
protected:
    UserContextManagerTest() { Clock::setCurrent(clock); }
    ~UserContextManagerTest() override { Clock::setCurrent(nullptr); }

    std::shared_ptr<FixedClock> clock = FixedClock::atSeconds(1000);
    UserContextManager users;
};

std::shared_ptr<Token> tokenOf(uid_t uid) { return std::make_shared<Token>(uid, uid, std::vector<gid_t>{}, 7); }

}  // namespace

TEST_F(UserContextManagerTest, LogonsAndLogoffsMoveTheTimesAndDropTheToken)
{
    users.logOff(L"S-1-22-1-1000");   // unknown: created as logged off
    UserContext* context = users.getUserContext(L"S-1-22-1-1000");
    ASSERT_NE(context, nullptr);
    EXPECT_FALSE(context->isLoggedOn());
    EXPECT_EQ(context->logoffTime(), 1000);
    EXPECT_EQ(context->lastChange(), 1000);
    EXPECT_EQ(context->firstSeen(), 1000);
    // Zero means that no logon was seen: the context came from a logoff alone.
    EXPECT_EQ(context->logonTime(), 0);

    // The clock still stands at 1000, so the 1100 read back below can only come from the argument.
    users.updateUserToken(L"S-1-22-1-1000", 1100, tokenOf(1000));
    ASSERT_NE(context->getToken(), nullptr);
    EXPECT_EQ(context->lastChange(), 1100);

    clock->set(std::chrono::system_clock::time_point(std::chrono::seconds(2000)));
    // Moves logonTime and lastChange to 2000 and drops the token set at 1100, which belonged to
    // the time before this logon.
    users.logOn(L"S-1-22-1-1000");
    EXPECT_TRUE(context->isLoggedOn());
    EXPECT_EQ(context->logonTime(), 2000);
    EXPECT_EQ(context->lastChange(), 2000);
    EXPECT_EQ(context->firstSeen(), 1000);   // kept
    EXPECT_EQ(context->getToken(), nullptr); // the next evaluated process brings a fresh one
    EXPECT_EQ(context->getSid(), L"S-1-22-1-1000");
}

TEST_F(UserContextManagerTest, TokensSetFirstSeenOnceAndReplaceEachOther)
{
    users.addUser(L"S-1-22-1-5");
    UserContext* context = users.getUserContext(L"S-1-22-1-5");
    ASSERT_NE(context, nullptr);
    // Adding a user does not count as seeing one: firstSeen stays 0 until the first token, unlike
    // after a logoff, which sets it.
    EXPECT_EQ(context->firstSeen(), 0);
    EXPECT_EQ(context->getToken(), nullptr);

    const auto first = tokenOf(5);
    const auto second = tokenOf(6);
    users.updateUserToken(L"S-1-22-1-5", 300, first);
    users.updateUserToken(L"S-1-22-1-5", 400, second);
    EXPECT_EQ(context->firstSeen(), 300);
    EXPECT_EQ(context->lastChange(), 400);
    // Comparing shared pointers compares addresses, so the context must hold the very token it was
    // given.
    EXPECT_EQ(context->getToken(), second);

    users.updateUserToken(L"S-1-22-1-9", 500, first);   // a new SID is created on the way
    ASSERT_NE(users.getUserContext(L"S-1-22-1-9"), nullptr);
    EXPECT_EQ(users.getUserContext(L"S-1-22-1-9")->firstSeen(), 500);
}

// These calls need a SID and must not create a context under the empty key. In setUserActive the
// empty SID has a meaning of its own: all known users.
TEST_F(UserContextManagerTest, EmptySidsChangeNothing)
{
    users.addUser(L"");
    users.logOn(L"");
    users.logOff(L"");
    users.updateUserToken(L"", 5, tokenOf(1));
    users.setLockdownState(L"", LockdownState{1, 2, 3}, 4);
    // A failure has to be -1, as 0 is the valid result of a user's first call.
    EXPECT_EQ(users.incrementPolicyUpdates(L""), -1);
    EXPECT_EQ(users.getUserContext(L""), nullptr);
    EXPECT_TRUE(users.getAllUserContexts().empty());
}

TEST_F(UserContextManagerTest, PolicyCountsLockdownSnapshotsAndSidOrder)
{
    // Returns the count from before the increment, so three calls give 0, 1 and 2 while the stored
    // count ends at 3.
    EXPECT_EQ(users.incrementPolicyUpdates(L"S-1-22-1-2"), 0);
    EXPECT_EQ(users.incrementPolicyUpdates(L"S-1-22-1-2"), 1);
    EXPECT_EQ(users.incrementPolicyUpdates(L"S-1-22-1-2"), 2);
    UserContext* context = users.getUserContext(L"S-1-22-1-2");
    ASSERT_NE(context, nullptr);
    EXPECT_EQ(context->committedPolicyCount(), 3);

    // Until a state is set, these fields hold -1, which keeps "not set" apart from a real 0.
    EXPECT_EQ(context->lockdownState().appliedLockdownMode, -1);
    EXPECT_EQ(context->lockdownState().committedPolicies, -1);
    EXPECT_EQ(context->lastLogonTimeSent(), -1);
    users.setLockdownState(L"S-1-22-1-2", LockdownState{1, 2, 3}, 444);
    EXPECT_EQ(context->lockdownState().driverEnabled, 1);
    EXPECT_EQ(context->lockdownState().appliedLockdownMode, 2);
    EXPECT_EQ(context->lockdownState().committedPolicies, 3);
    EXPECT_EQ(context->lastLogonTimeSent(), 444);

    for (const wchar_t* sid : {L"S-1-5-18", L"S-1-22-1-10", L"S-1-22-1-1"}) users.addUser(sid);
    std::vector<std::wstring> order;
    for (UserContext* c : users.getAllUserContexts()) order.push_back(c->getSid());
    // The order is that of the strings, not of the numbers in them: 1-10 comes before 1-2 because
    // '1' sorts before '2', and S-1-22 comes before S-1-5 for the same reason.
    EXPECT_EQ(order, (std::vector<std::wstring>{L"S-1-22-1-1", L"S-1-22-1-10", L"S-1-22-1-2", L"S-1-5-18"}));
    EXPECT_EQ(users.getUserContext(L"S-1-22-1-2"), context);   // pointers survive later inserts
}

TEST_F(UserContextManagerTest, ActiveFlagsPerUserAndForEveryone)
{
    users.setUserActive(L"", false);   // the start of a list refresh on an empty map
    EXPECT_TRUE(users.getAllUserContexts().empty());

    users.setUserActive(L"S-1-22-1-1", true);
    users.setUserActive(L"S-1-22-1-2", true);
    // This user is logged on but never marked active, so the reset below must leave the logon
    // alone.
    users.logOn(L"S-1-22-1-3");
    EXPECT_TRUE(users.getUserContext(L"S-1-22-1-1")->isActive());

    users.setUserActive(L"", false);
    for (UserContext* c : users.getAllUserContexts()) EXPECT_FALSE(c->isActive()) << c->getSid().size();
    EXPECT_TRUE(users.getUserContext(L"S-1-22-1-3")->isLoggedOn());   // neither flag clears the other

    // After the reset for everyone, a user becomes active again only when named, as 1-2 is here;
    // 1-1 stays inactive.
    users.setUserActive(L"S-1-22-1-2", true);
    EXPECT_TRUE(users.getUserContext(L"S-1-22-1-2")->isActive());
    EXPECT_FALSE(users.getUserContext(L"S-1-22-1-1")->isActive());
}

TEST_F(UserContextManagerTest, WorkersAndListsShareTheManager)
{
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([this, t] {
            for (int i = 0; i < 500; ++i) {
                // Only 17 SIDs for 500 rounds, so the workers keep meeting on the same contexts,
                // and the first rounds race to create them.
                const std::wstring sid = L"S-1-22-1-" + std::to_wstring(i % 17);
                users.updateUserToken(sid, 10 + i, tokenOf(static_cast<uid_t>(t)));
                // Every fifth round changes the flag of all users, which walks the whole map while
                // other workers may be inserting.
                users.setUserActive(i % 5 == 0 ? L"" : sid, (i & 1) != 0);
                // Copies the token while others replace it; the value does not matter, only that
                // the read can run beside the writes.
                if (UserContext* c = users.getUserContext(sid)) (void)c->getToken();
                users.incrementPolicyUpdates(sid);
            }
        });
    }
    for (auto& th : threads) th.join();
    std::int64_t total = 0;
    for (UserContext* c : users.getAllUserContexts()) total += c->committedPolicyCount();
    EXPECT_EQ(users.getAllUserContexts().size(), 17u);
    // Each round adds one to some SID, so the sum is 2000 whatever the interleaving; a lost
    // increment or a context created twice would lower it.
    EXPECT_EQ(total, 4 * 500);
}
