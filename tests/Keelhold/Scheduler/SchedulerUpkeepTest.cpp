// The loop's own upkeep: the log-level watch, what a new policy switches, the rebuild rule and
// the maintenance of the main and monitor stores on real files.
#include "SchedulerFixture.h"

#include "VlAgentCommon/DBAdapter/TestDatabase.h"

#include <cstdio>

namespace {

using namespace VL::Test;
using VL::Enums::ClientState;
namespace fs = std::filesystem;

std::wstring hashOf(int n)
{
    wchar_t text[41];
    std::swprintf(text, 41, L"%040d", n);
    return text;
}

class SchedulerUpkeepTest : public SchedulerFixture {
protected:
    // Replaces every hash row with `count` rows of one list of the user's row.
    void setHashRows(std::int64_t settingsId, int count)
    {
        VL::Store::MainStoreWriter w(*main);
        ASSERT_GE(w.deleteAll<E::HashListsEntity>(), 0);
        ASSERT_GE(w.deleteAll<E::ListsEntity>(), 0);
        auto list = std::make_unique<E::ListsEntity>(E::ListsEntity{0, settingsId, L"list"});
        const std::int64_t listId = w.addOrUpdateEntity(list);
        ASSERT_GT(listId, 0);
        for (int i = 0; i < count; ++i) {
            auto hash = std::make_unique<E::HashListsEntity>(E::HashListsEntity{0, settingsId, hashOf(i), listId});
            ASSERT_GT(w.addOrUpdateEntity(hash), 0);
        }
        ASSERT_TRUE(w.commit());
    }
    static std::uintmax_t walSize(const VL::Store::MainStore& store)
    {
        std::error_code ignored;
        const auto size = fs::file_size(fs::path(store.dbFilePath() + L"-wal"), ignored);
        return ignored ? 0 : size;
    }
};

TEST_F(SchedulerUpkeepTest, LogLevelChangesReconfigureTheLoggerOncePerTick)
{
    put(systemRow());
    setDiagnosticValue(L"LogLevel", L"WARN");
    std::vector<int> configuredAt(20, 0);
    waiter.onWait = [](std::uint64_t tick) {
        if (tick == 3) {   // two changes within one tick
            setDiagnosticValue(L"LogLevel", L"DEBUG");
            setDiagnosticValue(L"LogLevel", L"INFO");
        }
        if (tick == 8) VL::Platform::Registry::deleteKey(diagnosticKey());
        if (tick == 11) {
            VL::Platform::Registry::createKey(diagnosticKey());
        }
        if (tick == 14) setDiagnosticValue(L"LogLevel", L"ERROR");
    };
    LogCapture log;
    runTicks(16, [&](std::uint64_t tick) {
        configuredAt[tick] = core.loggerConfigurations.load();
        if (tick == 5) setDiagnosticValue(L"LogLevel", L"DEBUG");   // between two ticks: not lost
    });
    EXPECT_EQ(0, configuredAt[2]);
    EXPECT_EQ(1, configuredAt[3]);
    EXPECT_EQ(1, configuredAt[5]);
    EXPECT_EQ(2, configuredAt[6]);
    EXPECT_EQ(2, configuredAt[13]);   // the deleted key was watched again once it came back
    EXPECT_EQ(3, configuredAt[14]);
    EXPECT_EQ(3, configuredAt[15]);
    EXPECT_EQ(1u, log.find(L"New LogLevel vlaue = \"INFO\"").size());
    // Ticks 8, 9 and 10 found no key to watch.
    EXPECT_EQ(3u, log.find(L"RegistryNotify was not re-started", L"WARN").size());
}

TEST_F(SchedulerUpkeepTest, SystemPolicyRequestsTheSwitchWhenTheDriverSettingDisagrees)
{
    const struct {
        bool driverMode;
        std::int32_t disablePreemptive;
        bool switchRequested;
    } cases[] = {
        {true, 1, true},   {true, 0, false},  {true, -1, false},
        {false, 1, false}, {false, 0, true},  {false, -1, true},
    };
    auto row = systemRow();
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << "driver " << c.driverMode << ", setting " << c.disablePreemptive);
        row.DisablePreemptiveKernelModeAccessPrevention = c.disablePreemptive;
        put(row);
        core.driver = c.driverMode;
        core.switchRequest = !c.switchRequested;   // a stale request is cleared first
        const int configured = core.loggerConfigurations.load();
        auto& s = build();
        VL::Store::MainStoreReader before(*main, false);
        s.newPolicyReceived(before, row);
        EXPECT_EQ(c.switchRequested, core.switchRequest.load());
        EXPECT_EQ(configured + 1, core.loggerConfigurations.load());
        EXPECT_TRUE(s.mainMaintenanceRequested());
    }
    // Another user's policy only touches that user's tray icon.
    core.switchRequest = false;
    const int clears = core.clears.load();
    put(user(1));
    auto& s = build();
    VL::Store::MainStoreReader before(*main, false);
    s.newPolicyReceived(before, user(1));
    EXPECT_EQ(clears, core.clears.load());
    EXPECT_FALSE(core.switchRequest.load());
}

TEST_F(SchedulerUpkeepTest, PolicyThatDropsMoreThanAFifthOfManyHashesRequestsARebuildRunOnlyWhenForced)
{
    auto row = user(1);
    put(row);
    const std::int64_t settingsId = stored(L"u-1")->SettingsID;
    const struct {
        int before, after;
        bool rebuild;
    } cases[] = {
        {10001, 8000, true},    // 20.01 % removed
        {10001, 8001, false},   // just under a fifth
        {10001, 0, true},
        {10000, 0, false},      // not more than 10,000 per user
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.before << " -> " << c.after);
        setHashRows(settingsId, c.before);
        auto& s = build();
        {
            VL::Store::MainStoreReader before(*main, false);
            setHashRows(settingsId, c.after);
            s.newPolicyReceived(before, row);
        }
        ASSERT_EQ(c.rebuild, s.mainRebuildRequested());
        if (!c.rebuild) continue;
        LogCapture log;
        s.maintainMainDB(false);
        EXPECT_TRUE(s.mainRebuildRequested());
        EXPECT_TRUE(log.find(L"Rebuilding DB").empty());
        s.maintainMainDB(true);
        EXPECT_FALSE(s.mainRebuildRequested());
        EXPECT_EQ(1u, log.find(L"Rebuilding DB").size());
    }
}

TEST_F(SchedulerUpkeepTest, RequestedMaintenanceShrinksARealWriteAheadLog)
{
    put(user(1));
    const std::int64_t settingsId = stored(L"u-1")->SettingsID;
    auto& s = build();
    setHashRows(settingsId, 20000);
    ASSERT_GT(walSize(*main), 256u * 1024u);
    EXPECT_TRUE(s.maintainMainDB(false));   // never maintained yet: due at once
    EXPECT_EQ(0u, walSize(*main));
    setHashRows(settingsId, 20000);
    const auto grown = walSize(*main);
    ASSERT_GT(grown, 256u * 1024u);
    clock->advance(std::chrono::seconds(1800));
    EXPECT_FALSE(s.maintainMainDB(false));   // nothing requested, the last hour not passed
    EXPECT_EQ(grown, walSize(*main));
    {
        VL::Store::MainStoreReader before(*main, false);
        s.newPolicyReceived(before, user(1));   // requests maintenance
    }
    EXPECT_TRUE(s.maintainMainDB(false));
    EXPECT_LT(walSize(*main), grown / 10);
    EXPECT_FALSE(s.mainMaintenanceRequested());
    EXPECT_EQ(20000, VL::Store::MainStoreReader(*main, false).countAll<E::HashListsEntity>());
}

TEST_F(SchedulerUpkeepTest, RequestedMonitorRebuildRunsAlthoughMaintenanceRunsEveryTenMinutes)
{
    auto& s = build();
    s.requestMonitorRebuild();
    s.maintainMonitorDB();
    EXPECT_FALSE(s.monitorRebuildRequested());   // the first one at once
    s.requestMonitorRebuild();
    int calls = 0;
    // Maintenance every ten minutes and a bit, as the loop does it: the rebuild waits for its
    // hour since the last rebuild, then runs.
    while (s.monitorRebuildRequested() && calls < 10) {
        clock->advance(std::chrono::seconds(601));
        s.maintainMonitorDB();
        ++calls;
    }
    EXPECT_EQ(6, calls);
}

}  // namespace
