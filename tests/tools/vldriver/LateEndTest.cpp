// A refused late start ends with everything it made meanwhile, through the kernel's process
// connector and /proc (real processes, root only): what it forked, what a child of it left
// behind in a session of its own, what it cloned beside itself (CLONE_PARENT), in its group or
// in a session of its own; never a process of its parent's that it did not make, nor one of its
// user's begun before it.
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <ctime>
#include <cstdint>
#include <map>
#include <string>

#include "LateEnd.h"
#include "ProcessFacts.h"
#include "ProcessTree.h"

namespace {

int pidfdOf(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

bool endsWithin(int pidfd, int forMs) {
    pollfd p{pidfd, POLLIN, 0};
    return ::poll(&p, 1, forMs) > 0;
}

[[noreturn]] void waitForever() {
    for (;;) ::pause();
}

// The user the refused start runs as: one no account has, so nothing else of it runs.
uid_t testUser() { return static_cast<uid_t>(3'000'000 + ::getpid() % 100'000); }

void become(uid_t user) {
    if (::setresgid(user, user, user) != 0 || ::setresuid(user, user, user) != 0) ::_exit(1);
}

// A process of the test's own that waits until it is ended, in a process group of its own
// when `ownGroup`, as `user` when not 0.
pid_t bystander(bool ownGroup, uid_t user = 0) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (ownGroup) ::setpgid(0, 0);
        if (user != 0) become(user);
        waitForever();
    }
    return pid;
}

// The refused start, as the test's user: in a process group of its own (as a shell's job), it
// makes a child that leaves a grandchild in a new session, a clone that is its parent's child,
// a plain child, and a clone that is its parent's child in a session of its own; their pids
// come through `report`.
pid_t refusedStart(int report) {
    const pid_t pid = ::fork();
    if (pid != 0) return pid;
    ::setpgid(0, 0);
    become(testUser());
    pid_t made[4] = {0, 0, 0, 0};
    int inner[2];
    if (::pipe(inner) != 0) ::_exit(1);
    const pid_t child = ::fork();
    if (child == 0) {
        const pid_t grandchild = ::fork();
        if (grandchild == 0) {
            ::setsid();
            waitForever();
        }
        [[maybe_unused]] auto n = ::write(inner[1], &grandchild, sizeof grandchild);
        ::_exit(0);
    }
    [[maybe_unused]] auto n = ::read(inner[0], &made[0], sizeof made[0]);
    ::waitpid(child, nullptr, 0);
    const long beside = ::syscall(SYS_clone, CLONE_PARENT | SIGCHLD, nullptr, nullptr, nullptr, nullptr);
    if (beside == 0) waitForever();
    made[1] = static_cast<pid_t>(beside);
    made[2] = ::fork();
    if (made[2] == 0) waitForever();
    const long apart = ::syscall(SYS_clone, CLONE_PARENT | SIGCHLD, nullptr, nullptr, nullptr, nullptr);
    if (apart == 0) {
        ::setsid();
        char done = 1;
        [[maybe_unused]] auto w = ::write(inner[1], &done, 1);
        waitForever();
    }
    made[3] = static_cast<pid_t>(apart);
    char done = 0;
    n = ::read(inner[0], &done, 1);
    n = ::write(report, made, sizeof made);
    waitForever();
}

}  // namespace

TEST(LateEndTest, ARefusedStartEndsWhatItMadeBelowAndBesideItselfAndNothingElse) {
    if (::geteuid() != 0) GTEST_SKIP() << "the process connector needs root";
    VlDriver::ProcessTree tree;
    std::string error;
    if (!tree.start(error)) GTEST_SKIP() << error;

    const pid_t before = bystander(false);  // its parent's, made before it
    const pid_t usersBefore = bystander(false, testUser());  // its user's, begun before it
    // Start times are in clock ticks: the user's earlier process a tick or more before.
    ::usleep(50'000);
    int report[2];
    ASSERT_EQ(::pipe(report), 0);
    const pid_t refused = refusedStart(report[1]);
    pid_t made[4] = {0, 0, 0, 0};
    ASSERT_EQ(::read(report[0], made, sizeof made), static_cast<ssize_t>(sizeof made));
    ::close(report[0]);
    ::close(report[1]);
    const pid_t elsewhere = bystander(true);  // its parent's, made meanwhile, in another group

    std::uint32_t parent = 0;
    std::uint64_t startTime = 0;
    ASSERT_TRUE(VlDriver::readProcessStat(static_cast<std::uint32_t>(refused), parent, startTime));
    const int process = pidfdOf(refused);
    ASSERT_GE(process, 0);
    const std::map<std::string, pid_t> ended = {
        {"the refused start", refused}, {"the grandchild in a session of its own", made[0]},
        {"the clone beside it", made[1]}, {"its plain child", made[2]},
        {"the clone beside it in a session of its own", made[3]}};
    // Its facts as it was judged, then its end as the verdict makes it: killed at once, what it
    // made gathered later; what its user starts beside it meanwhile is not its doing.
    auto facts = VlDriver::RefusedStart::of(static_cast<std::uint32_t>(refused), startTime);
    timespec killed{};
    ::clock_gettime(CLOCK_MONOTONIC, &killed);
    ::syscall(SYS_pidfd_send_signal, process, SIGKILL, nullptr, 0);
    facts.killedNs = static_cast<std::uint64_t>(killed.tv_sec) * 1'000'000'000ull + static_cast<std::uint64_t>(killed.tv_nsec);
    ::usleep(50'000);
    const pid_t usersAfter = bystander(false, testUser());
    const std::map<std::string, pid_t> kept = {{"a child its parent made before", before},
                                               {"a child its parent made meanwhile elsewhere, root's", elsewhere},
                                               {"a process of its user's begun before it", usersBefore},
                                               {"a process of its user's begun beside it after its kill", usersAfter}};
    std::map<std::string, int> fds;
    for (const auto& [name, pid] : ended) fds[name] = pidfdOf(pid);
    for (const auto& [name, pid] : kept) fds[name] = pidfdOf(pid);
    for (const auto& [name, fd] : fds) ASSERT_GE(fd, 0) << name;

    EXPECT_EQ(VlDriver::LateEnd::end(tree, facts, -1), ended.size());
    for (const auto& [name, pid] : ended) EXPECT_TRUE(endsWithin(fds[name], 3000)) << name << " lives on";
    for (const auto& [name, pid] : kept) EXPECT_FALSE(endsWithin(fds[name], 200)) << name << " was ended";

    // Whatever lives on is ended here, through the pidfds opened above.
    for (const auto& [name, fd] : fds) {
        ::syscall(SYS_pidfd_send_signal, fd, SIGKILL, nullptr, 0);
        ::close(fd);
    }
    ::close(process);
    // The test's own children, the clone beside the refused start among them.
    for (const pid_t pid : {before, usersBefore, usersAfter, elsewhere, refused, made[1], made[3]}) ::waitpid(pid, nullptr, 0);
}
