// The per-start budget where it can be broken: a hash that must give up at its deadline (a
// sparse 1 TiB image, which no machine hashes within it), the slow-reads facility's bounds and
// its one answer per start, and a large image that leaves the pool's worker at once while its
// start is answered from another thread.
#include "EvaluationFixture.h"
#include "Platform/Process/ChildProcess.h"

#include "Keelhold/ProcessEvaluator/EventWorker.h"
#include "Keelhold/ProcessEvaluator/SlowReads.h"
#include "Platform/File/UniqueFd.h"
#include "support/Eventually.h"
#include "support/FileText.h"
#include "support/TestAccount.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

using VL::ProcessEvaluator::SlowReads;
using VL::ProcessProvider::PROCESS_IDENTIFIER;
using VL::ProcessProvider::ProcessEvent;
using VL::ProcessProvider::ReplyEvent;
using namespace std::chrono_literals;
namespace Process = VL::ProcessProvider::Process;
namespace En = VL::Enums;

namespace {

// A copy of a small program padded with a hole to `size` bytes: no disk is used.
bool sparseCopy(const std::filesystem::path& program, const std::filesystem::path& target, off_t size)
{
    std::error_code ec;
    std::filesystem::copy_file(program, target, std::filesystem::copy_options::overwrite_existing, ec);
    return !ec && ::truncate(target.c_str(), size) == 0;
}

constexpr off_t OneTiB = off_t(1) << 40;

// A latch a test opens to let a blocked read go on.
class Gate {
public:
    void open()
    {
        std::lock_guard lock(_mutex);
        _open = true;
        _changed.notify_all();
    }
    void wait()
    {
        std::unique_lock lock(_mutex);
        _changed.wait_for(lock, 30s, [this] { return _open; });
    }

private:
    std::mutex _mutex;
    std::condition_variable _changed;
    bool _open = false;
};

}  // namespace

// The hash looks at its deadline before each piece and stops there; a deadline already
// passed reads nothing. A file it can finish is hashed as without a deadline.
TEST(StartBudget, AHashGivesUpAtItsDeadline)
{
    VL::Test::TempDir dir;
    const auto huge = dir / "huge";
    if (!sparseCopy("/bin/true", huge, OneTiB)) GTEST_SKIP() << "no sparse 1 TiB file here";
    const VL::Platform::UniqueFd fd(::open(huge.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(fd);

    std::string hash = "left over";
    const auto begin = Process::HashClock::now();
    EXPECT_EQ(Process::hashFileContents(fd.get(), hash, begin + 300ms), Process::HashGaveUp);
    EXPECT_TRUE(hash.empty());
    EXPECT_GE(Process::HashClock::now(), begin + 300ms);

    EXPECT_EQ(Process::hashFileContents(fd.get(), hash, begin - 1s), Process::HashGaveUp);
    SignerInfo signer;
    EXPECT_FALSE(Process::readFromProcessFileHandle(fd.get(), hash, signer, begin - 1s));

    const VL::Platform::UniqueFd small(::open("/bin/true", O_RDONLY | O_CLOEXEC));
    std::string whole, bounded;
    const auto size = Process::hashFileContents(small.get(), whole);
    ASSERT_GT(size, 0);
    EXPECT_EQ(Process::hashFileContents(small.get(), bounded, Process::HashClock::now() + 60s), size);
    EXPECT_EQ(bounded, whole);
}

// Fair and bounded: one user's reads take one thread at a time, however many they queue, so
// another user's read runs at once beside them; a user's full queue refuses a further read at
// once (its caller judges it); a read whose ticket was claimed meanwhile (the watchdog answered
// its start) is skipped.
TEST(SlowReads, UsersAreServedInTurnOnOneThreadEachAndAClaimedReadIsSkipped)
{
    SlowReads reads(2);
    Gate gate;
    std::atomic<int> aStarted{0}, bRan{0}, skippedRan{0};
    const auto ticket = [] { return std::make_shared<SlowReads::Ticket>(); };
    constexpr uid_t A = 4100001, B = 4100002;
    const auto blocked = [&] {
        ++aStarted;
        gate.wait();  // a read blocked in a file system
    };
    // One read runs, the rest fill A's queue.
    ASSERT_TRUE(reads.submit(A, ticket(), blocked));
    ASSERT_TRUE(VL::Test::eventually([&] { return aStarted == 1; }));
    for (std::size_t i = 0; i < SlowReads::QueuedPerUser; ++i) ASSERT_TRUE(reads.submit(A, ticket(), blocked));
    EXPECT_FALSE(reads.submit(A, ticket(), [&] { ++skippedRan; })) << "A's queue is full";

    // B's read runs beside A's stuck one, though A has more queued and was first.
    ASSERT_TRUE(reads.submit(B, ticket(), [&] { ++bRan; }));
    EXPECT_TRUE(VL::Test::eventually([&] { return bRan == 1; }));
    EXPECT_EQ(aStarted, 1);
    // Claimed before a thread took it: never run.
    const auto answered = ticket();
    ASSERT_TRUE(answered->claim());
    ASSERT_TRUE(reads.submit(B, answered, [&] { ++skippedRan; }));
    ASSERT_TRUE(reads.submit(B, ticket(), [&] { ++bRan; }));
    EXPECT_TRUE(VL::Test::eventually([&] { return bRan == 2; }));
    EXPECT_EQ(aStarted, 1);

    gate.open();
    ASSERT_TRUE(VL::Test::eventually([&] { return reads.busy() == 0; }));
    EXPECT_EQ(aStarted, static_cast<int>(SlowReads::QueuedPerUser + 1));
    EXPECT_EQ(skippedRan, 0);
}

// The same with the evaluation, under lockdown: user A's starts of sparse 1 TiB images (their
// hashes give up at their budget) keep a thread for seconds, and user B's large inventoried
// program, started meanwhile, is still hashed and allowed; A's are refused at their budget.
TEST(StartBudget, OneUsersSparseImagesDoNotMakeAnotherUsersLargeImageGoWithoutItsHash)
{
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: the evaluation reads other processes' tokens and files";
    std::string why;
    const auto account = VL::Test::TestAccount::create(why);
    if (!account) GTEST_SKIP() << why;
    const std::string sleep = std::filesystem::canonical("/bin/sleep").string();
    VL::Test::ChildProcess userA({sleep, "600"}, account->uid(), account->gid());
    VL::Test::ChildProcess userB({sleep, "600"});
    ASSERT_GT(userA.pid(), 0);
    ASSERT_GT(userB.pid(), 0);
    VL::Test::TestStores stores;
    auto system = VL::Test::TestStores::systemUser();
    system.IsLockdownEnabled = true;
    system.RequestedLockdownMode = En::ClientLockdownMode::Enabled;
    stores.addUser(system);
    std::vector<std::filesystem::path> sparse;
    for (int i = 0; i < 3; ++i) {
        sparse.push_back(stores.dir / ("sparse" + std::to_string(i)));
        if (!sparseCopy("/bin/true", sparse.back(), OneTiB)) GTEST_SKIP() << "no sparse 1 TiB file here";
    }
    // Above the large-image bound, quick to hash: a hole of 64 MiB after the program.
    const auto large = stores.dir / "large";
    ASSERT_TRUE(sparseCopy("/bin/true", large, 64 << 20));
    {
        VL::Store::ScanStoreWriter writer(*stores.scan);
        auto row = std::make_unique<VL::DBAdapter::Entities::InventoryEntity>();
        row->Hash = VL::Test::hashOf(large);
        row->FileSize = 64 << 20;
        writer.addOrUpdateEntity(row);
        ASSERT_TRUE(writer.commit());
    }

    struct Answer {
        std::mutex mutex;
        int calls = 0;
        bool block = false;
        std::wstring hash;
    };
    std::vector<std::unique_ptr<Answer>> answers;
    const auto start = [&](const VL::Test::ChildProcess& child, const std::filesystem::path& image,
                           std::chrono::milliseconds dueIn) {
        answers.push_back(std::make_unique<Answer>());
        Answer* answer = answers.back().get();
        ProcessEvent e;
        e.processId = static_cast<std::uint32_t>(child.pid());
        e.fileHandle = VL::Platform::SharedHandle::adopt(::open(image.c_str(), O_RDONLY | O_CLOEXEC));
        e.userToken = VL::Platform::Token::ofProcess(child.pid());
        e.processHandle = VL::Platform::ProcessHandle::open(child.pid());
        e.imagePath = VL::Test::ntPath(image);
        e.fromDriver = true;
        e.heldAt = VL::ProcessProvider::VerdictClock::now() - VL::ProcessProvider::VerdictBudget + dueIn;
        e.reply = [answer](const PROCESS_IDENTIFIER&, bool b, const ReplyEvent&) {
            std::lock_guard lock(answer->mutex);
            ++answer->calls;
            answer->block = b;
            return true;
        };
        VL::ProcessEvaluator::ProcessManager::eventWorker(e);
    };
    // A's reads hold their thread until their budget; B's has room to be hashed on a loaded machine.
    for (const auto& image : sparse) start(userA, image, 3s);
    const auto bStarted = std::chrono::steady_clock::now();
    start(userB, large, 6s);
    Answer& b = *answers.back();
    ASSERT_TRUE(VL::Test::eventually([&] {
        std::lock_guard lock(b.mutex);
        return b.calls > 0;
    }, 10s));
    const auto bWaited = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - bStarted);
    std::printf("user B's large image was answered after %lld ms beside user A's sparse reads\n",
                static_cast<long long>(bWaited.count()));
    {
        std::lock_guard lock(b.mutex);
        EXPECT_FALSE(b.block) << "judged without its hash: lockdown refused it";
    }
    for (std::size_t i = 0; i + 1 < answers.size(); ++i) {
        Answer& a = *answers[i];
        ASSERT_TRUE(VL::Test::eventually([&] {
            std::lock_guard lock(a.mutex);
            return a.calls > 0;
        }, 15s));
    }
    std::this_thread::sleep_for(500ms);
    for (const auto& answer : answers) {
        std::lock_guard lock(answer->mutex);
        EXPECT_EQ(answer->calls, 1);
    }
    for (std::size_t i = 0; i + 1 < answers.size(); ++i) {
        std::lock_guard lock(answers[i]->mutex);
        EXPECT_TRUE(answers[i]->block) << "A's sparse image " << i << " without a hash under lockdown";
    }
    ASSERT_TRUE(VL::Test::eventually([&] { return SlowReads::instance().busy() == 0; }, 15s));
}

// A start of a sparse 1 TiB image leaves the pool's worker at once: eventWorker returns before
// the verdict, which a slow-reads thread gives once the hash gave up at the start's deadline,
// judged as content of no known hash (a hash rule for the image's content does not apply, a
// path rule does).
TEST(StartBudget, ALargeImageLeavesTheWorkerAndIsJudgedByPathAtItsDeadline)
{
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: the evaluation reads another process's token and files";
    VL::Test::ChildProcess child({std::filesystem::canonical("/bin/sleep").string(), "600"});
    ASSERT_GT(child.pid(), 0);
    VL::Test::TestStores stores;
    auto system = VL::Test::TestStores::systemUser();
    const std::int64_t id = stores.addUser(system);
    stores.addPathRule(system.UserUUID, L"rule-path-deny", En::PolicyRuleType::DenyExecution,
                       L".*\\\\path-denied-huge");
    // Its small content is denied by hash: the copy before the padding.
    const auto original = stores.dir / "original";
    std::filesystem::copy_file("/bin/true", original);
    stores.addHashRule(id, system.UserUUID, L"rule-hash-deny", En::PolicyRuleType::DenyExecution,
                       En::ExtendedTrust::Undefined, VL::Test::hashOf(original));

    struct Case {
        const char* file;
        bool blocked;
    };
    for (const Case& c : {Case{"huge", false}, Case{"path-denied-huge", true}}) {
        SCOPED_TRACE(c.file);
        VL::Test::LogLines log;
        const auto image = stores.dir / c.file;
        if (!sparseCopy("/bin/true", image, OneTiB)) GTEST_SKIP() << "no sparse 1 TiB file here";
        ProcessEvent e;
        e.processId = static_cast<std::uint32_t>(child.pid());
        e.fileHandle = VL::Platform::SharedHandle::adopt(::open(image.c_str(), O_RDONLY | O_CLOEXEC));
        e.userToken = VL::Platform::Token::ofProcess(child.pid());
        e.processHandle = VL::Platform::ProcessHandle::open(child.pid());
        e.imagePath = VL::Test::ntPath(image);
        e.fromDriver = true;
        // Due in a second and a half instead of the whole budget.
        e.heldAt = VL::ProcessProvider::VerdictClock::now() - VL::ProcessProvider::VerdictBudget + 1500ms;
        std::mutex mutex;
        int calls = 0;
        bool block = false;
        std::thread::id answeredOn;
        e.reply = [&](const PROCESS_IDENTIFIER&, bool b, const ReplyEvent&) {
            std::lock_guard lock(mutex);
            ++calls;
            block = b;
            answeredOn = std::this_thread::get_id();
            return true;
        };

        VL::ProcessEvaluator::ProcessManager::eventWorker(e);
        {
            std::lock_guard lock(mutex);
            EXPECT_EQ(calls, 0) << "the worker waited for the read";
        }
        ASSERT_TRUE(VL::Test::eventually([&] {
            std::lock_guard lock(mutex);
            return calls > 0;
        }, 30s));
        // The recording follows the verdict on the same thread.
        ASSERT_TRUE(VL::Test::eventually([&] { return !log.matching(L"Action=\"").empty(); }));
        std::lock_guard lock(mutex);
        EXPECT_EQ(calls, 1);
        EXPECT_EQ(block, c.blocked);
        EXPECT_NE(answeredOn, std::this_thread::get_id());
        const auto recorded = log.matching(L"Action=\"");
        ASSERT_EQ(recorded.size(), 1u);
        const std::wstring reason = c.blocked ? L"Reason=\"rule-action\"" : L"Reason=\"default-action\"";
        EXPECT_NE(recorded[0].find(reason), std::wstring::npos) << recorded[0];
        // The read gave up at the deadline, or the watch answered for it at the same instant.
        EXPECT_FALSE(log.matching(L"within the time a start may wait): it is judged as unknown content").empty());
    }
}
