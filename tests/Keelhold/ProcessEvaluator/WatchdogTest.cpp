// The watchdog's answer with the real evaluation: four requests whose evaluation is blocked
// (the pool's handler holds them, as a worker stuck in the kernel would be) are answered at
// their budget with the decision for content of no known hash, exactly once each, and a
// replacement worker serves the next request with the full decision.
#include "EvaluationFixture.h"
#include "Platform/Process/ChildProcess.h"

#include "Keelhold/ProcessEvaluator/EventWorker.h"
#include "Keelhold/ProcessProvider/ProcessProvider.h"
#include "support/Eventually.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <condition_variable>
#include <map>
#include <mutex>

using VL::ProcessProvider::PROCESS_IDENTIFIER;
using VL::ProcessProvider::ProcessEvent;
using VL::ProcessProvider::ReplyEvent;
using namespace std::chrono_literals;
namespace En = VL::Enums;

// Each case builds its own stores and pool. Requests tagged 1 to 4 get stuck in the handler and
// must be answered late, then tag 100 passes straight through to the evaluation. The two cases
// expect opposite verdicts on each path, so an answer from the wrong path cannot pass for the
// right one.
TEST(Watchdog, AnswersABlockedEvaluationAtItsBudgetWithTheNoHashDecision)
{
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: the evaluation reads another process's token and files";
    VL::Test::ChildProcess child({std::filesystem::canonical("/bin/sleep").string(), "600"});
    ASSERT_GT(child.pid(), 0);
    struct Case {
        const char* name;
        bool lockdown;
        bool lateBlock;  // the decision without the hash
        bool fullBlock;  // with it
    };
    // Lockdown refuses content without a hash, though its hash is inventoried; by default a
    // hash rule that denies it cannot apply without the hash.
    for (const Case& c : {Case{"lockdown, inventoried", true, true, false},
                          Case{"default allow, denied by hash", false, false, true}}) {
        SCOPED_TRACE(c.name);
        VL::Test::TestStores stores;
        auto system = VL::Test::TestStores::systemUser();
        system.IsLockdownEnabled = c.lockdown;
        if (c.lockdown) system.RequestedLockdownMode = En::ClientLockdownMode::Enabled;
        const std::int64_t id = stores.addUser(system);
        const auto image = stores.dir / "program";
        VL::Test::writeImage(image, "program");
        const std::wstring hash = VL::Test::hashOf(image);
        if (c.lockdown) {
            VL::Store::ScanStoreWriter writer(*stores.scan);
            auto row = std::make_unique<VL::DBAdapter::Entities::InventoryEntity>();
            row->Hash = hash;
            row->FileSize = 1;
            writer.addOrUpdateEntity(row);
            ASSERT_TRUE(writer.commit());
        } else {
            stores.addHashRule(id, system.UserUUID, L"rule-deny", En::PolicyRuleType::DenyExecution,
                               En::ExtendedTrust::Undefined, hash);
        }

        // Declared before the pool and so destroyed after it, because the handler and the replies
        // use these by reference.
        std::mutex mutex;
        std::condition_variable changed;
        bool released = false;
        // A list for each tag, so that a second answer shows up as a second element instead of
        // overwriting the first.
        std::map<std::uint64_t, std::vector<bool>> verdicts;  // by parentProcessId
        VL::ProcessProvider::ProcessProvider pool([&](const ProcessEvent& e) {
            if (e.parentProcessId < 100) {
                std::unique_lock lock(mutex);
                // The wait gives up the mutex, so replies can be recorded meanwhile. The 20 s
                // limit frees the handlers even when a failed assertion leaves the test before the
                // release. The lock ends with this block, since the evaluation's reply takes the
                // same mutex.
                changed.wait_for(lock, 20s, [&] { return released; });
            }
            VL::ProcessEvaluator::ProcessManager::eventWorker(e);
        });
        pool.setLateHandler([](const ProcessEvent& e) { VL::ProcessEvaluator::ProcessManager::lateVerdict(e); });
        pool.start();
        const auto submit = [&](std::uint64_t tag, std::chrono::milliseconds dueIn) {
            ProcessEvent e;
            e.processId = static_cast<std::uint32_t>(child.pid());
            // All five requests name the same child process, so the tag travels in this field and
            // comes back in the reply's identifier.
            e.parentProcessId = tag;
            e.fileHandle = VL::Platform::SharedHandle::adopt(::open(image.c_str(), O_RDONLY | O_CLOEXEC));
            e.userToken = VL::Platform::Token::ofProcess(child.pid());
            e.processHandle = VL::Platform::ProcessHandle::open(child.pid());
            e.imagePath = VL::Test::ntPath(image);
            e.fromDriver = true;
            // Back-dated so that exactly dueIn of the budget is left: with a budget of 8 s and
            // dueIn of 1 s, the request counts as held since 7 s ago.
            e.heldAt = VL::ProcessProvider::VerdictClock::now() - VL::ProcessProvider::VerdictBudget + dueIn;
            e.reply = [&](const PROCESS_IDENTIFIER& id, bool block, const ReplyEvent&) {
                std::lock_guard lock(mutex);
                verdicts[id.parentProcessId].push_back(block);
                // This also wakes the blocked handlers, but their predicate still finds released
                // false and they wait on.
                changed.notify_all();
                return true;
            };
            pool.submitEvent(e);
        };
        const auto count = [&] {
            std::lock_guard lock(mutex);
            // Counts the tags answered, not the answers: a duplicate does not raise it and is
            // caught by the size checks at the end.
            return verdicts.size();
        };
        const auto begin = std::chrono::steady_clock::now();
        for (std::uint64_t tag = 1; tag <= 4; ++tag) submit(tag, 1s);
        ASSERT_TRUE(VL::Test::eventually([&] { return count() == 4; }, 6s));
        const auto late = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - begin);
        std::printf("four blocked evaluations were answered by the watchdog after %lld ms (budget 1000 ms)\n",
                    static_cast<long long>(late.count()));
        // The clock starts before the first submit, so 1000 ms is the expected minimum, less 50 ms
        // of tolerance.
        EXPECT_GE(late, 950ms);
        EXPECT_LT(late, 3s);
        EXPECT_EQ(pool.workerCount(), VL::ProcessProvider::ProcessProviderPool::WORKER_COUNT);

        // All four original workers are still blocked: a replacement takes this one.
        submit(100, 5s);
        // Waiting 4 s stays below this request's 5 s budget, so the answer cannot be the
        // watchdog's.
        ASSERT_TRUE(VL::Test::eventually([&] { return count() == 5; }, 4s));
        {
            // The lock must end before the stop: the handlers need the mutex to leave their wait,
            // and so do any replies.
            std::lock_guard lock(mutex);
            released = true;
        }
        changed.notify_all();
        pool.stop();
        std::lock_guard lock(mutex);
        for (std::uint64_t tag = 1; tag <= 4; ++tag) {
            // Checked only after the release and the stop, when the freed evaluations have had
            // their chance to answer a second time.
            ASSERT_EQ(verdicts[tag].size(), 1u) << tag << ": exactly one answer";
            EXPECT_EQ(verdicts[tag][0], c.lateBlock) << tag;
        }
        ASSERT_EQ(verdicts[100].size(), 1u);
        EXPECT_EQ(verdicts[100][0], c.fullBlock);
    }
}
