// The queue of users whose tray program must get its configuration again: each key once until
// taken, in push order, and a sender thread woken when there is work.
#include "Keelhold/UIHandler/UiResendQueue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

using VL::UIHandler::UiResendQueue;
using Keys = std::vector<std::wstring>;

TEST(UiResendQueue, KeysAreQueuedOnceUntilTaken)
{
    UiResendQueue queue;
    int hooked = 0;
    queue.setWakeHook([&] { ++hooked; });
    queue.push(L"HOST\\ann");
    queue.push(L"DOM\\bob");
    queue.push(L"HOST\\ann");
    queue.push(L"");
    queue.push(L"host\\ann");  // keys are compared exactly
    EXPECT_EQ(queue.size(), 3u);
    EXPECT_EQ(hooked, 3);
    EXPECT_EQ(queue.takeAll(), (Keys{L"HOST\\ann", L"DOM\\bob", L"host\\ann"}));
    EXPECT_EQ(queue.takeAll(), Keys{});

    // Taken keys may be queued again.
    queue.push(L"DOM\\bob");
    EXPECT_EQ(queue.takeAll(), Keys{L"DOM\\bob"});
    queue.setWakeHook({});
    queue.push(L"HOST\\ann");
    EXPECT_EQ(hooked, 4);
}

TEST(UiResendQueue, SenderWakesForAKeyOrWhenStopped)
{
    UiResendQueue queue;
    EXPECT_FALSE(queue.waitForKeys(std::chrono::milliseconds(20)));

    // A waiting sender sees a key pushed by another thread.
    std::atomic<bool> woke{false};
    std::thread sender([&] { woke = queue.waitForKeys(std::chrono::seconds(20)); });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    queue.push(L"HOST\\ann");
    sender.join();
    EXPECT_TRUE(woke);
    EXPECT_TRUE(queue.waitForKeys(std::chrono::seconds(20)));  // returns at once while a key waits
    queue.takeAll();

    // A sender being stopped is released without a key.
    const auto start = std::chrono::steady_clock::now();
    std::thread stopped([&] { woke = queue.waitForKeys(std::chrono::seconds(20)); });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    queue.wakeWaiters();
    stopped.join();
    EXPECT_FALSE(woke);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

TEST(UiResendQueue, ConcurrentPushesQueueEachKeyOnce)
{
    UiResendQueue queue;
    std::vector<std::thread> pushers;
    for (int t = 0; t < 4; ++t)
        pushers.emplace_back([&] {
            for (int i = 0; i < 500; ++i) queue.push(L"DOM\\user" + std::to_wstring(i % 50));
        });
    for (auto& p : pushers) p.join();
    const Keys keys = queue.takeAll();
    EXPECT_EQ(keys.size(), 50u);
    EXPECT_EQ(std::set<std::wstring>(keys.begin(), keys.end()).size(), 50u);
}
