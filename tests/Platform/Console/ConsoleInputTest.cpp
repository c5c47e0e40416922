// Lines of standard input until a termination signal, also after the end of input.
#include "Platform/Console/TerminationSignals.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

using VL::Platform::Console::ConsoleInput;
using namespace std::chrono_literals;

namespace {

// The signals stay blocked for the whole test program once blocked here: the watchers take
// them, nothing else.
struct Blocked {
    Blocked() { VL::Platform::Console::blockTerminationSignals(); }
};

}  // namespace

TEST(ConsoleInput, ReadsLinesThenWaitsForASignalAtTheEndOfInput)
{
    static Blocked blocked;
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const std::string text = "first\n\nexit \nlast";
    ASSERT_EQ(::write(fds[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
    ::close(fds[1]);

    ConsoleInput input(fds[0]);
    std::string line;
    for (const char* expected : {"first", "", "exit ", "last"}) {
        ASSERT_EQ(input.readLine(line), ConsoleInput::Next::Line);
        EXPECT_EQ(line, expected);
    }
    // The input has ended: only a signal ends the next wait.
    auto next = std::async(std::launch::async, [&] { return input.readLine(line); });
    EXPECT_EQ(next.wait_for(300ms), std::future_status::timeout);
    ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);
    ASSERT_EQ(next.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(next.get(), ConsoleInput::Next::Signal);
    ::close(fds[0]);
}

TEST(ConsoleInput, ASignalWatchTakesEachSignal)
{
    static Blocked blocked;
    std::atomic<int> seen{0};
    {
        VL::Platform::Console::SignalWatch watch([&](int signal) {
            if (signal == SIGINT || signal == SIGTERM) ++seen;
        });
        ASSERT_EQ(::kill(::getpid(), SIGINT), 0);
        for (int i = 0; i < 500 && seen < 1; ++i) std::this_thread::sleep_for(10ms);
        ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);
        for (int i = 0; i < 500 && seen < 2; ++i) std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(seen.load(), 2);
}
