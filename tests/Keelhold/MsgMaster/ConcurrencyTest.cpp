// Several threads on one master at once, as the service has them: senders (UI handler,
// evaluation workers), key questions (workers), a logoff removing a client, and the stop,
// while the clients send requests of their own. Run under the thread sanitizer too.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <thread>

#include "MsgMasterSupport.h"

using namespace std::chrono;
using namespace MsgMasterTest;

TEST(MsgMasterConcurrency, SendsKeyQuestionsRemovalAndStopFromManyThreads)
{
    PeerStage stage;
    Received received;
    MsgMaster::Timings timings = shortTimings();
    timings.sendTimeoutMs = 5000;
    MsgMaster master(timings);
    master.setCallback(received.callback());
    master.setMonitor(1);
    ASSERT_TRUE(master.start());

    const std::array<std::wstring, 3> keys{L"A", L"B", L"C"};
    const std::array<std::string, 3> names{"a", "b", "c"};
    std::vector<std::string> chatter;
    for (int i = 0; i < 10; ++i) chatter.push_back("send 8\\t" + std::to_string(i));
    std::vector<std::shared_ptr<VL::Platform::ProcessHandle>> clients;
    for (std::size_t i = 0; i < keys.size(); ++i) {
        stage.writeScript(names[i], chatter);
        const std::int64_t pid = MsgMasterAccess::launchPeer(master, stage, keys[i], names[i]);
        ASSERT_GT(pid, 0);
        clients.push_back(VL::Platform::ProcessHandle::open(static_cast<pid_t>(pid)));
        ASSERT_TRUE(clients.back());
    }

    std::atomic<bool> stop{false};
    std::array<std::atomic<int>, 3> acknowledged{};
    std::vector<std::thread> threads;
    for (int t = 0; t < 3; ++t) {
        threads.emplace_back([&, t] {
            for (int n = 0; !stop.load(); ++n) {
                const std::size_t k = static_cast<std::size_t>(n + t) % keys.size();
                MsgProtocol message;
                message.appendUInt(3);
                message.appendString(L"event " + std::to_wstring(t) + L" " + std::to_wstring(n));
                if (master.sendMessage(keys[k], message)) ++acknowledged[k];
                std::this_thread::sleep_for(microseconds(200));
            }
        });
    }
    std::atomic<long> questions{0};
    threads.emplace_back([&] {
        while (!stop.load()) {
            for (const auto& key : keys) master.hasClient(key);
            ++questions;
        }
    });
    threads.emplace_back([&] {
        std::this_thread::sleep_for(milliseconds(400));
        master.removeClient(L"B");
    });

    std::this_thread::sleep_for(milliseconds(1000));
    // Two stops at once, while the senders still send.
    std::thread secondStop([&] { master.stopWaitingRequest(); });
    master.stopWaitingRequest();
    secondStop.join();
    stop = true;
    for (auto& thread : threads) thread.join();

    EXPECT_FALSE(master.isRunning());
    for (const auto& key : keys) EXPECT_FALSE(master.hasClient(key));
    EXPECT_GT(questions.load(), 0);
    // Every acknowledged message reached its client, and each client saw no other's.
    for (std::size_t i = 0; i < keys.size(); ++i) {
        const auto seen = events(stage.report(names[i]), "message");
        int events3 = 0;
        for (const auto& line : seen)
            if (line["id"] == 3) ++events3;
        EXPECT_GT(acknowledged[i].load(), 0) << names[i];
        EXPECT_GE(events3, acknowledged[i].load()) << names[i];
        EXPECT_LE(events3, acknowledged[i].load() + 1) << names[i];   // at most one answered too late
        EXPECT_FALSE(clients[i]->isAlive()) << names[i];
    }
    // The clients' own requests were served meanwhile.
    EXPECT_FALSE(received.items().empty());
}
