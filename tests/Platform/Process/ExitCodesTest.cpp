/*
 * Sends 32-bit program codes through a real fork, exit and waitpid, where the status keeps only
 * eight bits, and checks that fromWaitStatus restores them and refuses a death by signal.
 */
#include "Platform/Process/ExitCodes.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

namespace {

// Exits a real child with the status for `code` and reads it back as the parent does.
bool roundTrip(std::int32_t code, std::int32_t& back)
{
    const pid_t pid = fork();
    if (pid == 0) _exit(VL::Platform::toExitStatus(code));
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return false;
    return VL::Platform::fromWaitStatus(status, back);
}

}  // namespace

TEST(ExitCodesTest, ProgramCodesSurviveTheEightBitStatus)
{
    for (std::int32_t code : {2004, 2005, 1042, -1, 0, 1, 42}) {
        SCOPED_TRACE(code);
        std::int32_t back = 12345;
        ASSERT_TRUE(roundTrip(code, back));
        EXPECT_EQ(back, code);
    }
    // 2004 is 7 * 256 + 212, so its low byte is 212.
    EXPECT_EQ(VL::Platform::toExitStatus(2004), 212);
    EXPECT_EQ(VL::Platform::toExitStatus(-1), 255);
}

TEST(ExitCodesTest, ADeathBySignalIsNoCode)
{
    const pid_t pid = fork();
    if (pid == 0) {
        pause();
        _exit(0);
    }
    kill(pid, SIGKILL);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    // The preset value shows that a refused status leaves the output untouched.
    std::int32_t code = 7;
    EXPECT_FALSE(VL::Platform::fromWaitStatus(status, code));
    EXPECT_EQ(code, 7);
}
