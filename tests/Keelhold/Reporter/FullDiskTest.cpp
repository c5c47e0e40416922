// The event road when the data folder's disk fills up and empties again: the queue, the
// monitor store and the reports against the management server on 127.0.0.1, with the stores on
// a real small tmpfs.
#include "Keelhold/Reporter/EventsHandler.h"
#include "Keelhold/Reporter/Reporter.h"

#include "Platform/Clock/Clock.h"
#include "VlAgentCommon/Store/StoreFixture.h"
#include "VlAgentCommon/Strings/StringHelpers.h"
#include "support/SmallDisk.h"
#include "vlserver/ManagementServer.h"
#include "vlserver/MimeParts.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <thread>

using VL::Reporter::EventsHandler;
using VL::Store::MainStore;
using VL::Store::MonitorStore;
using VL::Test::LogCapture;
using VL::Test::SmallDisk;
namespace E = VL::DBAdapter::Entities;

namespace {

constexpr std::int64_t kNow = 5000;  // every window of the events has ended
const std::wstring kUser = L"storm-user";

std::unique_ptr<E::EventsEntity> event(const std::wstring& hash)
{
    auto e = std::make_unique<E::EventsEntity>(VL::Test::fullEvent());
    e->UserUUID = kUser;
    e->FileHash = hash;
    return e;
}

class FullDiskTest : public ::testing::Test {
protected:
    void SetUp() override { VL::Platform::Clock::setCurrent(VL::Platform::FixedClock::atSeconds(kNow)); }
    void TearDown() override { VL::Platform::Clock::setCurrent(nullptr); }

    template <class Store>
    std::unique_ptr<Store> open(const std::string& file)
    {
        auto store = std::make_unique<Store>(&Logger::instance(), &lock, VL::Test::widePath(data / file),
                                             VL::Test::fastTimings());
        EXPECT_TRUE(store->initialize());
        return store;
    }
    std::map<std::wstring, int> storedCounts(MonitorStore& monitor)
    {
        std::map<std::wstring, int> counts;
        VL::Store::MonitorStoreReader reader(monitor, false);
        for (const auto& row : reader.select<E::EventsEntity>()) counts[row->FileHash] += row->NumberOfEvents;
        return counts;
    }

    VL::Test::PrivateRoot root;
    VL::Test::TempDir dir;
    const std::filesystem::path data = dir / "vl_data";
    VL::Store::StoreLock lock;
};

// A statement that has to write fails on the full disk; that is the disk's fault, not the
// event's, so no event is given up while the disk stays full.
TEST_F(FullDiskTest, QueuedEventsWaitForRoomHoweverOftenTheStoreFails)
{
    const std::string refused = SmallDisk::run(data, 8 * 1024 * 1024, [&] {
        auto monitor = open<MonitorStore>("VlAgentMonitor.db");
        EventsHandler events(monitor.get());
        auto big = event(L"BIG");
        big->ProcessCommandline = std::wstring(1500000, L'c');  // more than the page cache holds
        events.addEvent(std::move(big));
        for (const wchar_t* hash : {L"A", L"B", L"C", L"D", L"E"}) events.addEvent(event(hash));
        SmallDisk::fill(data);
        for (int call = 0; call < EventsHandler::MaxFailedCalls + 2; ++call) {
            EXPECT_FALSE(events.moveToDB(0));
            EXPECT_EQ(6u, events.size());
        }
        SmallDisk::release(data);
        EXPECT_TRUE(events.moveToDB(0));
        EXPECT_EQ(0u, events.size());
        const std::map<std::wstring, int> expected = {{L"A", 1}, {L"B", 1}, {L"BIG", 1}, {L"C", 1}, {L"D", 1}, {L"E", 1}};
        EXPECT_EQ(expected, storedCounts(*monitor));
        monitor->terminate();
    });
    if (!refused.empty()) GTEST_SKIP() << "no small disk of our own: " << refused;
}

// Denied starts keep coming while the disk fills up right after a report was sent: the server
// accepted it but its rows could not be deleted. Until there is room nothing is stored and
// nothing is sent; afterwards every event reaches the server exactly once.
TEST_F(FullDiskTest, AStormOverAFullDiskLosesNoEventAndReportsNoneTwice)
{
    VL::TestServer::ManagementServer server;
    constexpr int kProducers = 4;
    constexpr int kPerProducer = 400;
    constexpr int kHashes = 25;
    const std::string refused = SmallDisk::run(data, 4 * 1024 * 1024, [&] {
        auto main = open<MainStore>("VlAgentMain.db");
        auto monitor = open<MonitorStore>("VlAgentMonitor.db");
        MainStore::setDefaultStore(main.get());
        MonitorStore::setDefaultStore(monitor.get());
        {
            E::SettingsEntity row;
            row.UserUUID = kUser;
            row.UserSID = L"S-1-22-1-1000";
            row.UserName = L"storm";
            row.MachineUUID = L"machine-uuid";
            row.ServerHost = toWide(server.apiBase());
            VL::Store::MainStoreWriter writer(*main);
            auto copy = std::make_unique<E::SettingsEntity>(row);
            ASSERT_GT(writer.addOrUpdateEntity(copy), 0);
            ASSERT_TRUE(writer.commit());
        }
        EventsHandler events(monitor.get());
        std::atomic<int> producing{kProducers};
        std::atomic<bool> filled{false};
        std::vector<std::thread> producers;
        for (int p = 0; p < kProducers; ++p) {
            producers.emplace_back([&, p] {
                for (int i = 0; i < kPerProducer; ++i) {
                    // The second half comes while the disk is full (the wait is bounded).
                    for (int wait = 0; i == kPerProducer / 2 && !filled.load() && wait < 6000; ++wait) {
                        std::this_thread::sleep_for(std::chrono::milliseconds(10));
                    }
                    events.addEvent(event(L"HASH" + std::to_wstring((p * kPerProducer + i) % kHashes)));
                    std::this_thread::sleep_for(std::chrono::milliseconds(5));
                }
                --producing;
            });
        }
        // The disk fills up between a flush that stored rows and the report that sends them, and
        // stays full for a few rounds while the starts go on.
        constexpr int kFullRounds = 6;
        int fillRound = -1;
        LogCapture log;
        bool settled = false;
        for (int round = 0; round < 2000 && !settled; ++round) {
            events.moveToDB(5);
            if (fillRound < 0 && round >= 2 && !storedCounts(*monitor).empty()) {
                SmallDisk::fill(data);
                fillRound = round;
                filled = true;
            }
            {
                VL::Store::MainStoreReader mainReader(*main, false);
                VL::Store::MonitorStoreReader monitorReader(*monitor, false);
                VL::Reporter::Reporter::reportEvents(mainReader, monitorReader, kUser);
            }
            if (fillRound >= 0 && round == fillRound + kFullRounds) SmallDisk::release(data);
            settled = fillRound >= 0 && round > fillRound + kFullRounds && producing.load() == 0 &&
                      events.size() == 0 && storedCounts(*monitor).empty();
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        for (std::thread& t : producers) t.join();
        EXPECT_TRUE(settled) << "events were still queued or stored at the end";
        EXPECT_TRUE(log.has(L"Couldn't delete already reported events for user 'storm-user'.", L"ERROR"))
            << "the disk did not fill up between a report and its deletion";

        std::map<std::string, int> reported;
        for (const auto& request : server.requestsOf(toUtf8(kUser))) {
            for (const auto& part : VL::TestServer::mimeLeafParts(request.request.body)) {
                if (VL::TestServer::mimeMediaType(part.header("Content-Type")) != "application/x-vlmx-report-entry") continue;
                reported[part.header("File-Hash")] += std::stoi(part.header("Number-Of-Events"));
            }
        }
        std::map<std::string, int> produced;
        for (int n = 0; n < kProducers * kPerProducer; ++n) ++produced["HASH" + std::to_string(n % kHashes)];
        EXPECT_EQ(produced, reported);
        monitor->terminate();
        main->terminate();
    });
    if (!refused.empty()) GTEST_SKIP() << "no small disk of our own: " << refused;
}

}  // namespace
