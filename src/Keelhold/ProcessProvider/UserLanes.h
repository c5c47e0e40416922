#pragma once
// Reads of what a user controls (their processes' memory, their files), each on a thread that
// serves that user only, so that nothing another user's start needs waits on them. A lane is a
// few threads per uid, made on demand and ended when idle; its caller waits at most the
// deadline for the answer, and a read that missed it is an unknown fact. A thread stuck in
// such a read is abandoned (it stays counted until its read returns, then ends): once every
// thread a user may have is stuck, that user's further reads fail at once, and no other user's
// lane is touched. Threads are named "vl-lane". Made on first use, never destroyed.
//
// The deadline: a read of a process's memory or /proc file that does not wait on a file system
// takes microseconds, so 500 ms is far above any honest read on a loaded machine, and is small
// beside the start's budget (the hash and the server's answer need the rest) and beside the
// second that another user's start may wait behind this user's.
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

namespace VL::ProcessProvider {

class UserLanes {
public:
    static constexpr std::chrono::milliseconds Deadline{500};
    static constexpr std::size_t ThreadsPerUser = 2;  // stuck ones included
    static constexpr std::size_t QueuedPerUser = 2;
    static constexpr std::chrono::seconds IdleEnd{10};

    static UserLanes& instance();

    // Runs `read` on a thread of `uid`'s lane and waits for it at most `deadline`. False when it
    // did not end by then, threw, or could not be queued (the user's caps, a thread not made).
    bool run(uid_t uid, std::function<void()> read, std::chrono::milliseconds deadline = Deadline);

    std::size_t threadsOf(uid_t uid) const;
    std::size_t stuckOf(uid_t uid) const;

    // While one lives, every run() on the calling thread fails at once (the watchdog's).
    class NoWaits {
    public:
        NoWaits();
        ~NoWaits();
        NoWaits(const NoWaits&) = delete;
        NoWaits& operator=(const NoWaits&) = delete;

    private:
        bool _before;
    };

private:
    UserLanes() = default;

    struct Job {
        std::function<void()> read;
        std::condition_variable ended;
        bool started = false;
        bool done = false;
        bool failed = false;
        bool cancelled = false;
        bool abandoned = false;
    };
    struct Lane {
        std::deque<std::shared_ptr<Job>> queue;
        std::condition_variable ready;
        std::size_t threads = 0;
        std::size_t idle = 0;
        std::size_t stuck = 0;
        bool capLogged = false;
    };

    void serve(uid_t uid);
    void dropIfUnused(uid_t uid);

    mutable std::mutex _mutex;
    std::map<uid_t, std::unique_ptr<Lane>> _lanes;
};

}  // namespace VL::ProcessProvider
