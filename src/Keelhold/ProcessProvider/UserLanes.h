#pragma once
// Reads of what a user controls (their processes' memory and /proc files, their files, their
// namespaces' mount tables), each on a thread that serves that user only, so that nothing
// another user's start needs waits on them. A lane is a few threads per uid, made on demand and
// ended when idle. post() queues a read and returns at once: its continuation runs when the
// read ended, or at its deadline, whichever is first, and a read that missed it is an unknown
// fact. A thread stuck in such a read is abandoned (it stays counted until its read returns,
// then ends): once every thread a user may have is stuck, that user's further reads fail at
// once, and no other user's lane is touched. Threads are named "vl-lane"; the one thread that
// keeps the deadlines "vl-lanetimer". Made on first use, never destroyed.
//
// The deadline: a read of a process's memory or /proc file that does not wait on a file system
// takes microseconds, so 500 ms is far above any honest read on a loaded machine, and is small
// beside the start's budget (the hash and the server's answer need the rest) and beside the
// second that another user's start may wait behind this user's.
#include <sys/types.h>

#include <atomic>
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
    using Clock = std::chrono::steady_clock;
    // true: the read ended in time without throwing.
    using Then = std::function<void(bool inTime)>;

    static constexpr std::chrono::milliseconds Deadline{500};
    static constexpr std::size_t ThreadsPerUser = 2;  // stuck ones included
    // As many as the work pool holds of one user: each of their starts posts one read.
    static constexpr std::size_t QueuedPerUser = 32;
    static constexpr std::chrono::seconds IdleEnd{10};

    static UserLanes& instance();

    // Queues `read` on `uid`'s lane and returns at once. `then` runs exactly once: on the lane's
    // thread after the read, or on the timer's at the deadline (false), whichever is first; it
    // only hands work on. False, and `then` never runs, when the read could not be queued (the
    // user's caps, no thread to be made).
    bool post(uid_t uid, std::function<void()> read, Then then, std::chrono::milliseconds deadline = Deadline);
    // Runs `read` on a thread of `uid`'s lane and waits for it at most `deadline`. False when it
    // did not end by then, threw, or could not be queued.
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
    UserLanes();

    struct Job {
        uid_t uid = 0;
        std::function<void()> read;
        Then then;
        std::atomic<bool> settled{false};
        bool started = false;
        bool done = false;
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
    void keepDeadlines();
    // Under the lock: a job past its deadline leaves its queue, or its thread is left to it.
    void expire(Job& job, std::chrono::milliseconds deadline);
    static void settle(Job& job, bool inTime);
    void dropIfUnused(uid_t uid);

    mutable std::mutex _mutex;
    std::map<uid_t, std::unique_ptr<Lane>> _lanes;
    struct Timed {
        std::weak_ptr<Job> job;
        std::chrono::milliseconds deadline;
    };
    std::multimap<Clock::time_point, Timed> _deadlines;
    std::condition_variable _deadlineAdded;
};

}  // namespace VL::ProcessProvider
