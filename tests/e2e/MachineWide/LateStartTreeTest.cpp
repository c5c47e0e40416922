// A start no mark can hold (a static program run from a memfd by an unprivileged user) is
// judged after it began, from the process connector; it forks a child and that one a grandchild
// at once, long before its verdict. The deny ends all three, the grandchild an orphan by then
// or not, while a process the same user forked before the start and another process of that
// user, neither made by the refused image, live on.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <sstream>

#include "Keelhold/DriverAdapter/FixtureEvaluation.h"
#include "support/AccountProcess.h"
#include "support/FanotifyCheck.h"
#include "support/TempDir.h"

using namespace VL::Test;
using namespace std::chrono_literals;
using Verdict = FixtureEvaluation::Verdict;
namespace fs = std::filesystem;

namespace {

constexpr int DeadlineMs = 3000;

struct Printed {
    pid_t pid = 0;
    std::chrono::steady_clock::time_point at;  // when it printed, on the test's own clock
};

// What its processes printed ("role pid nanoseconds"), by role.
std::map<std::string, Printed> roles(const std::string& output) {
    std::map<std::string, Printed> found;
    std::istringstream lines(output);
    std::string role;
    pid_t pid = 0;
    long long ns = 0;
    while (lines >> role >> pid >> ns) {
        found[role] = Printed{pid, std::chrono::steady_clock::time_point(std::chrono::nanoseconds(ns))};
    }
    return found;
}

// A process named by a pidfd opened while it ran: whether it ended within `timeout`.
bool ends(int pidfd, std::chrono::milliseconds timeout) {
    pollfd p{pidfd, POLLIN, 0};
    return ::poll(&p, 1, static_cast<int>(timeout.count())) == 1;
}

class LateStartTreeTest : public ::testing::Test {
protected:
    void SetUp() override {
        const std::string why = fanotifyUnavailable(fs::canonical(root.path()));
        if (!why.empty()) GTEST_SKIP() << "fanotify permission events are not available here (" << why << ")";
        std::string problem;
        account = TestAccount::create(problem);
        if (!account) GTEST_SKIP() << "no test account: " << problem;
        ::chmod(stage.path().c_str(), 0755);
        agent = std::make_unique<HoldingAgent>(std::vector<std::string>{"--deadline-ms", std::to_string(DeadlineMs)},
                                               ScriptedDriverProcess::Hold::Machine);
        ASSERT_TRUE(agent->running()) << agent->driver.readyLine().dump();
    }
    void TearDown() override {
        if (!agent) return;
        EXPECT_TRUE(agent->state()["expired"].empty()) << agent->state().dump();
        agent.reset();
    }

    PrivateRoot root;
    TempDir stage;  // the programs, for the account to run
    std::unique_ptr<TestAccount> account;
    std::unique_ptr<HoldingAgent> agent;
};

}  // namespace

TEST_F(LateStartTreeTest, ADeniedLateStartEndsWithWhatItMadeAndNothingElse) {
    const std::string denied = ::testing::UnitTest::GetInstance()->current_test_info()->name() + std::to_string(::getpid());
    agent->evaluation.mark(denied, Verdict::Deny);
    const auto program = stage / "vl_fork_tree";
    fs::copy_file(VL_FORK_TREE, program);
    fs::permissions(program, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                 fs::perms::others_read | fs::perms::others_exec);

    AccountProcess other(*account, {program.string(), "idle"});
    ASSERT_EQ(roles(other.readUntil([](const std::string& t) { return roles(t).count("idle") != 0; }, 10s)).count("idle"), 1u);
    AccountProcess late(*account, {program.string(), "launch", denied});
    // Each prints its pid first thing: a pidfd names it from then on, whatever becomes of its pid.
    std::map<std::string, int> pidfds;
    const auto opened = [&](const std::string& text) {
        for (const auto& [role, printed] : roles(text)) {
            if (pidfds.count(role) == 0) pidfds[role] = static_cast<int>(::syscall(SYS_pidfd_open, printed.pid, 0));
        }
        return pidfds.size() == 4;  // early, image, child, grandchild
    };
    late.readUntil(opened, 10s);
    ASSERT_TRUE(late.wait(10s)) << late.output();
    const auto ended = std::chrono::steady_clock::now();
    EXPECT_EQ(late.signal, SIGKILL) << late.output();
    const auto printed = roles(late.output());
    ASSERT_EQ(printed.count("image"), 1u) << late.output();
    // From the refused image's first action (it prints at once) to its end, at most this much.
    const auto ran = std::chrono::duration_cast<std::chrono::microseconds>(ended - printed.at("image").at);
    std::printf("[ late     ] the refused late start ran at most %.1f ms from its start to its end\n", ran.count() / 1000.0);
    EXPECT_LT(ran, std::chrono::milliseconds(DeadlineMs)) << "ended on its verdict, not at the deadline";

    for (const char* role : {"image", "child", "grandchild"}) {
        SCOPED_TRACE(role);
        ASSERT_EQ(pidfds.count(role), 1u) << late.output();
        // A pid already gone when the test came to it (-1) is one that ended too.
        if (pidfds[role] >= 0) {
            EXPECT_TRUE(ends(pidfds[role], 5s));
        }
    }
    // Made before the refused image ran, or not by it at all: both live.
    for (const int pidfd : {pidfds["early"], static_cast<int>(::syscall(SYS_pidfd_open, other.pid(), 0))}) {
        ASSERT_GE(pidfd, 0);
        EXPECT_FALSE(ends(pidfd, 300ms));
        ::syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0);
        ::close(pidfd);
    }
    for (const auto& [role, pidfd] : pidfds) {
        if (pidfd >= 0 && role != "early") ::close(pidfd);
    }

    // The process's own image, judged once (another driver on the machine that looks at its
    // /proc/<pid>/exe opens it too, which this one holds as that driver's module).
    std::size_t own = 0;
    for (const auto& request : agent->evaluation.judgedOf(denied)) {
        EXPECT_TRUE(request.blocked);
        own += request.newProcess ? 1 : 0;
    }
    EXPECT_EQ(own, 1u);
    // The image and the orphaned grandchild were killed; the child had ended by itself.
    EXPECT_GE(agent->state()["hold"]["lateEnded"].get<int>(), 2);
}
