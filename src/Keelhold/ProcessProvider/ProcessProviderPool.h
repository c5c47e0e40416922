#pragma once
// Four worker threads over the tasks of each user, served in turn: every user with queued tasks
// gets the next free worker before any user gets a second one, and each user's tasks run in
// the order they were queued. One user's many or slow starts therefore cost that user's turns,
// not everyone's. A user holds at most QueuedPerUser queued tasks: past it enqueue() refuses
// (logged once until that user's queue empties) and the caller answers from what is known.
//
// stop() lets the workers run every queued task, then ends and joins them: no verdict is left
// waiting in the queue. Tasks queued while the pool is stopped run after the next start(). A
// task that throws is logged and the worker goes on with the next one.
//
// A worker that is stuck in a task past its request's budget (in the kernel, where nothing can
// wake it) is replaced by the watchdog's late answer (replaceWorker): a fresh worker takes its
// place, so four keep serving the queue, and the stuck one is detached and ends once its task
// returns. Replacements are bounded per minute, for all and for each user whose request it was.
//
// Work of a task may leave the workers (an image read on a thread of its own that then answers
// the request): it keeps a hold(), and stop() also waits for every hold to go, at most
// HoldWait, so the verdict's way back (the producer) outlives it.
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
#include <thread>
#include <vector>

namespace VL::ProcessProvider {

class ProcessProviderPool {
public:
    using Task = std::function<void()>;
    static constexpr std::size_t WORKER_COUNT = 4;
    static constexpr std::size_t ReplacementsPerMinute = 16;
    static constexpr std::size_t ReplacementsPerUserPerMinute = 4;
    // Far above an honest user's starts that miss the driver's cached allows at once.
    static constexpr std::size_t QueuedPerUser = 32;

    ProcessProviderPool() = default;
    virtual ~ProcessProviderPool();
    ProcessProviderPool(const ProcessProviderPool&) = delete;
    ProcessProviderPool& operator=(const ProcessProviderPool&) = delete;

    // Starts the four workers unless they run. Throws std::system_error when a thread cannot
    // be made (the workers already made are stopped again).
    void start();
    // Runs what is queued, then stops and joins the workers and waits for the holds. Nothing
    // when stopped.
    void stop();
    // Appends a task to `uid`'s tasks and wakes one waiting worker; false, with nothing
    // queued, when `uid` has QueuedPerUser tasks queued already.
    bool enqueue(uid_t uid, Task task);

    bool isStopped() const { return _stopped.load(); }
    std::size_t workerCount() const;
    std::size_t queuedCount() const;
    std::size_t queuedCountOf(uid_t uid) const;
    std::size_t replacedCount() const;

    struct Shared;
    struct Worker;
    // A task of work already admitted (the rest of a request whose read left the workers): at
    // the head of `uid`'s tasks, past the cap. False when the pool is gone.
    static bool resume(const std::weak_ptr<Shared>& pool, uid_t uid, Task task);
    // The worker that runs the calling thread's task; empty off the workers.
    static std::weak_ptr<Worker> currentWorker();
    // Replaces `worker` (stuck in a task of `uid`'s request) unless it is gone or a bound is
    // reached. Safe after the pool is gone.
    static bool replaceWorker(const std::weak_ptr<Shared>& pool, const std::weak_ptr<Worker>& worker, uid_t uid);
    std::weak_ptr<Shared> shared() const { return _shared; }

protected:
    // Held by work that answers a request off the workers; stop() waits until none is left.
    std::shared_ptr<void> hold();

    std::atomic<bool> _stopped{true};

private:
    // Long enough for a held read to reach its start's verdict budget and answer.
    static constexpr std::chrono::seconds HoldWait{12};

    struct Holds {
        std::mutex mutex;
        std::condition_variable released;
        std::size_t count = 0;
    };

    void stopWorkers();
    void waitForHolds();

    std::mutex _lifecycleMutex;  // start and stop, one at a time
    // The queue and the workers, shared with them: a detached worker may outlive the pool.
    std::shared_ptr<Shared> _shared = makeShared();
    // Shared with the holds, which may outlive the pool when HoldWait ran out.
    std::shared_ptr<Holds> _holds = std::make_shared<Holds>();

    static std::shared_ptr<Shared> makeShared();
};

}  // namespace VL::ProcessProvider
