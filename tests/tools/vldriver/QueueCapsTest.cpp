// The queue of events the service has not fetched yet, against one user who fills it (a stalled
// fetch, or more starts than it fetches): past that user's cap their further starts are refused,
// never let through unjudged, and nobody else's start is answered for them. The starts belong to
// real processes of two users (root only: the queue tells users by the processes' credentials).
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <map>
#include <memory>

#include "DriverState.h"
#include "Gate.h"
#include "Keelhold/DriverAdapter/DriverProtocol.h"

namespace {

using VlDriver::DriverState;
using VlDriver::PendingEvent;

// A process of `uid` that waits until it is ended.
class UserProcess {
public:
    explicit UserProcess(uid_t uid) {
        _pid = ::fork();
        if (_pid == 0) {
            if (::setresgid(uid, uid, uid) != 0 || ::setresuid(uid, uid, uid) != 0) ::_exit(1);
            for (;;) ::pause();
        }
        // Its credentials are the user's once it reports nothing but sleeping.
        for (int i = 0; i < 200 && ::getpid() != _pid; ++i) {
            const std::string status = "/proc/" + std::to_string(_pid) + "/status";
            FILE* file = std::fopen(status.c_str(), "re");
            char line[256];
            bool done = false;
            while (file && std::fgets(line, sizeof line, file)) {
                unsigned real = 0;
                if (std::sscanf(line, "Uid:\t%u", &real) == 1) done = real == uid;
            }
            if (file) std::fclose(file);
            if (done) break;
            ::usleep(5000);
        }
    }
    ~UserProcess() {
        ::kill(_pid, SIGKILL);
        ::waitpid(_pid, nullptr, 0);
    }
    std::uint32_t pid() const { return static_cast<std::uint32_t>(_pid); }

private:
    pid_t _pid = -1;
};

// How the held starts of one user were answered by the driver itself.
struct Answers {
    std::size_t allowed = 0;
    std::size_t refused = 0;
};

PendingEvent heldStart(std::uint32_t pid, std::uint64_t echo, Answers& answers) {
    PendingEvent event;
    event.entry.requestType = VL::DriverAdapter::REQUEST_EXECUTE;
    event.entry.processId = pid;
    event.entry.parentProcessId = echo;
    event.responder = [&answers](bool block, bool) { ++(block ? answers.refused : answers.allowed); };
    return event;
}

struct Case {
    const char* name;
    bool attackerRefusesUnhashed;  // the attacker's policy for content without a hash
};

TEST(QueueCapsTest, OneUserPastTheQueueLetsNoStartThroughAndCostsNobodyElse) {
    if (::geteuid() != 0) GTEST_SKIP() << "processes of other users need root";
    const Case cases[] = {{"a user whose policy allows what it does not deny", false},
                          {"a user in lockdown", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        UserProcess attacker(65534), other(65533);
        VlDriver::Gate gate(false);
        DriverState state(0, gate);
        VL::DriverAdapter::UnhashedAnswers unhashed;
        unhashed.users[65534] = c.attackerRefusesUnhashed;
        std::vector<VL::Platform::SharedHandlePtr> none;
        ASSERT_EQ(state.handle(1, 1, VL::DriverAdapter::IOCTL_UNHASHED_ANSWERS, unhashed.toBytes(), none).status, 0u);

        // More held starts of one user than the whole queue takes, then another user's and a
        // process entry: no fetch comes meanwhile.
        Answers attackers, others;
        std::uint64_t echo = 0;
        for (std::size_t i = 0; i <= DriverState::MaxQueuedEvents; ++i) state.queue(heldStart(attacker.pid(), ++echo, attackers));
        for (int i = 0; i < 3; ++i) state.queue(heldStart(other.pid(), ++echo, others));
        state.queue(PendingEvent::process(VL::DriverAdapter::REQUEST_PROCESS_CREATE, other.pid(), 1));

        EXPECT_EQ(attackers.allowed, 0u) << "a start past the queue was let through unjudged";
        EXPECT_EQ(attackers.refused, DriverState::MaxQueuedEvents + 1 - DriverState::MaxQueuedPerUser);
        EXPECT_EQ(others.allowed + others.refused, 0u) << "another user's start was answered for the attacker's";
        const auto queued = state.stateJson()["queuedByUser"];
        EXPECT_EQ(queued.value("65534", 0u), DriverState::MaxQueuedPerUser);
        EXPECT_EQ(queued.value("65533", 0u), 3u);
    }
}

}  // namespace
