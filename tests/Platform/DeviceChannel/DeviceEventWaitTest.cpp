/*
 * Checks an auto-reset event alone, then waited on together with a process's pidfd. The second
 * test takes one event through time-out, ring, process end and close, so a ring left over from one
 * step would falsify the next. Forked children supply the pidfds.
 */
#include <gtest/gtest.h>

#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "Platform/DeviceChannel/DeviceEvent.h"

using VL::Platform::DeviceEvent;
using Pair = DeviceEvent::PairWait;
using namespace std::chrono_literals;

namespace {

// A child that sleeps `ms` and exits, with its pidfd.
struct Child {
    explicit Child(int ms)
    {
        pid = ::fork();
        // The child leaves through _exit, so it runs none of the test program's exit handlers and
        // flushes no copied output buffers.
        if (pid == 0) {
            ::usleep(static_cast<useconds_t>(ms) * 1000);
            ::_exit(0);
        }
        pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    }
    // The kill comes first so that waitpid does not block for the rest of a long sleep.
    ~Child()
    {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        ::close(pidfd);
    }
    pid_t pid;
    int pidfd;
};

}  // namespace

TEST(DeviceEventWait, TryConsumeTakesTheBellOnce)
{
    auto event = DeviceEvent::create();
    ASSERT_NE(event, nullptr);
    EXPECT_FALSE(event->tryConsume());
    event->set();
    event->set();   // auto-reset: two rings are one
    EXPECT_TRUE(event->tryConsume());
    EXPECT_FALSE(event->tryConsume());
    event->set();
    event->reset();
    EXPECT_EQ(event->wait(0), DeviceEvent::WaitResult::TimedOut);
}

TEST(DeviceEventWait, WaitOrAnswersTheEventTheProcessEndOrTheTimeOut)
{
    auto event = DeviceEvent::create();
    ASSERT_NE(event, nullptr);
    Child running(10000);
    ASSERT_GE(running.pidfd, 0);

    EXPECT_EQ(event->waitOr(running.pidfd, 20), Pair::TimedOut);

    event->set();
    EXPECT_EQ(event->waitOr(running.pidfd, 1000), Pair::Signalled);
    EXPECT_FALSE(event->tryConsume()) << "the answer consumed the event";

    std::thread ringer([&] {
        std::this_thread::sleep_for(30ms);
        event->set();
    });
    EXPECT_EQ(event->waitOr(running.pidfd, 5000), Pair::Signalled);
    ringer.join();

    Child ending(20);
    ASSERT_GE(ending.pidfd, 0);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(event->waitOr(ending.pidfd, 5000), Pair::OtherReady);
    // A child that sleeps 20 ms must wake the wait well before its 5 s limit.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);

    // Both ready: the event wins and stays the answer until consumed.
    event->set();
    EXPECT_EQ(event->waitOr(ending.pidfd, 0), Pair::Signalled);
    // The pidfd of an ended process stays readable, so it is the answer again once the ring is
    // used up.
    EXPECT_EQ(event->waitOr(ending.pidfd, 0), Pair::OtherReady);

    event->close();
    EXPECT_EQ(event->waitOr(running.pidfd, 0), Pair::Failed);
}
