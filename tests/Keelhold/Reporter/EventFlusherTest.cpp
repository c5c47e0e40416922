#include "Keelhold/Reporter/EventFlusher.h"

#include "Keelhold/Reporter/EventsHandler.h"
#include "VlAgentCommon/Store/StoreFixture.h"
#include "support/Eventually.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

using VL::Reporter::EventFlusher;
using VL::Reporter::EventsHandler;
using VL::Store::MonitorStore;
namespace E = VL::DBAdapter::Entities;
using namespace std::chrono_literals;

namespace {

class EventFlusherTest : public VL::Test::StoreFixture {
protected:
    void SetUp() override { monitor = makeStore<MonitorStore>("monitor.db"); }

    void add(EventsHandler& events, int n)
    {
        auto e = std::make_unique<E::EventsEntity>(VL::Test::fullEvent());
        e->FileHash = L"H" + std::to_wstring(n);
        events.addEvent(std::move(e));
    }
    // The stored hashes in the order of their rows.
    std::vector<std::wstring> stored()
    {
        VL::Store::MonitorStoreReader reader(*monitor, false);
        auto rows = reader.select<E::EventsEntity>();
        std::sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a->EventID < b->EventID; });
        std::vector<std::wstring> hashes;
        for (const auto& row : rows) hashes.push_back(row->FileHash);
        return hashes;
    }

    std::unique_ptr<MonitorStore> monitor;
};

}  // namespace

// Nobody asks for a move: the flusher commits what is queued, and a move of the Scheduler's
// at the same time neither loses nor reorders an event.
TEST_F(EventFlusherTest, QueuedEventsReachTheStoreByThemselvesInTheirOrder)
{
    constexpr int Count = 300;
    EventsHandler events(monitor.get());
    EventFlusher flusher(events, 5ms);
    std::atomic<bool> adding{true};
    std::thread scheduler([&] {
        while (adding.load()) {
            events.moveToDB(5);
            std::this_thread::sleep_for(1ms);
        }
    });
    std::vector<std::wstring> expected;
    for (int i = 0; i < Count; ++i) {
        add(events, i);
        expected.push_back(L"H" + std::to_wstring(i));
        if (i % 50 == 0) std::this_thread::sleep_for(10ms);
    }
    adding = false;
    scheduler.join();
    EXPECT_TRUE(VL::Test::eventually([&] { return events.size() == 0 && stored().size() == Count; }, 30s));
    EXPECT_EQ(expected, stored());
}

// A stop does not wait for the interval; what is still queued stays for the shutdown's move.
TEST_F(EventFlusherTest, AStopEndsThePauseAndLeavesTheQueueToTheShutdown)
{
    EventsHandler events(monitor.get());
    {
        EventFlusher flusher(events, std::chrono::hours(1));
        add(events, 1);
        flusher.stop();
    }
    EXPECT_EQ(1u, events.size());
    EXPECT_TRUE(stored().empty());
    EXPECT_TRUE(events.moveToDB(0));
    EXPECT_EQ(std::vector<std::wstring>{L"H1"}, stored());
}
