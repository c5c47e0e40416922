/*
 * Runs store readers and writers on several threads and checks what they see of each other's
 * transactions. The first test ties two tables together by one number, so a half-visible write
 * shows as a mismatch. The second lets several writers compete and counts the rows at the end.
 * Threads are joined before the final counts are taken.
 */
#include <atomic>
#include <thread>

#include "StoreFixture.h"

namespace {

using namespace VL::Test;
using VL::Store::MainStore;
using VL::Store::MainStoreReader;
using VL::Store::MainStoreWriter;

// One writer changes two tables in each transaction (one more PathLists row, and the Settings
// row's LastEvent set to the new row count); readers on other threads must never see the two
// disagree, and never see either go backwards.
TEST_F(StoreFixture, ReadersNeverSeeAPartialOrOlderWrite)
{
    auto store = makeStore<MainStore>("stress.db");
    std::int64_t settingsID = 0;
    {
        MainStoreWriter writer(*store);
        auto user = std::make_unique<E::SettingsEntity>(fullSettings());
        // Zero matches the empty PathLists table, so the two tables agree before the first reader
        // starts.
        user->LastEvent = 0;
        settingsID = writer.addOrUpdateEntity(user);
        ASSERT_GT(settingsID, 0);
        ASSERT_TRUE(writer.commit());
    }
    constexpr int kWrites = 60;
    constexpr int kReaders = 4;
    std::atomic<bool> done{false};
    std::atomic<int> failures{0};
    std::atomic<long> reads{0};
    std::vector<std::thread> readers;
    for (int r = 0; r < kReaders; ++r) {
        readers.emplace_back([&] {
            std::int64_t lastSeen = 0;
            for (int i = 0; i < 200000 && !done.load(); ++i) {
                // A new reader in each round can see newer commits, while the three reads within
                // one round must all agree. The settings are read before and after the count, so a
                // change slipping in between is noticed.
                MainStoreReader reader(*store, false);
                auto settings = reader.selectEntity<E::SettingsEntity>(settingsID);
                const int rows = reader.countAll<E::PathListsEntity>();
                auto settingsAgain = reader.selectSettingsEntityByUUIDOrSID(L"uuid-1");
                if (settings == nullptr || settingsAgain == nullptr || settings->LastEvent != rows ||
                    settingsAgain->LastEvent != rows || rows < lastSeen) {
                    // The thread counts its failure and stops; the main thread checks the total
                    // after joining.
                    ++failures;
                    return;
                }
                lastSeen = rows;
                ++reads;
            }
        });
    }
    for (int w = 1; w <= kWrites; ++w) {
        MainStoreWriter writer(*store);
        auto row = path(L"u", L"p" + std::to_wstring(w));
        ASSERT_GT(writer.addOrUpdateEntity(row), 0);
        auto settings = writer.uncommittedReader().selectEntity<E::SettingsEntity>(settingsID);
        ASSERT_NE(nullptr, settings);
        auto changed = VL::DBAdapter::Entities::makeSettingsEntityCopy(*settings);
        // Turn w adds row number w, so after the third commit there are three rows and LastEvent
        // is 3.
        changed->LastEvent = w;
        ASSERT_EQ(settingsID, writer.addOrUpdateEntity(changed));
        ASSERT_TRUE(writer.commit());
    }
    done = true;
    for (std::thread& t : readers) {
        t.join();
    }
    EXPECT_EQ(0, failures.load());
    // Makes sure the readers really completed rounds, as zero failures would mean nothing without
    // them.
    EXPECT_GT(reads.load(), kReaders);
    MainStoreReader last(*store, false);
    EXPECT_EQ(kWrites, last.countAll<E::PathListsEntity>());
    // The reader named last is still open and accounts for the one that is subtracted.
    EXPECT_EQ(0, store->totalReaders() - 1);
}

// Writers on several threads are serialised by the slot; none loses its row.
TEST_F(StoreFixture, WritersOfOneStoreTakeTurns)
{
    auto store = makeStore<MainStore>("writers.db");
    constexpr int kThreads = 3;
    constexpr int kPerThread = 10;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // The thread number is captured by value, because the loop goes on changing t while the
        // thread runs.
        threads.emplace_back([&, t] {
            for (int i = 0; i < kPerThread; ++i) {
                MainStoreWriter writer(*store);
                // Thread and turn together make each path unique, from "0-0" to "2-9", so the
                // final count of 30 shows a lost row.
                auto row = path(L"u", std::to_wstring(t) + L"-" + std::to_wstring(i));
                EXPECT_GT(writer.addOrUpdateEntity(row), 0);
                EXPECT_TRUE(writer.commit());
            }
        });
    }
    for (std::thread& t : threads) {
        t.join();
    }
    MainStoreReader reader(*store, false);
    EXPECT_EQ(kThreads * kPerThread, reader.countAll<E::PathListsEntity>());
}

}  // namespace
