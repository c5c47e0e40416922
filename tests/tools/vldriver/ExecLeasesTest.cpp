// The guards of allowed starts (ExecLeases): a lease outlives the allow until the exec of its
// process is done (reported after the allow) or the process is gone, a lease that a writer
// breaks before then ends its process and lets the writer in (never the kernel's lease-break
// time), a start without a lease is ended with what it forked since its exec when its file moved
// before its exec was done, and one user's guards are capped without costing anyone else. Real files, leases and processes; no
// driver.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <thread>

#include "ExecLeases.h"
#include "ProcessTree.h"
#include "WriteLease.h"
#include "support/TempDir.h"

namespace fs = std::filesystem;
using VlDriver::ExecLeases;
using VlDriver::FileStamp;
using Kept = VlDriver::ExecLeases::Kept;
using namespace std::chrono_literals;

namespace {

std::uint64_t nowNs() {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count());
}

// A process that waits (at most a minute), as `uid`.
class Sleeper {
public:
    explicit Sleeper(uid_t uid = 0) {
        _pid = ::fork();
        if (_pid == 0) {
            if (uid != 0 && (::setgroups(0, nullptr) != 0 || ::setresgid(uid, uid, uid) != 0 || ::setresuid(uid, uid, uid) != 0))
                ::_exit(1);
            ::sleep(60);
            ::_exit(0);
        }
        // Its ids are changed before the guard reads them.
        std::this_thread::sleep_for(20ms);
    }
    ~Sleeper() { end(); }
    pid_t pid() const { return _pid; }
    void end() {
        if (_pid <= 0) return;
        ::kill(_pid, SIGKILL);
        ::waitpid(_pid, &_status, 0);
        _pid = -1;
    }
    // Whether it was ended by a signal (not by end()).
    bool killedMeanwhile() {
        if (_pid <= 0) return false;
        return ::waitpid(_pid, &_status, WNOHANG) == _pid && WIFSIGNALED(_status) && (_pid = -1, true);
    }

private:
    pid_t _pid = -1;
    int _status = 0;
};

class ExecLeasesTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "leases on another's file and pidfds of another user's process need root";
        file = dir.path() / "prog";
        std::ofstream(file) << "program";
    }
    // A held start's descriptor of the file, with its read lease when `leased`.
    VL::Platform::SharedHandlePtr held(bool leased) {
        const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
        if (leased) {
            EXPECT_EQ(VlDriver::takeReadLease(fd), VlDriver::Lease::Taken);
        }
        return VL::Platform::SharedHandle::adopt(fd);
    }
    static bool leased(const VL::Platform::SharedHandlePtr& event) { return VlDriver::leaseHolds(event->value()); }
    std::optional<FileStamp> stamp() const {
        const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
        auto s = FileStamp::of(fd);
        ::close(fd);
        return s;
    }

    VL::Test::PrivateRoot dir;
    fs::path file;
};

}  // namespace

TEST_F(ExecLeasesTest, ALeaseLastsUntilAnExecReportedAfterTheAllowOrTheProcessEnd) {
    ExecLeases leases;
    Sleeper process;
    const auto event = held(true);
    const std::uint64_t beforeAllow = nowNs();
    ASSERT_EQ(leases.keep(static_cast<std::uint32_t>(process.pid()), event, true, stamp()), Kept::Guarded);
    // An exec of the process reported from before the allow, and another process's exec.
    leases.onExec(static_cast<std::uint32_t>(process.pid()), beforeAllow);
    leases.onExec(static_cast<std::uint32_t>(process.pid()) + 1, nowNs());
    EXPECT_TRUE(leased(event));
    leases.onExec(static_cast<std::uint32_t>(process.pid()), nowNs());
    EXPECT_FALSE(leased(event));
    EXPECT_FALSE(process.killedMeanwhile()) << "an unchanged file's process is left alone";

    // Gone without an exec done (its exec failed, or it was killed): its pidfd tells.
    Sleeper failed;
    const auto other = held(true);
    ASSERT_EQ(leases.keep(static_cast<std::uint32_t>(failed.pid()), other, true, stamp()), Kept::Guarded);
    ASSERT_EQ(leases.fds().size(), 1u);
    const int pidfd = leases.fds().front();
    failed.end();
    pollfd p{pidfd, POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 5000), 1);
    EXPECT_TRUE(leases.onEnd(pidfd));
    EXPECT_FALSE(leased(other));
    EXPECT_EQ(leases.counts().kept, 0u);

    // Gone before its verdict: nothing runs, nothing is kept.
    Sleeper killed;
    const auto pid = static_cast<std::uint32_t>(killed.pid());
    killed.end();
    EXPECT_EQ(leases.keep(pid, held(true), true, stamp()), Kept::Gone);
    EXPECT_EQ(leases.counts().kept, 0u);
}

TEST_F(ExecLeasesTest, ALeaseThatAWriterBreaksBeforeTheExecIsDoneEndsItsProcessAndLetsTheWriterIn) {
    struct Case {
        const char* name;
        bool beforeTheGuard;  // broken while the verdict was on its way
        Kept kept;
    };
    const Case cases[] = {
        {"broken after the allow", false, Kept::Guarded},
        {"broken before the guard was kept", true, Kept::Gone},
    };
    int breakTime = 45;
    std::ifstream("/proc/sys/fs/lease-break-time") >> breakTime;
    for (const Case& c : cases) {
        ExecLeases leases;
        Sleeper process;
        const auto event = held(true);
        const auto pid = static_cast<std::uint32_t>(process.pid());
        std::optional<Kept> kept;
        if (!c.beforeTheGuard) kept = leases.keep(pid, event, true, stamp());
        const auto asked = std::chrono::steady_clock::now();
        const pid_t writer = ::fork();
        if (writer == 0) {
            const int fd = ::open(file.c_str(), O_WRONLY | O_CLOEXEC);
            ::_exit(fd >= 0 && ::write(fd, "new", 3) == 3 ? 0 : 1);
        }
        ASSERT_GT(writer, 0);
        if (c.beforeTheGuard) {
            for (int i = 0; i < 500 && leased(event); ++i) std::this_thread::sleep_for(10ms);
            ASSERT_FALSE(leased(event)) << c.name << ": the writer did not break the lease";
            kept = leases.keep(pid, event, true, stamp());
            // As the verdict's caller does for a start it does not guard.
            VlDriver::releaseLease(event->value());
        }
        int status = 0;
        ASSERT_EQ(::waitpid(writer, &status, 0), writer);
        const auto took = std::chrono::steady_clock::now() - asked;
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << c.name;
        EXPECT_EQ(kept, c.kept) << c.name;
        bool ended = false;
        for (int i = 0; i < 500 && !ended; ++i) {
            ended = process.killedMeanwhile();
            if (!ended) std::this_thread::sleep_for(10ms);
        }
        EXPECT_TRUE(ended) << c.name << ": the process whose exec was not done lives on";
        EXPECT_EQ(leases.counts().ended, 1u) << c.name;
        if (breakTime >= 10) {
            EXPECT_LT(took, std::chrono::seconds(breakTime) / 2) << c.name << ": the writer waited out the lease-break time";
        }
        if (c.kept != Kept::Guarded) continue;
        // The guard goes once its pidfd tells, counted as ended, not released.
        ASSERT_EQ(leases.fds().size(), 1u) << c.name;
        pollfd p{leases.fds().front(), POLLIN, 0};
        ASSERT_EQ(::poll(&p, 1, 5000), 1) << c.name;
        EXPECT_TRUE(leases.onEnd(p.fd)) << c.name;
        EXPECT_EQ(leases.counts().kept, 0u) << c.name;
        EXPECT_EQ(leases.counts().released, 0u) << c.name;
    }
}

TEST_F(ExecLeasesTest, AStartWithoutALeaseWhoseFileMovedBeforeItsExecWasDoneIsEnded) {
    struct Case {
        const char* name;
        bool slow;    // on a network or FUSE file system: checked on the user's lane
        bool write;   // the file is written between the hold and the exec's end
        bool ended;
    };
    const Case cases[] = {
        {"unchanged", false, false, false},
        {"written after the allow", false, true, true},
        {"unchanged, on a network file system", true, false, false},
        {"written after the allow, on a network file system", true, true, true},
    };
    for (const Case& c : cases) {
        ExecLeases leases;
        Sleeper process;
        ASSERT_EQ(leases.keep(static_cast<std::uint32_t>(process.pid()), held(false), false, stamp(), c.slow),
                  Kept::Guarded)
            << c.name;
        if (c.write) std::ofstream(file, std::ios::app) << " and more";
        leases.onExec(static_cast<std::uint32_t>(process.pid()), nowNs());
        bool ended = false;
        for (int i = 0; i < 100 && !ended; ++i) {
            ended = process.killedMeanwhile();
            if (!ended) std::this_thread::sleep_for(10ms);
        }
        EXPECT_EQ(ended, c.ended) << c.name;
        EXPECT_EQ(leases.counts().ended, c.ended ? 1u : 0u) << c.name;
    }
}

TEST_F(ExecLeasesTest, AProcessWhoseFileMovedIsEndedWithWhatItForkedSinceItsExec) {
    VlDriver::ProcessTree tree;
    std::string error;
    if (!tree.start(error)) GTEST_SKIP() << error;
    VlDriver::LateEnds refusals(tree);
    ExecLeases leases;
    leases.useEnds(refusals);
    int go[2], report[2];
    ASSERT_EQ(::pipe(go), 0);
    ASSERT_EQ(::pipe(report), 0);
    // Held before its exec; the image it then runs forks at once.
    const pid_t pid = ::fork();
    if (pid == 0) {
        char byte = 0;
        if (::read(go[0], &byte, 1) != 1) ::_exit(1);
        ::dup2(report[1], 3);
        ::execl("/bin/sh", "sh", "-c", "sleep 60 & echo $! >&3; wait", static_cast<char*>(nullptr));
        ::_exit(126);
    }
    ::close(report[1]);
    ASSERT_EQ(leases.keep(static_cast<std::uint32_t>(pid), held(false), false, stamp()), Kept::Guarded);
    std::ofstream(file, std::ios::app) << " and more";
    ASSERT_EQ(::write(go[1], "g", 1), 1);
    char line[32] = {};
    ASSERT_GT(::read(report[0], line, sizeof line - 1), 0);
    const pid_t forked = static_cast<pid_t>(std::atol(line));
    ASSERT_GT(forked, 0);
    const int process = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    const int child = static_cast<int>(::syscall(SYS_pidfd_open, forked, 0));
    ASSERT_GE(process, 0);
    ASSERT_GE(child, 0);
    for (int i = 0; i < 300 && tree.execAtNs(static_cast<std::uint32_t>(pid)) == 0; ++i) {
        pollfd p{tree.fd(), POLLIN, 0};
        if (::poll(&p, 1, 10) > 0) tree.drain();
    }
    ASSERT_NE(tree.execAtNs(static_cast<std::uint32_t>(pid)), 0u) << "the connector did not report the exec";
    leases.onExec(static_cast<std::uint32_t>(pid), tree.execAtNs(static_cast<std::uint32_t>(pid)));
    pollfd ends[2] = {{process, POLLIN, 0}, {child, POLLIN, 0}};
    EXPECT_EQ(::poll(&ends[0], 1, 3000), 1) << "the process lives on";
    EXPECT_EQ(::poll(&ends[1], 1, 3000), 1) << "what it forked lives on";
    EXPECT_EQ(leases.counts().ended, 1u);
    for (const int fd : {process, child}) {
        ::syscall(SYS_pidfd_send_signal, fd, SIGKILL, nullptr, 0);
        ::close(fd);
    }
    ::waitpid(pid, nullptr, 0);
    for (const int fd : {go[0], go[1], report[0]}) ::close(fd);
}

TEST_F(ExecLeasesTest, AUserPastTheCapIsRefusedAndNobodyElse) {
    ExecLeases leases(2);
    Sleeper first, second, third, another(65534);
    const auto a = held(true), b = held(true), c = held(true), d = held(true);
    EXPECT_EQ(leases.keep(static_cast<std::uint32_t>(first.pid()), a, true, stamp()), Kept::Guarded);
    EXPECT_EQ(leases.keep(static_cast<std::uint32_t>(second.pid()), b, true, stamp()), Kept::Guarded);
    EXPECT_EQ(leases.keep(static_cast<std::uint32_t>(third.pid()), c, true, stamp()), Kept::OverCap);
    EXPECT_EQ(leases.keep(static_cast<std::uint32_t>(another.pid()), d, true, stamp()), Kept::Guarded) << "another user pays nothing";
    EXPECT_EQ(leases.counts().refused, 1u);
    // Room again once one of the user's execs is done.
    leases.onExec(static_cast<std::uint32_t>(first.pid()), nowNs());
    EXPECT_EQ(leases.keep(static_cast<std::uint32_t>(third.pid()), held(true), true, stamp()), Kept::Guarded);
}
