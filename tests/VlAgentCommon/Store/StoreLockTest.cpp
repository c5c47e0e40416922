/*
 * Checks the lock that gives out one write slot for each database adapter type. A thread may hold
 * one slot at a time: a second request by a holder fails at once, while a thread without a slot
 * waits for the one it names. The tests use real threads and bounded waits to tell refusing from
 * waiting.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "VlAgentCommon/Store/Stores.h"

namespace {

using VL::DBAdapter::MainDBAdapter;
using VL::DBAdapter::MonitorDBAdapter;
using VL::DBAdapter::ScanDBAdapter;
using VL::Store::StoreLock;

TEST(StoreLockTest, AHolderIsRefusedAtOnceWhateverItAsksFor)
{
    StoreLock lock;
    ASSERT_TRUE(lock.acquireLock(typeid(MainDBAdapter)));
    EXPECT_FALSE(lock.acquireLock(typeid(MonitorDBAdapter)));
    // Even its own slot is refused to the holder; waiting for it would never end.
    EXPECT_FALSE(lock.acquireLock(typeid(MainDBAdapter)));
    EXPECT_TRUE(lock.holdsLock(typeid(MainDBAdapter)));
    EXPECT_FALSE(lock.holdsLock(typeid(ScanDBAdapter)));
    EXPECT_FALSE(lock.holdsLock(typeid(int)));
    // Another thread gets the other slots without waiting.
    std::thread other([&] {
        EXPECT_TRUE(lock.acquireLock(typeid(ScanDBAdapter)));
        EXPECT_FALSE(lock.holdsLock(typeid(MainDBAdapter)));
        lock.releaseLock();
        // A type that has no slot is refused even to a thread that holds nothing.
        EXPECT_FALSE(lock.acquireLock(typeid(int)));
    });
    other.join();
    lock.releaseLock();
    EXPECT_FALSE(lock.holdsLock(typeid(MainDBAdapter)));
}

TEST(StoreLockTest, WaitersGetTheirOwnSlotOnlyWhenItIsReleased)
{
    StoreLock lock;
    ASSERT_TRUE(lock.acquireLock(typeid(MainDBAdapter)));
    std::atomic<bool> releaseScan{false};
    std::thread scanHolder([&] {
        ASSERT_TRUE(lock.acquireLock(typeid(ScanDBAdapter)));
        // At most 500 rounds of 10 ms, about 5 s, so a failed assertion in the test cannot leave
        // this thread running forever.
        for (int i = 0; i < 500 && !releaseScan; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        lock.releaseLock();
    });
    // Gives the other thread time to take the scan slot, so that the scan waiter below finds it
    // occupied.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    auto mainWaiter = std::async(std::launch::async, [&] {
        const bool got = lock.acquireLock(typeid(MainDBAdapter));
        lock.releaseLock();
        return got;
    });
    auto scanWaiter = std::async(std::launch::async, [&] {
        const bool got = lock.acquireLock(typeid(ScanDBAdapter));
        lock.releaseLock();
        return got;
    });
    EXPECT_EQ(std::future_status::timeout, mainWaiter.wait_for(std::chrono::milliseconds(100)));
    // Must run on this thread, which is the one that holds the main slot.
    lock.releaseLock();
    ASSERT_EQ(std::future_status::ready, mainWaiter.wait_for(std::chrono::seconds(5)));
    EXPECT_TRUE(mainWaiter.get());
    // Releasing the main slot woke the scan waiter too, which went back to waiting.
    EXPECT_EQ(std::future_status::timeout, scanWaiter.wait_for(std::chrono::milliseconds(100)));
    releaseScan = true;
    ASSERT_EQ(std::future_status::ready, scanWaiter.wait_for(std::chrono::seconds(5)));
    EXPECT_TRUE(scanWaiter.get());
    scanHolder.join();
}

TEST(StoreLockDeathTest, ReleasingWithoutHoldingIsFatal)
{
    // This style runs the test binary anew for the death check instead of only forking, which is
    // the reliable way once threads are involved.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    StoreLock lock;
    EXPECT_DEATH(lock.releaseLock(), "Tried to release a lock that was not acquired.");
}

}  // namespace
