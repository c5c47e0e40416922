// The agent's own processes as the Gate knows them: by the pidfd opened when each was named, so
// one that ended is nobody's any more, whoever gets its pid; the kernel gate is told the live ones.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <set>

#include "Gate.h"

using VlDriver::Fd;
using VlDriver::Gate;

namespace {

pid_t sleeper() {
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::sleep(60);
        ::_exit(0);
    }
    return pid;
}

std::shared_ptr<const Fd> pidfdOf(pid_t pid) {
    return std::make_shared<const Fd>(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
}

}  // namespace

TEST(GateTest, AnAgentProcessThatEndedIsNobodysAndIsNoLongerTold) {
    const pid_t service = sleeper(), ended = sleeper();
    ASSERT_GT(service, 0);
    ASSERT_GT(ended, 0);
    Gate gate(false);
    std::set<std::uint32_t> told;
    gate.onAgentProcesses([&](const std::set<std::uint32_t>& pids) { told = pids; });
    gate.setAgentProcesses({{static_cast<std::uint32_t>(service), pidfdOf(service)},
                            {static_cast<std::uint32_t>(ended), pidfdOf(ended)},
                            // Named when it was gone already: never the agent's.
                            {999999u, std::make_shared<const Fd>(-1)}});
    EXPECT_TRUE(gate.isAgentOwn(static_cast<std::uint32_t>(service)));
    EXPECT_TRUE(gate.isAgentOwn(static_cast<std::uint32_t>(ended)));
    EXPECT_FALSE(gate.isAgentOwn(999999u));
    EXPECT_EQ(told, (std::set<std::uint32_t>{static_cast<std::uint32_t>(service), static_cast<std::uint32_t>(ended)}));

    ::kill(ended, SIGKILL);
    ::waitpid(ended, nullptr, 0);
    // Its pid may be anyone's from now on.
    EXPECT_FALSE(gate.isAgentOwn(static_cast<std::uint32_t>(ended)));
    EXPECT_TRUE(gate.isAgentOwn(static_cast<std::uint32_t>(service)));
    // Its end as the connector reports it.
    gate.ended(static_cast<std::uint32_t>(ended));
    EXPECT_EQ(told, (std::set<std::uint32_t>{static_cast<std::uint32_t>(service)}));

    // An end the connector did not report: the next sweep.
    ::kill(service, SIGKILL);
    ::waitpid(service, nullptr, 0);
    gate.forgetEnded();
    EXPECT_TRUE(told.empty());
}
