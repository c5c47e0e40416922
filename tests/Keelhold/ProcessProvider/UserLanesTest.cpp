// The lanes of reads of what a user controls: a read answers within the deadline or is
// unknown; a user's stuck reads cost only that user, up to the per-user thread cap, after
// which the user's reads fail at once; another user's lane answers meanwhile; a stuck thread
// that comes back frees its place.
#include "support/Eventually.h"
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "Keelhold/ProcessProvider/UserLanes.h"

using namespace std::chrono_literals;
using VL::ProcessProvider::UserLanes;

namespace {

class Gate {
public:
    void open()
    {
        {
            std::lock_guard lock(_mutex);
            _open = true;
        }
        _cv.notify_all();
    }
    void pass()
    {
        std::unique_lock lock(_mutex);
        _cv.wait_for(lock, 20s, [this] { return _open; });
    }

private:
    std::mutex _mutex;
    std::condition_variable _cv;
    bool _open = false;
};

// Uids of no account: the lanes only key on them.
constexpr uid_t Stalling = 4000001;
constexpr uid_t Other = 4000002;

}  // namespace

TEST(UserLanes, AStuckUserCostsOnlyThemselvesAndNoMoreThreadsThanTheCap)
{
    auto& lanes = UserLanes::instance();
    int value = 0;
    EXPECT_TRUE(lanes.run(Other, [&] { value = 7; }));
    EXPECT_EQ(value, 7);
    EXPECT_FALSE(lanes.run(Other, [] { throw 1; }));

    Gate gate;
    std::atomic<int> entered{0};
    const auto stuck = [&] {
        ++entered;
        gate.pass();
    };
    // Each waits its deadline, then its thread is left to it.
    for (std::size_t i = 0; i < UserLanes::ThreadsPerUser; ++i) {
        const auto begin = std::chrono::steady_clock::now();
        EXPECT_FALSE(lanes.run(Stalling, stuck, 200ms));
        const auto waited = std::chrono::steady_clock::now() - begin;
        EXPECT_GE(waited, 190ms);
        EXPECT_LT(waited, 2s);
    }
    EXPECT_EQ(lanes.stuckOf(Stalling), UserLanes::ThreadsPerUser);
    EXPECT_LE(lanes.threadsOf(Stalling), UserLanes::ThreadsPerUser);

    // At the cap: at once, without a thread more.
    bool ran = false;
    const auto begin = std::chrono::steady_clock::now();
    EXPECT_FALSE(lanes.run(Stalling, [&] { ran = true; }, 5s));
    EXPECT_LT(std::chrono::steady_clock::now() - begin, 100ms);
    EXPECT_FALSE(ran);
    EXPECT_LE(lanes.threadsOf(Stalling), UserLanes::ThreadsPerUser);

    // Another user is served meanwhile, and the watchdog's thread never waits.
    EXPECT_TRUE(lanes.run(Other, [&] { value = 8; }));
    EXPECT_EQ(value, 8);
    {
        UserLanes::NoWaits noWaits;
        EXPECT_FALSE(lanes.run(Other, [&] { value = 9; }));
    }

    // Back from the stall: the threads end and the user's reads work again.
    gate.open();
    ASSERT_TRUE(VL::Test::eventually([&] { return lanes.stuckOf(Stalling) == 0; }));
    EXPECT_TRUE(lanes.run(Stalling, [&] { value = 10; }));
    EXPECT_EQ(value, 10);
    EXPECT_EQ(entered, static_cast<int>(UserLanes::ThreadsPerUser));
}

// A posted read never holds its caller: its continuation runs once, after the read or at the
// deadline (then never again when the stuck read comes back).
TEST(UserLanes, APostedReadHandsOnOnceAtItsEndOrAtItsDeadline)
{
    constexpr uid_t Posting = 4000003;
    auto& lanes = UserLanes::instance();
    struct Outcome {
        std::atomic<int> calls{0};
        std::atomic<bool> inTime{false};
        std::atomic<bool> onCaller{false};
    };
    const auto caller = std::this_thread::get_id();
    const auto recorder = [&](Outcome& outcome) {
        return [&outcome, caller](bool inTime) {
            outcome.inTime = inTime;
            outcome.onCaller = std::this_thread::get_id() == caller;
            ++outcome.calls;
        };
    };
    Outcome quick, stuck;
    int value = 0;
    ASSERT_TRUE(lanes.post(Posting, [&] { value = 5; }, recorder(quick)));
    ASSERT_TRUE(VL::Test::eventually([&] { return quick.calls == 1; }));
    EXPECT_TRUE(quick.inTime);
    EXPECT_FALSE(quick.onCaller);
    EXPECT_EQ(value, 5);

    Gate gate;
    const auto begin = std::chrono::steady_clock::now();
    ASSERT_TRUE(lanes.post(Posting, [&] { gate.pass(); }, recorder(stuck), 200ms));
    EXPECT_LT(std::chrono::steady_clock::now() - begin, 100ms) << "the caller waited on the read";
    ASSERT_TRUE(VL::Test::eventually([&] { return stuck.calls == 1; }, 3s));
    EXPECT_GE(std::chrono::steady_clock::now() - begin, 190ms);
    EXPECT_FALSE(stuck.inTime);
    EXPECT_EQ(lanes.stuckOf(Posting), 1u);
    gate.open();
    ASSERT_TRUE(VL::Test::eventually([&] { return lanes.stuckOf(Posting) == 0; }));
    EXPECT_EQ(stuck.calls, 1);
}
