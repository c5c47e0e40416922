/*
 * Queues events in an EventsHandler, moves them to a real monitor database with moveToDB and
 * compares the stored rows with what was queued. The fixture prepares the database file with a
 * trigger that rejects one hash, then opens the store on it, so a test can provoke a failed insert
 * by choosing that hash. A stepping clock makes time limits run out without real waiting. What
 * moveToDB returns, what size() still counts and what the log says together show whether an event
 * was stored, kept or given up.
 */
#include "Keelhold/Reporter/EventsHandler.h"

#include "Platform/Clock/Clock.h"
#include "VlAgentCommon/Store/StoreFixture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

using VL::Reporter::EventsHandler;
using VL::Store::MonitorStore;
using VL::Store::MonitorStoreReader;
using VL::Test::LogCapture;
namespace E = VL::DBAdapter::Entities;

namespace {

// Moves one second forward at every reading, so a time limit stops after a known number of events.
class SteppingClock final : public VL::Platform::Clock {
public:
    std::chrono::system_clock::time_point now() const override
    {
        // The reading itself advances the time, so the counter is mutable under a const now() and
        // atomic in case several threads read it.
        return std::chrono::system_clock::time_point(std::chrono::seconds(1000000 + _ticks.fetch_add(1)));
    }

private:
    mutable std::atomic<std::int64_t> _ticks{0};
};

// First and last time are equal, which is a valid span; two calls with the same hash and time give
// events that share one row.
std::unique_ptr<E::EventsEntity> event(const std::wstring& hash, std::int64_t time = 1500)
{
    auto e = std::make_unique<E::EventsEntity>(VL::Test::fullEvent());
    e->FileHash = hash;
    e->TimeOfFirstEvent = e->TimeOfLastEvent = time;
    return e;
}

class EventsHandlerTest : public VL::Test::StoreFixture {
protected:
    void SetUp() override
    {
        // Inserts of the hash "POISON" fail inside the write, as a full disk or a broken row would.
        {
            // The tables have to exist before the trigger can name Events, and the commit comes
            // before the store opens the same file.
            VL::DBAdapter::MonitorDBAdapter db(&Logger::instance());
            ASSERT_EQ(VL::Enums::DBCode::OK, db.initialize(VL::Test::widePath(dir / "monitor.db")));
            ASSERT_EQ(VL::Enums::DBCode::OK, db.beginTransaction(true));
            ASSERT_EQ(VL::Enums::DBCode::OK, db.createTables());
            ASSERT_EQ(SQLITE_OK, VL::Test::rawExec(db.handle(),
                                                   "CREATE TRIGGER poison BEFORE INSERT ON Events "
                                                   "WHEN NEW.FileHash = 'POISON' BEGIN SELECT RAISE(ABORT, 'poison'); END;"));
            ASSERT_EQ(VL::Enums::DBCode::OK, db.commitTransaction());
        }
        monitor = makeStore<MonitorStore>("monitor.db");
    }

    // Lists a hash once for each event counted in its row, so a row of AAAA with NumberOfEvents 2
    // gives two entries. The size of the result is therefore the number of events stored, however
    // they were grouped into rows.
    std::vector<std::wstring> storedHashes()
    {
        MonitorStoreReader reader(*monitor, false);
        std::vector<std::wstring> hashes;
        for (const auto& row : reader.select<E::EventsEntity>()) {
            for (int i = 0; i < row->NumberOfEvents; ++i) hashes.push_back(row->FileHash);
        }
        return hashes;
    }

    std::unique_ptr<MonitorStore> monitor;
};

}  // namespace

TEST_F(EventsHandlerTest, AnEmptyQueueOpensNoWriter)
{
    EventsHandler handler;   // no default monitor store is set: opening a writer would throw
    EXPECT_TRUE(handler.moveToDB(0));
    EXPECT_TRUE(handler.moveToDB(5));
    // A null event is ignored, so it never takes a place in the queue.
    handler.addEvent(nullptr);
    EXPECT_EQ(handler.size(), 0u);
}

TEST_F(EventsHandlerTest, EqualEventsAggregateAndInvalidOnesAreDropped)
{
    LogCapture log;
    EventsHandler handler(monitor.get());
    handler.addEvent(event(L"AAAA"));
    handler.addEvent(event(L"AAAA"));   // same group: increments the first row
    handler.addEvent(event(L"BBBB"));
    auto invalid = event(L"CCCC");
    // The last event now lies at 1499, before the first at 1500.
    invalid->TimeOfLastEvent = invalid->TimeOfFirstEvent - 1;
    handler.addEvent(std::move(invalid));
    EXPECT_TRUE(handler.moveToDB(0));
    EXPECT_EQ(handler.size(), 0u);

    MonitorStoreReader reader(*monitor, false);
    const auto rows = reader.select<E::EventsEntity>();
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0]->FileHash, L"AAAA");
    EXPECT_EQ(rows[0]->NumberOfEvents, 2);
    EXPECT_EQ(rows[1]->FileHash, L"BBBB");
    EXPECT_TRUE(log.has(L"Invalid time constraints for a new event!.", L"ERROR"));
    // The message counts events, not rows: two AAAA and one BBBB make 3 in two rows, and the
    // dropped CCCC is left out.
    EXPECT_TRUE(log.has(L"3 events flushed to DB. Time for using MonitorStoreWriter=", L"DEBUG"));
}

TEST_F(EventsHandlerTest, AnOnlyInvalidEventRollsTheWriteBack)
{
    EventsHandler handler(monitor.get());
    auto invalid = event(L"AAAA");
    invalid->ReportWindowStart = -1;
    handler.addEvent(std::move(invalid));
    const auto versionBefore = monitor->currentVersion();
    // Dropping an invalid event is no failure: the call still returns true, though it had nothing
    // to commit.
    EXPECT_TRUE(handler.moveToDB(0));
    EXPECT_EQ(monitor->currentVersion(), versionBefore);   // nothing committed
    EXPECT_TRUE(storedHashes().empty());
}

TEST_F(EventsHandlerTest, AFailedInsertKeepsTheEventAndTheRestUntilItIsDroppedAfterThreeCalls)
{
    LogCapture log;
    EventsHandler handler(monitor.get());
    handler.addEvent(event(L"AAAA"));
    handler.addEvent(event(L"POISON"));
    handler.addEvent(event(L"BBBB"));

    EXPECT_FALSE(handler.moveToDB(0));          // AAAA stored and committed, then the failure ends the call
    EXPECT_EQ(storedHashes(), (std::vector<std::wstring>{L"AAAA"}));
    EXPECT_EQ(handler.size(), 2u);
    EXPECT_FALSE(handler.moveToDB(0));          // second failure: nothing stored, nothing lost
    EXPECT_EQ(handler.size(), 2u);
    EXPECT_FALSE(log.has(L"was dropped", L"ERROR"));

    // Attempts are counted per call, because a call ends at its first failed insert. BBBB waits
    // behind POISON all this time, and the call that gives POISON up still returns false, so BBBB
    // is stored only by the next one.
    EXPECT_FALSE(handler.moveToDB(0));          // third failure: given up
    EXPECT_TRUE(log.has(L"could not be stored in 3 attempts and was dropped.", L"ERROR"));
    EXPECT_EQ(handler.size(), 1u);

    EXPECT_TRUE(handler.moveToDB(0));
    EXPECT_EQ(storedHashes(), (std::vector<std::wstring>{L"AAAA", L"BBBB"}));
    EXPECT_EQ(handler.size(), 0u);
}

TEST_F(EventsHandlerTest, TheTimeLimitLeavesTheRestQueuedInOrder)
{
    LogCapture log;
    SteppingClock clock;
    EventsHandler handler(monitor.get(), &clock);
    for (int i = 0; i < 10; ++i) handler.addEvent(event(L"H" + std::to_wstring(i), 1100 + i));

    // With one second per clock reading, the limit of 5 is used up after five events; H5 to H9
    // stay queued.
    EXPECT_FALSE(handler.moveToDB(5));
    EXPECT_EQ(storedHashes(), (std::vector<std::wstring>{L"H0", L"H1", L"H2", L"H3", L"H4"}));
    EXPECT_EQ(handler.size(), 5u);
    EXPECT_TRUE(log.has(L"5 events flushed to DB. Time for using MonitorStoreWriter=", L"DEBUG"));
    EXPECT_TRUE(log.has(L"Time limit reached=1.", L"DEBUG"));

    // A limit of 0 means no limit: the clock goes on stepping, yet all five remaining events are
    // moved.
    EXPECT_TRUE(handler.moveToDB(0));
    EXPECT_EQ(storedHashes(),
              (std::vector<std::wstring>{L"H0", L"H1", L"H2", L"H3", L"H4", L"H5", L"H6", L"H7", L"H8", L"H9"}));
}

TEST_F(EventsHandlerTest, AFullQueueDropsItsOldestEvent)
{
    LogCapture log;
    EventsHandler handler(monitor.get());
    for (std::size_t i = 0; i < EventsHandler::MaxQueuedEvents; ++i) {
        auto e = std::make_unique<E::EventsEntity>();
        e->NumberOfEvents = static_cast<std::int32_t>(i);
        handler.addEvent(std::move(e));
    }
    // Exactly MaxQueuedEvents events still fit; only the next one pushes another out, so the size
    // stays the same and one message is logged.
    EXPECT_FALSE(log.has(L"The event queue is full"));
    handler.addEvent(event(L"NEWEST"));
    EXPECT_EQ(handler.size(), EventsHandler::MaxQueuedEvents);
    EXPECT_EQ(log.find(L"The event queue is full (100000 events): the oldest event was dropped.", L"ERROR").size(), 1u);
}

TEST_F(EventsHandlerTest, WorkersAddWhileTheSchedulerMoves)
{
    EventsHandler handler(monitor.get());
    std::atomic<bool> producing{true};
    std::thread mover([&] {
        while (producing) handler.moveToDB(1);
    });
    std::vector<std::thread> workers;
    for (int w = 0; w < 4; ++w) {
        workers.emplace_back([&handler, w] {
            // Each worker uses one hash and 50 different times, so its events repeat and can be
            // counted into shared rows.
            for (int i = 0; i < 300; ++i) handler.addEvent(event(L"W" + std::to_wstring(w), 1100 + i % 50));
        });
    }
    for (auto& t : workers) t.join();
    // The flag falls only after the workers have ended, and the mover is joined before the last
    // move, which takes whatever its final round left behind.
    producing = false;
    mover.join();
    EXPECT_TRUE(handler.moveToDB(0));
    // Counts events rather than rows, so grouping does not matter: 4 workers with 300 events each
    // must give 1200.
    EXPECT_EQ(storedHashes().size(), 4u * 300u);
}
