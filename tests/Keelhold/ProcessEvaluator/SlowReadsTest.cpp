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

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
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

// Bounded: with every thread reading, a further start is refused at once (its caller judges
// it). Exactly one part answers: the read when it claims in time, otherwise the late part at
// the deadline even while the read is still blocked.
TEST(SlowReads, AStartIsAnsweredOnceAndNoMoreReadsRunThanThereAreThreads)
{
    SlowReads reads(2);
    Gate gate;
    std::atomic<int> readAnswers{0}, lateAnswers{0}, readsEnded{0};
    const auto blockedRead = [&](SlowReads::Ticket& ticket) {
        gate.wait();  // a read blocked in a file system
        if (ticket.claim()) ++readAnswers;
        ++readsEnded;
    };
    const auto late = [&] { ++lateAnswers; };

    ASSERT_TRUE(reads.submit(SlowReads::Clock::now() + 200ms, blockedRead, late));
    ASSERT_TRUE(reads.submit(SlowReads::Clock::now() + 60s, blockedRead, late));
    ASSERT_TRUE(VL::Test::eventually([&] { return reads.busy() == 2; }));
    bool ranAnyway = false;
    EXPECT_FALSE(reads.submit(SlowReads::Clock::now() + 60s, [&](SlowReads::Ticket&) { ranAnyway = true; },
                              [&] { ranAnyway = true; }));

    // The first start's deadline passes while its read is blocked: the late part answers it.
    EXPECT_TRUE(VL::Test::eventually([&] { return lateAnswers == 1; }));
    EXPECT_EQ(readAnswers, 0);
    gate.open();
    ASSERT_TRUE(VL::Test::eventually([&] { return readsEnded == 2; }));
    // The second read claimed in time; its late part never runs. The first lost its claim.
    EXPECT_EQ(readAnswers, 1);
    EXPECT_EQ(lateAnswers, 1);
    EXPECT_FALSE(ranAnyway);
    ASSERT_TRUE(VL::Test::eventually([&] { return reads.busy() == 0; }));
    EXPECT_TRUE(reads.submit(SlowReads::Clock::now() + 60s, [&](SlowReads::Ticket& t) { readAnswers += t.claim(); },
                             late));
    EXPECT_TRUE(VL::Test::eventually([&] { return readAnswers == 2; }));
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
