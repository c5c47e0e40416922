// A user's start whose arguments lie in a page of their own FUSE mount that is never read: the
// kernel's own copy of the strings waits in execve, and so would any read of the process's
// memory. The evaluation reads the command line on the user's lane: it answers within the
// budget with the line unknown, and four such starts at once leave the pool answering another
// user's start at once, with no more lane threads for the user than the cap.
#include "EvaluationFixture.h"
#include "Platform/Process/ChildProcess.h"

#include "Keelhold/ProcessEvaluator/EventWorker.h"
#include "Keelhold/ProcessEvaluator/LaneReads.h"
#include "Keelhold/ProcessProvider/ProcessProvider.h"
#include "Keelhold/ProcessProvider/UserLanes.h"
#include "Platform/Process/HeldExec.h"
#include "support/Eventually.h"
#include "support/FuseMount.h"
#include "support/TestAccount.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <mutex>
#include <vector>

using VL::ProcessProvider::PROCESS_IDENTIFIER;
using VL::ProcessProvider::ProcessEvent;
using VL::ProcessProvider::ReplyEvent;
using VL::ProcessProvider::UserLanes;
using namespace std::chrono_literals;

namespace {

// A process of `account` inside execve, its second argument in the first page of `file`
// (mapped from the FUSE mount), killed and reaped at the end.
class StalledStart {
public:
    StalledStart(const VL::Test::TestAccount& account, const std::filesystem::path& file)
    {
        const std::string path = file.string();
        _pid = ::fork();
        if (_pid == 0) {
            if (::setgroups(0, nullptr) != 0 || ::setgid(account.gid()) != 0 || ::setuid(account.uid()) != 0)
                ::_exit(90);
            const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
            if (fd < 0) ::_exit(91);
            void* page = ::mmap(nullptr, 4096, PROT_READ, MAP_PRIVATE, fd, 0);
            if (page == MAP_FAILED) ::_exit(92);
            // One page read, no read-ahead: each start holds one request of the daemon.
            ::madvise(page, 4096, MADV_RANDOM);
            char program[] = "/bin/true";
            char* argv[] = {program, static_cast<char*>(page), nullptr};
            ::execv(program, argv);
            ::_exit(93);
        }
    }
    ~StalledStart()
    {
        if (_pid <= 0) return;
        ::kill(_pid, SIGKILL);
        ::waitpid(_pid, nullptr, 0);
    }
    StalledStart(const StalledStart&) = delete;
    StalledStart& operator=(const StalledStart&) = delete;

    pid_t pid() const { return _pid; }
    // Inside execve (its registers tell; no memory of it is read).
    bool held() const
    {
        VL::Platform::HeldExecQuery query;
        query.arguments = false;
        return VL::Test::eventually(
            [&] { return VL::Platform::readHeldExec(_pid, query).state == VL::Platform::ExecState::InExec; }, 5s);
    }

private:
    pid_t _pid = -1;
};

ProcessEvent requestOf(pid_t pid, const std::filesystem::path& image)
{
    ProcessEvent e;
    e.processId = static_cast<std::uint32_t>(pid);
    e.parentProcessId = 9;
    e.fileHandle = VL::Platform::SharedHandle::adopt(::open(image.c_str(), O_RDONLY | O_CLOEXEC));
    e.userToken = VL::Platform::Token::ofProcess(pid);
    e.processHandle = VL::Platform::ProcessHandle::open(pid);
    e.imagePath = VL::Test::ntPath(image);
    e.fromDriver = true;
    e.newProcess = true;
    return e;
}

class StalledArguments : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (::geteuid() != 0) GTEST_SKIP() << "needs root: a test account and a FUSE mount";
        std::string why;
        account = VL::Test::TestAccount::create(why);
        if (!account) GTEST_SKIP() << why;
        VL::Test::FuseMount::Options options;
        for (int i = 0; i < 4; ++i)
            options.files.push_back({"arguments" + std::to_string(i), std::string(4096, 'a'), std::nullopt, 0644});
        options.owner = account.get();
        options.allowOther = false;
        options.hold = VL::Test::FuseMount::Hold::Reads;
        fuse = VL::Test::FuseMount::mount(options, why);
        if (!fuse) GTEST_SKIP() << why;
        stores.addUser(VL::Test::TestStores::systemUser());
    }
    void TearDown() override
    {
        // Answered first: a process waiting on its FUSE page may not end before.
        if (fuse) fuse->release();
        starts.clear();
    }

    std::unique_ptr<VL::Test::TestAccount> account;
    std::unique_ptr<VL::Test::FuseMount> fuse;
    VL::Test::TestStores stores;
    std::vector<std::unique_ptr<StalledStart>> starts;
};

}  // namespace

TEST_F(StalledArguments, TheCommandLineIsUnknownAfterTheLanesDeadline)
{
    starts.push_back(std::make_unique<StalledStart>(*account, fuse->path("arguments0")));
    ASSERT_TRUE(starts.back()->held()) << "the start never reached execve";
    const ProcessEvent e = requestOf(starts.back()->pid(), "/bin/true");
    VL::ProcessEvaluator::ProcessManager::StartFacts read;
    read.commandLine = L"left over";
    int calls = 0;
    const auto begin = std::chrono::steady_clock::now();
    VL::ProcessEvaluator::ProcessManager::readStartFacts(e, [&](const auto& facts) {
        read = facts;
        ++calls;
    });
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - begin);
    std::printf("the facts of a start with stalled arguments took %lld ms\n", static_cast<long long>(took.count()));
    EXPECT_EQ(calls, 1);
    EXPECT_TRUE(read.commandLine.empty());
    // What the kernel keeps is known still: the image's way.
    EXPECT_EQ(read.way.route, VL::ProcessEvaluator::ProcessManager::ImageRoute::Quick);
    EXPECT_LT(took, UserLanes::Deadline + 3s);
    EXPECT_GE(UserLanes::instance().stuckOf(account->uid()), 1u);
}

TEST_F(StalledArguments, FourStalledStartsLeaveThePoolAnsweringAnotherUsersStart)
{
    VL::Test::ChildProcess root({std::filesystem::canonical("/bin/sleep").string(), "600"});
    ASSERT_GT(root.pid(), 0);
    struct Verdicts {
        std::mutex mutex;
        std::map<std::uint64_t, int> calls;
        std::map<std::uint64_t, std::chrono::steady_clock::time_point> at;
    } verdicts;
    VL::ProcessProvider::ProcessProvider pool(
        [](const ProcessEvent& e) { VL::ProcessEvaluator::ProcessManager::eventWorker(e); });
    pool.setLateHandler([](const ProcessEvent& e) { VL::ProcessEvaluator::ProcessManager::lateVerdict(e); });
    pool.start();
    const auto submit = [&](pid_t pid) {
        ProcessEvent e = requestOf(pid, "/bin/true");
        e.reply = [&verdicts](const PROCESS_IDENTIFIER& id, bool, const ReplyEvent&) {
            std::lock_guard lock(verdicts.mutex);
            ++verdicts.calls[id.processId];
            verdicts.at[id.processId] = std::chrono::steady_clock::now();
            return true;
        };
        pool.submitEvent(e);
    };
    for (int i = 0; i < 4; ++i) {
        starts.push_back(std::make_unique<StalledStart>(*account, fuse->path("arguments" + std::to_string(i))));
        ASSERT_TRUE(starts.back()->held()) << "start " << i << " never reached execve";
    }
    for (const auto& start : starts) submit(start->pid());
    const auto rootSubmitted = std::chrono::steady_clock::now();
    submit(root.pid());
    const auto answered = [&](std::size_t n) {
        return VL::Test::eventually([&] {
            std::lock_guard lock(verdicts.mutex);
            return verdicts.calls.size() >= n;
        }, 10s);
    };
    ASSERT_TRUE(answered(5));
    std::lock_guard lock(verdicts.mutex);
    const auto rootWaited = std::chrono::duration_cast<std::chrono::milliseconds>(
        verdicts.at[static_cast<std::uint64_t>(root.pid())] - rootSubmitted);
    std::printf("root's start behind four stalled starts was answered after %lld ms\n",
                static_cast<long long>(rootWaited.count()));
    // Loosely: a pool held by the stalled reads would answer it only at its budget (8 s).
    EXPECT_LT(rootWaited, 4s);
    for (const auto& start : starts) EXPECT_EQ(verdicts.calls[static_cast<std::uint64_t>(start->pid())], 1);
    EXPECT_LE(UserLanes::instance().threadsOf(account->uid()), UserLanes::ThreadsPerUser);
    EXPECT_LE(UserLanes::instance().stuckOf(account->uid()), UserLanes::ThreadsPerUser);
}
