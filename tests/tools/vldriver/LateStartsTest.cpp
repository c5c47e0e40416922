// Late starts of one user past their cap of starts waiting to be judged: ended as refused, never
// dropped, and another user's late start is judged meanwhile. One user's lane is held in the open
// of their first start's image (a fanotify permission group of the test's own on a tmpfs of its
// own, which answers every open but the driver's); real processes of two users (root only).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/fanotify.h>
#include <sys/mount.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "LateEnds.h"
#include "LateStarts.h"
#include "MarkHeldStarts.h"
#include "MountIndex.h"
#include "ProcessTree.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Answers the opens on its mount at once, but those of this process (the driver's lanes) once
// released.
class HoldingGroup {
public:
    bool start(const fs::path& mount) {
        _group = ::fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC | FAN_NONBLOCK, O_RDONLY | O_CLOEXEC);
        if (_group < 0 || ::fanotify_mark(_group, FAN_MARK_ADD | FAN_MARK_MOUNT, FAN_OPEN_PERM, AT_FDCWD, mount.c_str()) != 0)
            return false;
        _thread = std::thread([this] { serve(); });
        return true;
    }
    void release() { _released = true; }
    std::size_t heldOnce() const { return _heldOnce; }
    ~HoldingGroup() {
        _released = _stop = true;
        if (_thread.joinable()) _thread.join();
        if (_group >= 0) ::close(_group);
    }

private:
    void answer(int fd) {
        fanotify_response response{fd, FAN_ALLOW};
        [[maybe_unused]] auto n = ::write(_group, &response, sizeof response);
        ::close(fd);
    }
    void serve() {
        std::vector<int> held;
        while (!_stop) {
            pollfd p{_group, POLLIN, 0};
            ::poll(&p, 1, 20);
            alignas(fanotify_event_metadata) char buffer[4096];
            ssize_t n = ::read(_group, buffer, sizeof buffer);
            for (auto* e = reinterpret_cast<fanotify_event_metadata*>(buffer); n > 0 && FAN_EVENT_OK(e, n);
                 e = FAN_EVENT_NEXT(e, n)) {
                if (e->fd < 0) continue;
                if (e->pid == ::getpid() && !_released) {
                    held.push_back(e->fd);
                    ++_heldOnce;
                } else {
                    answer(e->fd);
                }
            }
            if (_released) {
                for (int fd : held) answer(fd);
                held.clear();
            }
        }
        for (int fd : held) answer(fd);
    }

    int _group = -1;
    std::atomic<bool> _released{false}, _stop{false};
    std::atomic<std::size_t> _heldOnce{0};
    std::thread _thread;
};

// A process of `uid` that runs `program` (sleep) until it is ended.
pid_t runAs(uid_t uid, const fs::path& program) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (::setresgid(uid, uid, uid) != 0 || ::setresuid(uid, uid, uid) != 0) ::_exit(1);
        const std::string path = program.string();
        char* args[] = {const_cast<char*>(path.c_str()), const_cast<char*>("60"), nullptr};
        ::execv(args[0], args);
        ::_exit(127);
    }
    return pid;
}

// Whether `pid` runs `program` by now.
bool runs(pid_t pid, const fs::path& program) {
    for (int i = 0; i < 200; ++i) {
        std::error_code error;
        if (fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", error) == program) return true;
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

bool ended(int pidfd) {
    pollfd p{pidfd, POLLIN, 0};
    return ::poll(&p, 1, 0) > 0;
}

}  // namespace

TEST(LateStartsTest, PastAUsersCapTheirLateStartsAreEndedNeverDroppedAndAnotherUsersIsJudged) {
    if (::geteuid() != 0) GTEST_SKIP() << "processes of other users, a tmpfs and fanotify need root";
    VlDriver::ProcessTree tree;
    std::string error;
    if (!tree.start(error)) GTEST_SKIP() << error;
    char folder[] = "/tmp/vltest.late.XXXXXX";
    ASSERT_NE(::mkdtemp(folder), nullptr);
    const fs::path mount = folder;
    ASSERT_EQ(::mount("vltest-late", folder, "tmpfs", 0, "size=16m,mode=0755"), 0);
    // Gone whatever the test's outcome.
    struct Unmount {
        const char* folder;
        ~Unmount() {
            ::umount2(folder, MNT_DETACH);
            ::rmdir(folder);
        }
    } unmount{folder};
    const fs::path sleeper = mount / "sleep";
    fs::copy_file("/bin/sleep", sleeper);
    fs::permissions(sleeper, fs::perms(0755));
    {
        HoldingGroup holding;
        ASSERT_TRUE(holding.start(mount));
        constexpr std::size_t Cap = 4, Starts = 12;
        const uid_t user = static_cast<uid_t>(3'100'000 + ::getpid() % 100'000), another = user + 1;
        // A tick apart: one is not taken for what another made (begun since its start).
        std::vector<pid_t> users;
        for (std::size_t i = 0; i < Starts; ++i) {
            users.push_back(runAs(user, sleeper));
            std::this_thread::sleep_for(30ms);
        }
        const fs::path system = fs::canonical("/bin/sleep");
        const pid_t anothers = runAs(another, system);
        std::map<pid_t, int> pidfds;
        for (pid_t pid : users) {
            ASSERT_TRUE(runs(pid, sleeper)) << pid;
            pidfds[pid] = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
        }
        ASSERT_TRUE(runs(anothers, system));
        pidfds[anothers] = static_cast<int>(::syscall(SYS_pidfd_open, anothers, 0));

        VlDriver::MarkHeldStarts held;  // nothing held: every start is a late one
        VlDriver::MountIndex mounts;
        VlDriver::LateEnds ends(tree);
        std::map<pid_t, bool> judged;
        {
            VlDriver::LateStarts late(held, mounts, ends, tree, {}, Cap);
            ASSERT_TRUE(late.start(error)) << error;
            for (pid_t pid : users) late.check(static_cast<std::uint32_t>(pid));
            late.check(static_cast<std::uint32_t>(anothers));
            const auto take = [&] {
                for (auto& start : late.take()) judged[static_cast<pid_t>(start.pid)] = true;
            };
            const auto bounded = [&](auto done) {
                for (auto until = std::chrono::steady_clock::now() + 10s; !done() && std::chrono::steady_clock::now() < until;) {
                    take();
                    std::this_thread::sleep_for(10ms);
                }
                return done();
            };
            // The first one's open is held: it and those queued behind it wait, the rest are ended.
            EXPECT_TRUE(bounded([&] {
                std::size_t gone = 0;
                for (std::size_t i = Cap; i < Starts; ++i) gone += ended(pidfds[users[i]]);
                return gone == Starts - Cap && judged.count(anothers) != 0;
            })) << "past the cap a start was left unjudged, or another user's start waited";
            EXPECT_GE(holding.heldOnce(), 1u);
            EXPECT_EQ(late.overCap(), Starts - Cap);
            for (std::size_t i = 0; i < Cap; ++i) {
                EXPECT_FALSE(ended(pidfds[users[i]])) << "start " << i << " within the cap was ended";
                EXPECT_EQ(judged.count(users[i]), 0u) << "start " << i << " passed the held open";
            }
            holding.release();
            EXPECT_TRUE(bounded([&] {
                for (std::size_t i = 0; i < Cap; ++i)
                    if (judged.count(users[i]) == 0) return false;
                return true;
            })) << "a start within the cap was not judged";
            EXPECT_FALSE(ended(pidfds[anothers])) << "another user's start was ended";
            late.stop();
        }
        ends.stop();
        for (auto& [pid, fd] : pidfds) {
            ::syscall(SYS_pidfd_send_signal, fd, SIGKILL, nullptr, 0);
            ::close(fd);
            ::waitpid(pid, nullptr, 0);
        }
    }
}
