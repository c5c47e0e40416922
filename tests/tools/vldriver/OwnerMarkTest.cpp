// The mark made as a user (OwnerMark): a fresh program, vldriver-mark, that runs as the user
// with exactly its three descriptors, default signal handling, not dumpable, dying with its
// parent, killed after its patience; and a real mark of a test account's FUSE mount that only
// the account may reach. The test process stands in for the driver: it has the driver's signal
// pipe installed, a descriptor of its own open and signals ignored and blocked, none of which
// may reach the program.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/fanotify.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "support/FuseMount.h"
#include "support/TestAccount.h"
#include "OwnerMark.h"
#include "SignalPipe.h"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

std::string field(pid_t pid, const std::string& name) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);) {
        if (line.rfind(name + ":", 0) == 0) {
            const auto start = line.find_first_not_of(" \t", name.size() + 1);
            return start == std::string::npos ? "" : line.substr(start);
        }
    }
    return "?";
}

std::set<int> descriptorsOf(pid_t pid) {
    std::set<int> fds;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
        fds.insert(std::stoi(entry.path().filename().string()));
    }
    return fds;
}

// Whether the fanotify group `group` holds a file-system or mount mark (its fdinfo says so).
bool holdsMark(int group) {
    std::ifstream in("/proc/self/fdinfo/" + std::to_string(group));
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("fanotify sdev:", 0) == 0 || line.rfind("fanotify mnt_id:", 0) == 0) return true;
    }
    return false;
}

// Reaped within `ms`: its wait status, or -1 while it still runs.
int reaped(pid_t pid, int ms) {
    for (const auto until = Clock::now() + std::chrono::milliseconds(ms); Clock::now() < until;) {
        int status = 0;
        if (::waitpid(pid, &status, WNOHANG) == pid) return status;
        std::this_thread::sleep_for(10ms);
    }
    return -1;
}

// A pipe whose write end blocks: the program waits in its last step, its outcome untold.
struct FullPipe {
    int read = -1, write = -1;
    FullPipe() {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) return;
        read = fds[0];
        write = fds[1];
        ::fcntl(write, F_SETFL, O_NONBLOCK);
        const char filler[512] = {};
        while (::write(write, filler, sizeof filler) > 0) {
        }
        ::fcntl(write, F_SETFL, 0);
    }
    ~FullPipe() {
        ::close(read);
        ::close(write);
    }
};

// Sends `signal` to `pid` as `uid`: 0, or the errno of kill.
int signalAs(uid_t uid, gid_t gid, pid_t pid, int signal) {
    const pid_t child = ::fork();
    if (child == 0) {
        if (::setresgid(gid, gid, gid) != 0 || ::setresuid(uid, uid, uid) != 0) ::_exit(255);
        ::_exit(::kill(pid, signal) == 0 ? 0 : errno);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 255;
}

class OwnerMarkTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "marks as a user need root";
        std::string why;
        user = VL::Test::TestAccount::create(why);
        if (!user) GTEST_SKIP() << "no test account: " << why;
        VlDriver::setMarkProgram(VL_MARK_PROGRAM);
        // A notification group: a mark of it holds up no open of the machine.
        group = ::fanotify_init(FAN_CLASS_NOTIF | FAN_CLOEXEC | FAN_NONBLOCK, O_RDONLY | O_CLOEXEC);
        ASSERT_GE(group, 0) << "fanotify_init: " << std::strerror(errno);
        root = ::open(user->home().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        ASSERT_GE(root, 0);
    }
    void TearDown() override {
        if (root >= 0) ::close(root);
        if (group >= 0) ::close(group);
    }

    // The program started as markAsOwner starts it, waiting in its last step; its pid.
    pid_t startBlocked(const FullPipe& report) {
        int error = 0;
        const pid_t pid = VlDriver::startMarkProgram(group, FAN_OPEN, root, user->uid(), user->gid(), report.write, error);
        EXPECT_GT(pid, 0) << std::strerror(error);
        return pid;
    }
    // Whether `pid` reached its last step (the mark made, the outcome's write waiting) within 10 s.
    bool reachesItsLastStep(pid_t pid) {
        for (const auto until = Clock::now() + 10s; Clock::now() < until; std::this_thread::sleep_for(10ms)) {
            if (holdsMark(group) && field(pid, "State").rfind("S", 0) == 0) return true;
        }
        return false;
    }

    std::unique_ptr<VL::Test::TestAccount> user;
    int group = -1;
    int root = -1;
};

TEST_F(OwnerMarkTest, TheProgramRunsAsTheUserWithOnlyItsDescriptorsAndNoneOfTheDriversSignalHandling) {
    // What the driver has that the program must not: its signal pipe and handlers, a descriptor
    // without close-on-exec, an ignored and a blocked signal.
    VlDriver::SignalPipe driverSignals;
    ASSERT_TRUE(driverSignals.install());
    const int stray = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(stray, 0);
    struct sigaction ignore {}, previousPipe {};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGPIPE, &ignore, &previousPipe);
    sigset_t blocked, previousMask;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGUSR1);
    ::pthread_sigmask(SIG_BLOCK, &blocked, &previousMask);

    FullPipe report;
    const pid_t pid = startBlocked(report);
    ::pthread_sigmask(SIG_SETMASK, &previousMask, nullptr);
    ::sigaction(SIGPIPE, &previousPipe, nullptr);
    ::close(stray);
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(reachesItsLastStep(pid)) << "state " << field(pid, "State");

    const std::string uid = std::to_string(user->uid()), gid = std::to_string(user->gid());
    EXPECT_EQ(field(pid, "Uid"), uid + "\t" + uid + "\t" + uid + "\t" + uid);
    EXPECT_EQ(field(pid, "Gid"), gid + "\t" + gid + "\t" + gid + "\t" + gid);
    EXPECT_EQ(field(pid, "Groups"), "");
    EXPECT_EQ(field(pid, "CapEff"), "0000000000200000");  // CAP_SYS_ADMIN alone
    EXPECT_EQ(field(pid, "CapPrm"), "0000000000200000");
    EXPECT_EQ(field(pid, "NoNewPrivs"), "1");
    EXPECT_EQ(field(pid, "SigBlk"), "0000000000000000");
    EXPECT_EQ(field(pid, "SigIgn"), "0000000000000000");
    // No handler for SIGINT or SIGTERM (bits 2 and 15); the sanitizer's own may be there.
    const auto caught = std::stoull(field(pid, "SigCgt"), nullptr, 16);
    EXPECT_EQ(caught & ((1ull << (SIGINT - 1)) | (1ull << (SIGTERM - 1))), 0u) << field(pid, "SigCgt");
    EXPECT_EQ(descriptorsOf(pid), (std::set<int>{3, 4, 5}));
    // Not dumpable: its /proc entries stay root's, so the user can neither trace nor read it.
    struct stat entry {};
    ASSERT_EQ(::stat(("/proc/" + std::to_string(pid) + "/mem").c_str(), &entry), 0);
    EXPECT_EQ(entry.st_uid, 0u);

    // The user's SIGTERM ends the program and nothing else: the driver's pipe stays quiet.
    EXPECT_EQ(signalAs(user->uid(), user->gid(), pid, SIGTERM), 0);
    const int status = reaped(pid, 5000);
    ASSERT_NE(status, -1);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
    pollfd wake{driverSignals.fd(), POLLIN, 0};
    EXPECT_EQ(::poll(&wake, 1, 200), 0);
    EXPECT_FALSE(VlDriver::SignalPipe::raised());
    struct sigaction standard {};
    standard.sa_handler = SIG_DFL;
    ::sigaction(SIGTERM, &standard, nullptr);
    ::sigaction(SIGINT, &standard, nullptr);
}

TEST_F(OwnerMarkTest, AnOrphanedProgramDiesWithItsParent) {
    // This process adopts the orphan, so its end can be seen.
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    int told[2], go[2];
    ASSERT_EQ(::pipe2(told, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(go, O_CLOEXEC), 0);
    FullPipe report;
    const pid_t parent = ::fork();
    if (parent == 0) {
        ::close(told[0]);
        ::close(go[1]);
        int error = 0;
        const pid_t pid = VlDriver::startMarkProgram(group, FAN_OPEN, root, user->uid(), user->gid(), report.write, error);
        [[maybe_unused]] const ssize_t n = ::write(told[1], &pid, sizeof pid);
        char byte = 0;
        [[maybe_unused]] const ssize_t m = ::read(go[0], &byte, 1);
        ::_exit(0);
    }
    ::close(told[1]);
    ::close(go[0]);
    pid_t pid = -1;
    ASSERT_EQ(::read(told[0], &pid, sizeof pid), static_cast<ssize_t>(sizeof pid));
    ::close(told[0]);
    ASSERT_GT(pid, 0);
    EXPECT_TRUE(reachesItsLastStep(pid));
    ::close(go[1]);
    EXPECT_NE(reaped(parent, 5000), -1);
    const int status = reaped(pid, 5000);
    if (status == -1) ::kill(pid, SIGKILL);
    ::prctl(PR_SET_CHILD_SUBREAPER, 0);
    ASSERT_NE(status, -1) << "the orphan lives on";
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
}

TEST_F(OwnerMarkTest, AProgramThatNeverTellsIsKilledAfterItsPatienceAndOneThatEndsSilentIsAFailure) {
    struct Case {
        const char* program;  // run with the mark program's arguments: "UID GID MASK"
        std::chrono::milliseconds atMost;
        const char* said;
    };
    // sleep sleeps for the sum of its arguments: far longer than the patience.
    const Case cases[] = {
        {"/bin/sleep", 3000ms, "did not end within 1000 ms"},
        {"/bin/false", 900ms, "ended with status 1 without an outcome"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.program);
        VlDriver::setMarkProgram(c.program);
        std::string error;
        const auto start = Clock::now();
        EXPECT_EQ(VlDriver::markAsOwner(group, FAN_OPEN, root, user->uid(), user->gid(), 1000ms, error),
                  VlDriver::Marked::No);
        EXPECT_LT(Clock::now() - start, c.atMost);
        EXPECT_NE(error.find(c.said), std::string::npos) << error;
        // Reaped: no child of this process is left.
        EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
    }
    EXPECT_FALSE(holdsMark(group));
}

TEST_F(OwnerMarkTest, AMarkProgramCountsAsOneFromItsForkUntilItIsReapedAndNoOtherChildOfTheDriverDoes) {
    // Another child of the driver's, alive while a mark is under way: nothing of the driver's.
    const pid_t other = ::fork();
    if (other == 0) {
        ::pause();
        ::_exit(0);
    }
    ASSERT_GT(other, 0);
    // sleep sleeps for the sum of its arguments: under way until killed after its patience.
    VlDriver::setMarkProgram("/bin/sleep");
    std::string error;
    std::thread marking([&] { VlDriver::markAsOwner(group, FAN_OPEN, root, user->uid(), user->gid(), 1500ms, error); });
    pid_t program = 0;
    for (const auto until = Clock::now() + 1s; program == 0 && Clock::now() < until; std::this_thread::sleep_for(10ms)) {
        for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
            const std::string name = entry.path().filename().string();
            if (name.find_first_not_of("0123456789") != std::string::npos) continue;
            const pid_t pid = std::stoi(name);
            if (pid != other && field(pid, "PPid") == std::to_string(::getpid())) program = pid;
        }
    }
    EXPECT_GT(program, 0) << "the mark program was not found";
    EXPECT_TRUE(VlDriver::isMarkProgram(static_cast<std::uint32_t>(program)));
    EXPECT_FALSE(VlDriver::isMarkProgram(static_cast<std::uint32_t>(other)));
    EXPECT_FALSE(VlDriver::isMarkProgram(static_cast<std::uint32_t>(::getpid())));
    marking.join();
    // Reaped: its pid is anyone's from now on.
    EXPECT_FALSE(VlDriver::isMarkProgram(static_cast<std::uint32_t>(program)));
    ::kill(other, SIGKILL);
    ::waitpid(other, nullptr, 0);
}

TEST_F(OwnerMarkTest, AUsersFuseMountThatOnlyTheUserMayReachIsMarkedAsTheUser) {
    std::string why;
    VL::Test::FuseMount::Options options;
    options.files.push_back({"program", "#!/bin/sh\n", std::nullopt, 0755});
    options.owner = user.get();
    options.allowOther = false;
    auto fuse = VL::Test::FuseMount::mount(options, why);
    if (!fuse) GTEST_SKIP() << why;
    const int mountRoot = ::open(fuse->folder().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(mountRoot, 0);
    // Root itself may not: the kernel refuses root's look at a mount without allow_other.
    EXPECT_NE(::fanotify_mark(group, FAN_MARK_ADD | FAN_MARK_MOUNT, FAN_OPEN, AT_FDCWD, fuse->folder().c_str()), 0);
    std::string error;
    const auto marked = VlDriver::markAsOwner(group, FAN_OPEN, mountRoot, user->uid(), user->gid(), 5000ms, error);
    ::close(mountRoot);
    EXPECT_NE(marked, VlDriver::Marked::No) << error;
    EXPECT_TRUE(holdsMark(group));
}

}  // namespace
