// The free pass of an allowed start's own open: spent once, and only by the process it was made
// for; one whose process ended lets nobody through, whoever gets its pid.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "AllowedExecOpens.h"

using VlDriver::AllowedExecOpens;

namespace {

pid_t sleeper() {
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::sleep(60);
        ::_exit(0);
    }
    return pid;
}

}  // namespace

TEST(AllowedExecOpensTest, APassIsSpentOnceAndOnlyByItsOwnLiveProcess) {
    const pid_t held = sleeper(), killed = sleeper();
    ASSERT_GT(held, 0);
    ASSERT_GT(killed, 0);
    const auto pid = [](pid_t p) { return static_cast<std::uint32_t>(p); };
    AllowedExecOpens opens;
    opens.allowed(pid(held), 5, 7);
    opens.allowed(pid(killed), 5, 7);
    EXPECT_FALSE(opens.follows(pid(held), 5, 8)) << "another file";
    EXPECT_TRUE(opens.follows(pid(held), 5, 7));
    EXPECT_FALSE(opens.follows(pid(held), 5, 7)) << "spent";
    // Killed between its start's verdict and its open: its pid is anyone's now.
    ::kill(killed, SIGKILL);
    ::waitpid(killed, nullptr, 0);
    EXPECT_FALSE(opens.follows(pid(killed), 5, 7));
    ::kill(held, SIGKILL);
    ::waitpid(held, nullptr, 0);
    // A start whose process was gone before its verdict earns nothing.
    opens.allowed(pid(held), 5, 7);
    EXPECT_FALSE(opens.follows(pid(held), 5, 7));
}
