// The server jobs of the Scheduler against the scripted management server, over many ticks.
#include "SchedulerFixture.h"

#include "VlAgentCommon/DBAdapter/TestDatabase.h"

#include <algorithm>

namespace {

using namespace VL::Test;
using VL::Enums::ClientState;
using VL::TestServer::Answer;
using VL::TestServer::ServerRequest;

// Inventory uploads and client-information sends share one address; the upload names itself.
std::size_t inventories(const LogCapture& log, const std::string& userName)
{
    return log.find(L"Trying to send inventory for user \"" + toWide(userName) + L"\"").size();
}

class SchedulerJobsTest : public SchedulerFixture {
protected:
    // The ticks at which `count` grew, recorded after each tick.
    std::function<void(std::uint64_t)> recordGrowth(std::vector<std::uint64_t>& ticks, std::function<std::size_t()> count,
                                                    std::function<void(std::uint64_t)> also = {})
    {
        auto last = std::make_shared<std::size_t>(0);
        return [&ticks, count, last, also](std::uint64_t tick) {
            const std::size_t now = count();
            if (now > *last) ticks.push_back(tick);
            *last = now;
            if (also) also(tick);
        };
    }
};

TEST_F(SchedulerJobsTest, PollCadenceFollowsTheIntervalAsItIsLoweredAndRaised)
{
    put(systemRow());
    put(user(1, 50));
    std::vector<std::uint64_t> polled;
    runTicks(400, recordGrowth(polled, [this] { return polls("u-1"); }, [this](std::uint64_t tick) {
        if (tick == 120) put(user(1, 10));    // 30 ticks were left: shortened at once
        if (tick == 145) put(user(1, 100));   // raised: the running countdown of 10 stays
    }));
    ASSERT_GE(polled.size(), 6u);
    EXPECT_EQ(50u, polled[0]);   // a user known at start waits one interval
    EXPECT_EQ(100u, polled[1]);
    // After lowering at 120 the next poll is due within 10 ticks, then every 10.
    EXPECT_GT(polled[2], 120u);
    EXPECT_LE(polled[2], 131u);
    EXPECT_EQ(polled[2] + 10, polled[3]);
    EXPECT_EQ(polled[3] + 10, polled[4]);
    // Raised at 145: the running countdown ends as it was, then the new interval holds.
    EXPECT_GT(polled[4], 145u);
    EXPECT_EQ(polled[4] + 100, polled[5]);
}

TEST_F(SchedulerJobsTest, UserAddedLaterIsPolledAtOnce)
{
    put(systemRow());
    std::vector<std::uint64_t> polled;
    runTicks(30, recordGrowth(polled, [this] { return polls("u-2"); }, [this](std::uint64_t tick) {
        if (tick == 7) put(user(2, 1000));
    }));
    EXPECT_EQ(std::vector<std::uint64_t>{8}, polled);
}

TEST_F(SchedulerJobsTest, DisabledUserIsPolledOnlyAfterAReachablePing)
{
    put(systemRow());
    const struct {
        const char* name;
        int pingStatus;
        std::vector<std::uint64_t> pings, polls;
    } cases[] = {
        // The reachable server turns application control on: from then on the user is polled
        // by its countdown and needs no ping.
        {"reachable", 200, {100}, {100, 105, 110}},
        // Each failed ping counts as the last contact: the next one comes an interval later.
        {"server error", 500, {100, 200}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        server.clearRequests();
        auto row = user(2, 5);
        row.IsVLEnabled = false;
        row.OnlineValidationIntervalSeconds = 100;
        row.LastServerConnection = clock->nowSeconds();
        row.LastConnectionFailure = -1;
        put(row);
        server.editScript("u-2", [&](VL::TestServer::UserScript& s) { s.pingStatus = c.pingStatus; });
        std::vector<std::uint64_t> pings, polled;
        runTicks(250, recordGrowth(pings, [this] { return requestsOf("u-2", "HEAD").size(); },
                                   recordGrowth(polled, [this] { return polls("u-2"); })));
        EXPECT_EQ(c.pings, pings);
        polled.resize(std::min<std::size_t>(polled.size(), 3));
        EXPECT_EQ(c.polls, polled);
    }
}

TEST_F(SchedulerJobsTest, ManualUpdatePollsEveryEnabledUserOnTheSameTick)
{
    put(systemRow());
    put(user(1, 1000));
    put(user(2, 1000));
    auto disabled = user(3, 1000);
    disabled.IsVLEnabled = false;
    put(disabled);
    LogCapture log;
    std::vector<std::uint64_t> first, second;
    waiter.onWait = [this](std::uint64_t tick) {
        if (tick == 20) manualUpdate->set();
    };
    runTicks(25, recordGrowth(first, [this] { return polls("u-1"); },
                              recordGrowth(second, [this] { return polls("u-2"); })));
    EXPECT_EQ(std::vector<std::uint64_t>{20}, first);
    EXPECT_EQ(std::vector<std::uint64_t>{20}, second);
    EXPECT_EQ(0u, polls("u-3"));
    EXPECT_EQ(1u, log.find(L"Set to update all users now!!").size());
    EXPECT_EQ(1u, log.find(L"Reset ManualUpdateBell").size());
    EXPECT_FALSE(manualUpdate->tryConsume());
}

TEST_F(SchedulerJobsTest, ClientInformationIsSentAtMostTwiceUntilAPollSucceeds)
{
    put(systemRow());
    put(user(1, 100));
    users.logOn(L"S-1-22-1-1001");
    server.setHandler("u-1", [](const ServerRequest& r) {
        Answer a;
        a.status = (r.request.method == "POST") ? 500 : 304;
        a.headers.emplace_back("X-VELMX-Server-UUID", "server-uuid");
        return a;
    });
    std::size_t sentBeforePoll = 0;
    std::int32_t confirmationsBeforePoll = 0;
    runTicks(150, [&](std::uint64_t tick) {
        if (tick != 99) return;
        sentBeforePoll = requestsOf("u-1", "POST", "").size();
        confirmationsBeforePoll = scheduler->confirmationsOf(L"u-1");
    });
    EXPECT_EQ(2u, sentBeforePoll);
    EXPECT_EQ(2, confirmationsBeforePoll);
    // The poll at tick 100 succeeds: the count starts again and the changed state goes out twice more.
    EXPECT_EQ(4u, requestsOf("u-1", "POST", "").size());
}

TEST_F(SchedulerJobsTest, InventoryGoesToUsersWithAnOlderReportUntilOneSucceeds)
{
    put(systemRow(kStart - 100));
    auto older = user(1, 1000);
    older.LastInventoryReport = kStart - 200;
    put(older);
    auto current = user(2, 1000);
    current.LastInventoryReport = kStart - 50;
    put(current);
    auto full = user(3, 1000);
    full.LastInventoryReport = -1;   // the server asked for a full inventory
    put(full);
    auto failing = std::make_shared<std::atomic<int>>(3);
    server.setHandler("u-3", [failing](const ServerRequest& r) {
        Answer a;
        a.status = r.request.method == "POST" && failing->fetch_sub(1) > 0 ? 500 : 204;
        a.headers.emplace_back("X-VELMX-Server-UUID", "server-uuid");
        return a;
    });
    LogCapture log;
    runTicks(10);
    EXPECT_EQ(1u, inventories(log, "user1"));
    EXPECT_EQ(0u, inventories(log, "user2"));
    EXPECT_EQ(4u, inventories(log, "user3"));   // three failures, retried each tick
    EXPECT_GT(stored(L"u-3")->LastInventoryReport, kStart - 100);
}

TEST_F(SchedulerJobsTest, AnswerFromAnotherServerGivesExactlyOneInventoryUpload)
{
    put(systemRow(kStart - 100));
    const struct {
        const char* name;
        ClientState state;
    } cases[] = {
        {"transparent move of a registered user", ClientState::Connected},
        {"registration at a server of another UUID", ClientState::NeverConnected},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto row = user(++n, 5);
        row.ClientState = c.state;
        put(row);
        users.logOn(row.UserSID);
        const std::string uuid = "u-" + std::to_string(n);
        server.editScript(uuid, [](VL::TestServer::UserScript& s) { s.serverUuid = "other-server"; });
        LogCapture log;
        runTicks(40);
        EXPECT_EQ(1u, inventories(log, "user" + std::to_string(n)));
        EXPECT_EQ(L"other-server", stored(row.UserUUID)->ServerUUID);
    }
}

TEST_F(SchedulerJobsTest, ReportsFollowTheirIntervalOnlyForEnabledUsers)
{
    put(systemRow());
    put(user(1, 1000, 20));
    auto disabled = user(2, 1000, 20);
    disabled.IsVLEnabled = false;
    disabled.OnlineValidationIntervalSeconds = 100000;
    put(disabled);
    // An ended report window of each user before every tick's report.
    const auto addEvents = [this] {
        VL::Store::MonitorStoreWriter w(*monitor);
        for (const wchar_t* uuid : {L"u-1", L"u-2"}) {
            E::EventsEntity e = fullEvent();
            e.UserUUID = uuid;
            e.ReportWindowEnd = clock->nowSeconds() - 10;
            ASSERT_TRUE(w.newEvent(e));
        }
        ASSERT_TRUE(w.commit());
    };
    addEvents();
    std::vector<std::uint64_t> reported;
    LogCapture log;
    runTicks(45, recordGrowth(reported, [this] { return requestsOf("u-1", "POST", "reports").size(); },
                               [&](std::uint64_t) { addEvents(); }));
    EXPECT_EQ((std::vector<std::uint64_t>{1, 21, 41}), reported);
    EXPECT_TRUE(requestsOf("u-2", "POST", "reports").empty());
    // An accepted report asks for the monitor store's rebuild (the only one asked for here).
    EXPECT_EQ(1u, log.find(L"Rebuilding DB").size());
}

// A report of 20,000 events goes out in the tick it falls due, and another user's poll due in
// that tick still goes out in it: the report holds the Scheduler thread for one exchange only.
TEST_F(SchedulerJobsTest, ALargeReportLeavesAnotherUsersPollOnItsTick)
{
    constexpr int kEvents = 20000;
    put(systemRow());
    put(user(1, 1000, 11));   // reports at ticks 1, 12, 23, 34 (events only before 12)
    put(user(2, 12));         // polls at ticks 12, 24, 36, after u-1's step of the tick
    const auto addEvents = [this] {
        VL::Store::MonitorStoreWriter w(*monitor);
        E::EventsEntity e = fullEvent();
        e.UserUUID = L"u-1";
        e.ReportWindowStart = clock->nowSeconds() - 700;
        e.ReportWindowEnd = clock->nowSeconds() - 100;
        e.TimeOfFirstEvent = e.ReportWindowStart + 10;
        e.TimeOfLastEvent = e.TimeOfFirstEvent + 5;
        for (int i = 0; i < kEvents; ++i) {
            e.EventID = 0;
            e.FileHash = L"HASH" + std::to_wstring(i);
            e.FileLocation = L"C:\\Users\\ann\\tool_" + std::to_wstring(i) + L".exe";
            auto copy = std::make_unique<E::EventsEntity>(e);
            ASSERT_GT(w.addOrUpdateEntity(copy), 0);
        }
        ASSERT_TRUE(w.commit());
    };
    std::vector<std::uint64_t> polled;
    std::vector<std::uint64_t> reported;
    runTicks(40, recordGrowth(polled, [this] { return polls("u-2"); }, recordGrowth(reported, [this] {
        return requestsOf("u-1", "POST", "reports").size();
    }, [&](std::uint64_t tick) {
        if (tick == 10) addEvents();
    })));
    EXPECT_EQ((std::vector<std::uint64_t>{12, 24, 36}), polled);
    // The first report had nothing to send; the one of tick 12 carries every event.
    ASSERT_EQ((std::vector<std::uint64_t>{12}), reported);
    const auto reports = requestsOf("u-1", "POST", "reports");
    ASSERT_EQ(1u, reports.size());
    EXPECT_EQ(204, reports[0].status);
    const std::string& body = reports[0].request.body;
    std::size_t entries = 0;
    const std::string entryType = "Content-Type: application/x-vlmx-report-entry";
    for (auto at = body.find(entryType); at != std::string::npos; at = body.find(entryType, at + 1)) ++entries;
    EXPECT_EQ(static_cast<std::size_t>(kEvents), entries);
    VL::Store::MonitorStoreReader reader(*monitor, false);
    EXPECT_TRUE(reader.select<E::EventsEntity>().empty());
}

}  // namespace
