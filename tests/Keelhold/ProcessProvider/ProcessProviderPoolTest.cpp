#include "support/Eventually.h"
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "Keelhold/ProcessProvider/ProcessProvider.h"
#include "Keelhold/ProcessProvider/ProcessProviderPool.h"

using namespace std::chrono_literals;
using VL::ProcessProvider::ProcessEvent;
using VL::ProcessProvider::ProcessProvider;
using VL::ProcessProvider::ProcessProviderPool;
using VL::ProcessProvider::PROCESS_IDENTIFIER;
using VL::ProcessProvider::ReplyEvent;

namespace {

// A gate tasks wait at until the test opens it (bounded: a broken test must not hang).
class Gate {
public:
    void open() {
        {
            std::lock_guard lock(_mutex);
            _open = true;
        }
        _cv.notify_all();
    }
    void pass() {
        std::unique_lock lock(_mutex);
        _cv.wait_for(lock, 5s, [this] { return _open; });
    }

private:
    std::mutex _mutex;
    std::condition_variable _cv;
    bool _open = false;
};

using VL::Test::eventually;

// Verdicts as the driver would see them.
struct Verdicts {
    std::mutex mutex;
    std::vector<std::pair<std::uint64_t, bool>> received;

    ProcessEvent event(std::uint64_t pid) {
        ProcessEvent e;
        e.processId = pid;
        e.parentProcessId = pid * 10;
        e.reply = [this](const PROCESS_IDENTIFIER& id, bool block, const ReplyEvent&) {
            std::lock_guard lock(mutex);
            received.emplace_back(id.processId, block);
            return true;
        };
        return e;
    }
    std::size_t count() {
        std::lock_guard lock(mutex);
        return received.size();
    }
};

}  // namespace

TEST(ProcessProviderPool, RunsTasksInTheOrderTheyWereQueued) {
    ProcessProviderPool pool;
    pool.start();
    // Three workers held at the gate leave one to take the queue, strictly in turn.
    Gate gate;
    std::atomic<int> held{0};
    for (int i = 0; i < 3; ++i) {
        pool.enqueue(0, [&] {
            ++held;
            gate.pass();
        });
    }
    ASSERT_TRUE(eventually([&] { return held == 3; }));
    std::vector<int> order;
    for (int i = 0; i < 20; ++i) pool.enqueue(0, [&order, i] { order.push_back(i); });
    ASSERT_TRUE(eventually([&] { return pool.queuedCount() == 0; }));
    gate.open();
    pool.stop();
    std::vector<int> expected(20);
    for (int i = 0; i < 20; ++i) expected[static_cast<std::size_t>(i)] = i;
    EXPECT_EQ(order, expected);
}

// One worker left to three users' queues: it serves them in turn, each user's tasks in the
// order they were queued, so a user's long queue does not go before another's first task.
TEST(ProcessProviderPool, ServesTheUsersInTurnAndEachUsersTasksInTheirOrder) {
    ProcessProviderPool pool;
    pool.start();
    Gate held, last;
    std::atomic<int> waiting{0};
    for (int i = 0; i < 3; ++i) {
        pool.enqueue(7, [&] {
            ++waiting;
            held.pass();
        });
    }
    pool.enqueue(7, [&] {
        ++waiting;
        last.pass();
    });
    ASSERT_TRUE(eventually([&] { return waiting == 4; }));
    std::mutex mutex;
    std::string order;
    const auto task = [&](std::string name) {
        return [&, name] {
            std::lock_guard lock(mutex);
            order += name + " ";
        };
    };
    for (int i = 0; i < 6; ++i) pool.enqueue(1000, task("a" + std::to_string(i)));
    for (int i = 0; i < 3; ++i) pool.enqueue(1001, task("b" + std::to_string(i)));
    pool.enqueue(0, task("root"));
    // The rest of admitted work goes before its user's newer tasks.
    ASSERT_TRUE(ProcessProviderPool::resume(pool.shared(), 1001, task("b-rest")));
    last.open();
    ASSERT_TRUE(eventually([&] { return pool.queuedCount() == 0; }));
    held.open();
    pool.stop();
    EXPECT_EQ(order, "a0 b-rest root a1 b0 a2 b1 a3 b2 a4 a5 ");
}

// A user's queue holds QueuedPerUser tasks: the next one is refused (the caller answers it from
// what is known), another user's is queued, and the rest of admitted work passes the cap.
TEST(ProcessProviderPool, AUsersQueueIsCappedAndOnlyTheirs) {
    ProcessProviderPool pool;
    pool.start();
    Gate gate;
    std::atomic<int> waiting{0};
    for (std::size_t i = 0; i < ProcessProviderPool::WORKER_COUNT; ++i) {
        pool.enqueue(1000, [&] {
            ++waiting;
            gate.pass();
        });
    }
    ASSERT_TRUE(eventually([&] { return waiting == 4; }));
    std::atomic<int> ran{0};
    for (std::size_t i = 0; i < ProcessProviderPool::QueuedPerUser; ++i)
        EXPECT_TRUE(pool.enqueue(1000, [&] { ++ran; }));
    EXPECT_FALSE(pool.enqueue(1000, [&] { ++ran; }));
    EXPECT_EQ(pool.queuedCountOf(1000), ProcessProviderPool::QueuedPerUser);
    EXPECT_TRUE(pool.enqueue(1001, [&] { ++ran; }));
    EXPECT_TRUE(ProcessProviderPool::resume(pool.shared(), 1000, [&] { ++ran; }));
    gate.open();
    pool.stop();
    EXPECT_EQ(ran, static_cast<int>(ProcessProviderPool::QueuedPerUser) + 2);
}

TEST(ProcessProviderPool, RunsAtMostFourTasksAtOnce) {
    ProcessProviderPool pool;
    pool.start();
    pool.start();  // a running pool gets no further threads
    EXPECT_EQ(pool.workerCount(), 4u);
    std::mutex mutex;
    std::condition_variable cv;
    int running = 0;
    int most = 0;
    for (int i = 0; i < 12; ++i) {
        pool.enqueue(0, [&] {
            std::unique_lock lock(mutex);
            most = std::max(most, ++running);
            cv.notify_all();
            // Wait until the pool is full, so a fifth concurrent task would be seen.
            cv.wait_for(lock, 200ms, [&] { return running >= 4; });
            lock.unlock();
            std::this_thread::sleep_for(5ms);
            lock.lock();
            --running;
        });
    }
    pool.stop();
    EXPECT_EQ(most, 4);
    EXPECT_EQ(pool.workerCount(), 0u);
    pool.stop();  // stopping a stopped pool does nothing
    EXPECT_TRUE(pool.isStopped());
}

TEST(ProcessProviderPool, StopDeliversEveryQueuedVerdict) {
    Verdicts verdicts;
    ProcessProvider provider([](const ProcessEvent& e) {
        std::this_thread::sleep_for(2ms);
        e.reply(e, e.processId % 2 == 0, ReplyEvent{});
    });
    provider.start();
    for (std::uint64_t pid = 1; pid <= 40; ++pid) provider.submitEvent(verdicts.event(pid));
    provider.stop();
    EXPECT_EQ(verdicts.count(), 40u);
    EXPECT_EQ(provider.queuedCount(), 0u);
}

TEST(ProcessProviderPool, TasksQueuedWhileStoppedRunAfterTheNextStart) {
    ProcessProviderPool pool;
    pool.start();
    pool.stop();
    std::atomic<int> ran{0};
    for (int i = 0; i < 6; ++i) pool.enqueue(0, [&] { ++ran; });
    std::this_thread::sleep_for(30ms);
    EXPECT_EQ(ran, 0);
    EXPECT_EQ(pool.queuedCount(), 6u);
    pool.start();
    EXPECT_FALSE(pool.isStopped());
    EXPECT_TRUE(eventually([&] { return ran == 6; }));
    pool.stop();
    // And again: a pool can be started any number of times.
    pool.start();
    pool.enqueue(0, [&] { ++ran; });
    pool.stop();
    EXPECT_EQ(ran, 7);
}

TEST(ProcessProviderPool, AFailingEvaluationIsAllowedOnceAndTheWorkersGoOn) {
    Verdicts verdicts;
    ProcessProvider provider([](const ProcessEvent& e) {
        switch (e.processId) {
            case 1: throw std::runtime_error("no default store");
            case 2:
                e.reply(e, true, ReplyEvent{});
                throw std::runtime_error("failed after the verdict");
            case 3: throw 42;  // not even a standard exception
            default: e.reply(e, true, ReplyEvent{});
        }
    });
    provider.start();
    for (std::uint64_t pid = 1; pid <= 4; ++pid) provider.submitEvent(verdicts.event(pid));
    // More than four failures: no worker was lost to them.
    for (std::uint64_t pid = 11; pid <= 16; ++pid) {
        ProcessEvent e = verdicts.event(1);
        e.processId = 1;
        provider.submitEvent(e);
    }
    provider.submitEvent(verdicts.event(5));
    provider.stop();

    std::map<std::uint64_t, std::vector<bool>> byPid;
    for (auto& [pid, block] : verdicts.received) byPid[pid].push_back(block);
    EXPECT_EQ(byPid[1], std::vector<bool>(7, false));  // the fallback: allow
    EXPECT_EQ(byPid[2], std::vector<bool>{true});      // its own verdict stands, no second one
    EXPECT_EQ(byPid[3], std::vector<bool>{false});
    EXPECT_EQ(byPid[4], std::vector<bool>{true});
    EXPECT_EQ(byPid[5], std::vector<bool>{true});

    // A plain task that throws does not end its worker either.
    ProcessProviderPool pool;
    pool.start();
    std::atomic<int> ran{0};
    for (int i = 0; i < 8; ++i) pool.enqueue(0, [] { throw std::logic_error("bad task"); });
    pool.enqueue(0, [&] { ++ran; });
    pool.stop();
    EXPECT_EQ(ran, 1);
}

TEST(ProcessProviderPool, ShutdownClearsActiveAndSetsShutdown) {
    ProcessProvider provider([](const ProcessEvent&) {});
    EXPECT_FALSE(provider.isActive());
    EXPECT_FALSE(provider.isShutdown());
    EXPECT_TRUE(provider.isStopped());
    provider.shutdown();
    EXPECT_FALSE(provider.isActive());
    EXPECT_TRUE(provider.isShutdown());
}

TEST(ProcessProviderPool, StopWaitsForARequestAnsweredOffTheWorkers) {
    // The handler hands the request to a thread of its own (as a slow image read does) and
    // returns at once; the verdict comes later, through the producer that stop() must not
    // outlive. A request that finished on its worker holds nothing.
    Verdicts verdicts;
    Gate gate;
    std::thread reader;
    ProcessProvider provider([&](const ProcessEvent& e) {
        if (e.processId == 2) {
            e.reply(e, false, ReplyEvent{});
            return;
        }
        reader = std::thread([&gate, e] {
            gate.pass();
            e.reply(e, true, ReplyEvent{});
        });
    });
    provider.start();
    provider.submitEvent(verdicts.event(1));
    provider.submitEvent(verdicts.event(2));
    ASSERT_TRUE(eventually([&] { return verdicts.count() == 1; }));

    std::atomic<bool> stopped{false};
    std::thread stopper([&] {
        provider.stop();
        stopped = true;
    });
    std::this_thread::sleep_for(200ms);
    EXPECT_FALSE(stopped.load());  // the read still holds the request
    gate.open();
    stopper.join();
    reader.join();
    EXPECT_TRUE(stopped.load());
    ASSERT_EQ(verdicts.count(), 2u);
    EXPECT_EQ(verdicts.received.back(), (std::pair<std::uint64_t, bool>{1, true}));
}

// Four requests whose evaluation never returns in time (workers stuck in the kernel): the
// watchdog answers each at its budget with the late handler, exactly once, replaces the stuck
// workers, and a fifth request is served by a replacement while the four are still stuck. Their
// late answers, once the gate opens, are dropped.
TEST(ProcessProviderPool, TheWatchdogAnswersStuckRequestsAtTheirBudgetAndReplacesTheirWorkers) {
    Gate gate;
    std::atomic<int> lateRuns{0};
    ProcessProvider provider([&](const ProcessEvent& e) {
        if (e.processId < 100) gate.pass();  // a worker stuck in a request
        e.reply(e, false, ReplyEvent{});
    });
    provider.setLateHandler([&](const ProcessEvent& e) {
        ++lateRuns;
        e.reply(e, true, ReplyEvent{});
    });
    provider.start();
    Verdicts verdicts;
    const auto dueIn = [](ProcessEvent e, std::chrono::milliseconds after) {
        e.heldAt = VL::ProcessProvider::VerdictClock::now() - VL::ProcessProvider::VerdictBudget + after;
        return e;
    };
    const auto start = std::chrono::steady_clock::now();
    for (std::uint64_t pid = 1; pid <= 4; ++pid) provider.submitEvent(dueIn(verdicts.event(pid), 500ms));
    ASSERT_TRUE(eventually([&] { return verdicts.count() == 4; }, 5s));
    EXPECT_GE(std::chrono::steady_clock::now() - start, 450ms);
    EXPECT_EQ(provider.replacedCount(), 4u);
    EXPECT_EQ(provider.workerCount(), ProcessProviderPool::WORKER_COUNT);

    provider.submitEvent(dueIn(verdicts.event(100), 5s));
    ASSERT_TRUE(eventually([&] { return verdicts.count() == 5; }, 3s));
    gate.open();
    std::this_thread::sleep_for(200ms);
    provider.stop();
    std::lock_guard lock(verdicts.mutex);
    ASSERT_EQ(verdicts.received.size(), 5u);
    for (const auto& [pid, block] : verdicts.received) EXPECT_EQ(block, pid < 100) << pid;
    EXPECT_EQ(lateRuns, 4);

    // The watchdog runs at a raised priority (root may raise it), so load does not starve it.
    if (::geteuid() == 0) {
        int nice = 0;
        bool found = false;
        for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
            std::ifstream comm(task.path() / "comm");
            std::string name;
            std::getline(comm, name);
            if (name != "vl-watchdog") continue;
            std::ifstream stat(task.path() / "stat");
            std::string line;
            std::getline(stat, line);
            std::istringstream fields(line.substr(line.rfind(')') + 2));
            std::string field;
            for (int i = 3; i <= 19 && fields >> field; ++i) {
                if (i == 19) nice = std::stoi(field);
            }
            found = true;
        }
        ASSERT_TRUE(found);
        EXPECT_EQ(nice, -10);
    }
}

// Workers busy with one user's requests and that user's queue full: their further requests are
// answered at once by the late handler (never allowed unjudged), another user's waits its turn
// and gets the evaluation's verdict.
TEST(ProcessProviderPool, RequestsPastTheirUsersCapAreAnsweredAtOnceFromWhatIsKnown) {
    Gate gate;
    std::atomic<int> lateRuns{0};
    std::atomic<std::size_t> held{0};
    ProcessProvider provider([&](const ProcessEvent& e) {
        if (e.starter == 1000) {
            ++held;
            gate.pass();
        }
        e.reply(e, false, ReplyEvent{});
    });
    provider.setLateHandler([&](const ProcessEvent& e) {
        ++lateRuns;
        e.reply(e, true, ReplyEvent{});
    });
    provider.start();
    Verdicts verdicts;
    const auto of = [&](std::uint64_t pid, uid_t uid) {
        ProcessEvent e = verdicts.event(pid);
        e.starter = uid;
        return e;
    };
    const std::size_t admitted = ProcessProviderPool::WORKER_COUNT + ProcessProviderPool::QueuedPerUser;
    for (std::uint64_t pid = 1; pid <= ProcessProviderPool::WORKER_COUNT; ++pid) provider.submitEvent(of(pid, 1000));
    ASSERT_TRUE(eventually([&] { return held == ProcessProviderPool::WORKER_COUNT; }));
    for (std::uint64_t pid = ProcessProviderPool::WORKER_COUNT + 1; pid <= admitted; ++pid)
        provider.submitEvent(of(pid, 1000));
    ASSERT_EQ(provider.queuedCountOf(1000), ProcessProviderPool::QueuedPerUser);
    for (std::uint64_t pid = 500; pid < 503; ++pid) provider.submitEvent(of(pid, 1000));
    provider.submitEvent(of(900, 1001));
    ASSERT_TRUE(eventually([&] { return verdicts.count() == 3; }, 2s)) << "the requests past the cap waited";
    EXPECT_EQ(lateRuns, 3);
    gate.open();
    ASSERT_TRUE(eventually([&] { return verdicts.count() == admitted + 4; }, 5s));
    provider.stop();
    std::lock_guard lock(verdicts.mutex);
    for (const auto& [pid, block] : verdicts.received) EXPECT_EQ(block, pid >= 500 && pid < 503) << pid;
    EXPECT_EQ(lateRuns, 3);
}
