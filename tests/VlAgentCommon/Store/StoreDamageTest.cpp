// The store when its file system fails it (a full disk) and when it is terminated under a
// thread that waits for its write slot.
#include <atomic>
#include <functional>
#include <optional>
#include <thread>

#include "StoreFixture.h"
#include "support/SmallDisk.h"

namespace {

using namespace VL::Test;
using VL::Store::MainStore;
using VL::Store::MainStoreReader;
using VL::Store::MainStoreWriter;
using namespace std::chrono_literals;

std::vector<std::wstring> pathsOf(MainStore& store)
{
    MainStoreReader reader(store, false);
    std::vector<std::wstring> paths;
    for (const auto& row : reader.selectFiltered<E::PathListsEntity>(L"u")) paths.push_back(row->Path);
    return paths;
}

// A statement that a full disk fails makes SQLite roll the whole write back: the rest of that
// write must not go to the file statement by statement, and the next write works.
TEST_F(StoreFixture, AWriteThatAFullDiskRolledBackTakesNoMoreRowsAndTheNextWriteWorks)
{
    const auto disk = dir / "small";
    const std::string refused = SmallDisk::run(disk, 512 * 1024, [&] {
        MainStore store(&Logger::instance(), &lock, widePath(disk / "main.db"), fastTimings());
        ASSERT_TRUE(store.initialize());
        {
            MainStoreWriter writer(store);
            auto row = path(L"u", L"before");
            ASSERT_GT(writer.addOrUpdateEntity(row), 0);
            ASSERT_TRUE(writer.commit());
        }
        SmallDisk::fill(disk);
        LogCapture log;
        {
            MainStoreWriter writer(store);
            // Larger than the page cache: the statement itself has to write, and fails.
            auto huge = path(L"u", std::wstring(1500000, L'h'));
            EXPECT_EQ(0, writer.addOrUpdateEntity(huge));
            SmallDisk::release(disk);
            auto after = path(L"u", L"after the failure");
            EXPECT_EQ(0, writer.addOrUpdateEntity(after));
            EXPECT_FALSE(writer.commit());
        }
        EXPECT_TRUE(log.has(L"was rolled back by the database after a failure; the rest of this write is refused.", L"ERROR"));
        EXPECT_EQ(std::vector<std::wstring>{L"before"}, pathsOf(store));
        {
            MainStoreWriter writer(store);
            auto row = path(L"u", L"next");
            ASSERT_GT(writer.addOrUpdateEntity(row), 0);
            EXPECT_TRUE(writer.commit());
        }
        EXPECT_EQ((std::vector<std::wstring>{L"before", L"next"}), pathsOf(store));
        store.terminate();
    });
    if (!refused.empty()) GTEST_SKIP() << "no small disk of our own: " << refused;
}

// A writer or a maintenance step that passed the store's state check and then waited for the
// slot may get it only after terminate has closed the store: it fails with an error, never
// aborts and never publishes a version into the closed store. Which thread wins the slot is up
// to the scheduler, so each operation is tried until the terminate has come first once.
TEST_F(StoreFixture, AWriteOrMaintenanceThatWaitedThroughTerminateFails)
{
    const struct {
        const char* name;
        std::function<bool(MainStore&)> run;  // true when it did its work
    } operations[] = {
        {"writer",
         [](MainStore& store) {
             try {
                 MainStoreWriter writer(store);
                 return true;
             } catch (const std::runtime_error& e) {
                 EXPECT_STREQ("The Store was terminated while this thread waited to write to it!", e.what());
                 return false;
             }
         }},
        {"maintainDB",
         [](MainStore& store) {
             bool otherReaders = false;
             bool unmetCondition = false;
             const bool reopened = store.maintainDB(0, false, otherReaders, unmetCondition);
             return reopened || otherReaders || unmetCondition;
         }},
        {"rebuildDB", [](MainStore& store) { return store.rebuildDB(); }},
        {"advanceVersion",
         [](MainStore& store) {
             const std::int32_t before = store.currentVersion();
             store.advanceVersion();
             return store.currentVersion() > before;
         }},
    };
    int file = 0;
    for (const auto& operation : operations) {
        SCOPED_TRACE(operation.name);
        bool terminatedFirst = false;
        for (int attempt = 0; attempt < 50 && !terminatedFirst; ++attempt) {
            auto store = makeStore<MainStore>("race-" + std::to_string(++file) + ".db");
            std::optional<MainStoreWriter> holder;
            holder.emplace(*store);
            std::atomic<bool> started{false};
            bool worked = true;
            LogCapture log;
            std::thread waiter([&] {
                started = true;
                worked = operation.run(*store);
            });
            while (!started.load()) std::this_thread::yield();
            std::this_thread::sleep_for(20ms);  // the waiter now waits for the slot
            holder.reset();
            store->terminate();
            waiter.join();
            EXPECT_EQ(0u, store->state());
            EXPECT_EQ(0, store->currentVersion());
            EXPECT_EQ(0u, store->liveVersions());
            const bool refusedLine = log.has(L"was terminated while this thread waited for its write lock", L"ERROR");
            EXPECT_NE(worked, refusedLine);
            terminatedFirst = refusedLine;
        }
        EXPECT_TRUE(terminatedFirst) << "the terminate never took the slot first";
    }
}

}  // namespace
