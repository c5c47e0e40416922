// The loop of the Scheduler over thousands of ticks: registration retry, manual update, the
// log-level watch, start-up and stop.
#include "SchedulerFixture.h"

#include "VlAgentCommon/DBAdapter/TestDatabase.h"

namespace {

using namespace VL::Test;
using VL::Enums::ClientState;

class SchedulerLoopTest : public SchedulerFixture {};

TEST_F(SchedulerLoopTest, FailedRegistrationIsRetriedEvery120TicksForEveryUnregisteredUser)
{
    put(systemRow());
    auto row = user(1);
    row.ClientState = ClientState::NeverConnected;
    put(row);
    users.logOn(row.UserSID);
    server.editScript("u-1", [](VL::TestServer::UserScript& s) { s.registrationStatus = 500; });
    // A second unregistered user appears after the first failure: it waits for the same retry.
    auto& s = runTicks(250, [&](std::uint64_t tick) {
        if (tick == 10) {
            auto late = user(2);
            late.ClientState = ClientState::NeverConnected;
            put(late);
            users.logOn(late.UserSID);
        }
    });
    EXPECT_EQ(3u, requestsOf("u-1", "PUT", "client").size());      // ticks 1, 121, 241
    ASSERT_EQ(1u, requestsOf("u-2", "PUT", "client").size());      // tick 121, which succeeds
    EXPECT_EQ(ClientState::Connected, stored(L"u-2")->ClientState);
    EXPECT_EQ(111, s.registrationCountdown());
}

TEST_F(SchedulerLoopTest, NoUnregisteredUserKeepsTheCountdownAtZero)
{
    put(systemRow());
    put(user(1));
    auto& s = runTicks(5);
    EXPECT_EQ(0, s.registrationCountdown());
    EXPECT_TRUE(requestsOf("u-1", "PUT", "client").empty());
    EXPECT_EQ(5u, s.ticks());
}

}  // namespace
