/*
 * Runs queued tasks on a set of worker threads, giving users turns so that one user's backlog does
 * not hold up another's. enqueue() and resume() put a task into its user's queue, and each worker
 * loops over dequeue(). Queue and worker list live in a Shared block that the threads co-own, so a
 * worker that was replaced and detached can still finish its task. stop() lets the queued tasks
 * run first, joins the workers and then waits a bounded time for the holds.
 */
#include "Keelhold/ProcessProvider/ProcessProviderPool.h"

#include <algorithm>
#include <exception>

#include "VlAgentCommon/Enums/Enums.h"
#include "VlAgentCommon/Logger/Logger.h"

namespace VL::ProcessProvider {

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::chrono::minutes ReplacementWindow{1};

// Drops the times older than the window; whether another fits under `bound`.
bool fits(std::deque<Clock::time_point>& times, std::size_t bound, Clock::time_point now)
{
    while (!times.empty() && now - times.front() >= ReplacementWindow) times.pop_front();
    // The caller records the new time itself, and only after the replacement worked, so a refused
    // or failed one uses up nothing of the bound.
    return times.size() < bound;
}

}  // namespace

struct ProcessProviderPool::Worker {
    std::thread thread;
    // Set by replaceWorker() and read by the worker after its task, because a thread stuck in a
    // call cannot be stopped from outside.
    std::atomic<bool> abandoned{false};
};

struct ProcessProviderPool::Shared {
    struct Item {
        Task task;
        bool stopMarker = false;
    };
    struct User {
        std::deque<Task> tasks;
        // Goes away with the entry when the user's queue empties, so a later overflow is logged
        // again.
        bool capLogged = false;
    };

    mutable std::mutex queueMutex;
    std::condition_variable queueReady;
    std::map<uid_t, User> users;  // those with queued tasks
    std::deque<uid_t> turns;      // each user in `users` once, the next one in turn first
    std::size_t queued = 0;
    std::size_t stopMarkers = 0;

    // Guards the fields below it. No method holds this mutex and queueMutex together; keep it so,
    // or settle on one order for both.
    mutable std::mutex workersMutex;
    std::vector<std::shared_ptr<Worker>> workers;
    bool stopping = false;
    std::deque<Clock::time_point> replaced;
    std::map<uid_t, std::deque<Clock::time_point>> replacedFor;
    std::size_t replacedTotal = 0;

    // Under queueMutex. False when `capped` and the user's queue is full.
    bool push(uid_t uid, Task task, bool capped, bool atHead)
    {
        const auto [it, added] = users.try_emplace(uid);
        User& user = it->second;
        if (capped && user.tasks.size() >= QueuedPerUser) {
            if (!user.capLogged) {
                user.capLogged = true;
                VL_LOG(VL::Enums::LogLevel::WARN, LogCategory::GENERAL,
                       L"The user of uid %u has %u requests queued in the work pool: their further requests are "
                       L"answered at once from what is known until the queue empties.",
                       static_cast<unsigned>(uid), static_cast<unsigned>(QueuedPerUser));
            }
            return false;
        }
        if (atHead) user.tasks.push_front(std::move(task));
        else user.tasks.push_back(std::move(task));
        // Only a user who had nothing queued gets a turn. A second place in `turns` could outlive
        // the user's entry, and users.at() in dequeue() would then throw.
        if (added) turns.push_back(uid);
        ++queued;
        return true;
    }

    // The next user's next task; stop markers only once no task is left.
    Item dequeue()
    {
        std::unique_lock lock(queueMutex);
        queueReady.wait(lock, [this] { return queued > 0 || stopMarkers > 0; });
        if (queued == 0) {
            --stopMarkers;
            return Item{Task{}, true};
        }
        // One task is taken per turn, and a user with more goes to the back. With a1, a2, a3
        // queued for A and then b1 for B, the workers take a1, b1, a2, a3.
        const uid_t uid = turns.front();
        turns.pop_front();
        User& user = users.at(uid);
        Item item{std::move(user.tasks.front()), false};
        user.tasks.pop_front();
        --queued;
        if (user.tasks.empty()) users.erase(uid);
        else turns.push_back(uid);
        return item;
    }

    // Under workersMutex.
    void addWorker(const std::shared_ptr<Shared>& self)
    {
        auto worker = std::make_shared<Worker>();
        worker->thread = std::thread(&Shared::loop, self, worker);
        workers.push_back(std::move(worker));
    }

    static void loop(std::shared_ptr<Shared> self, std::shared_ptr<Worker> worker);
};

namespace {

thread_local std::weak_ptr<ProcessProviderPool::Worker> runningWorker;

}  // namespace

void ProcessProviderPool::Shared::loop(std::shared_ptr<Shared> self, std::shared_ptr<Worker> worker)
{
    // Lets a task find its own worker through currentWorker(); being weak, it does not keep the
    // worker alive.
    runningWorker = worker;
    // Each worker leaves at the first stop marker it takes, so the markers queued by stop()
    // end exactly the workers that stop() joins; a replaced one leaves after its task.
    for (;;) {
        Item item = self->dequeue();
        if (item.stopMarker) return;
        try {
            item.task();
        } catch (const std::exception& error) {
            VL_LOG(VL::Enums::LogLevel::ERROR, LogCategory::GENERAL, L"A work pool task failed: %S", error.what());
        } catch (...) {
            VL_LOG(VL::Enums::LogLevel::ERROR, LogCategory::GENERAL, L"A work pool task failed with an unknown error.");
        }
        item = Item{};
        if (worker->abandoned.load()) {
            VL_LOG(VL::Enums::LogLevel::INFO, LogCategory::GENERAL,
                   L"A replaced worker of the work pool is back from its task and ends.");
            return;
        }
    }
}

std::shared_ptr<ProcessProviderPool::Shared> ProcessProviderPool::makeShared() { return std::make_shared<Shared>(); }

ProcessProviderPool::~ProcessProviderPool() { stop(); }

void ProcessProviderPool::start() {
    std::lock_guard lifecycle(_lifecycleMutex);
    std::exception_ptr failure;
    {
        std::lock_guard lock(_shared->workersMutex);
        if (!_shared->workers.empty()) return;
        _stopped = false;
        _shared->stopping = false;
        try {
            for (std::size_t i = 0; i < WORKER_COUNT; ++i) _shared->addWorker(_shared);
            return;
        } catch (...) {
            _stopped = true;
            // The error is kept until the lock is released: stopWorkers() takes workersMutex
            // itself and joins the workers that did start, and only then does the caller see the
            // exception.
            failure = std::current_exception();
        }
    }
    stopWorkers();
    std::rethrow_exception(failure);
}

// Must not be called from one of the pool's workers, which would then wait for itself. A second
// call finds no workers and returns at once.
void ProcessProviderPool::stop() {
    std::lock_guard lifecycle(_lifecycleMutex);
    {
        std::lock_guard lock(_shared->workersMutex);
        if (_shared->workers.empty()) return;
    }
    _stopped = true;
    stopWorkers();
    waitForHolds();
}

// Copies of the returned pointer share one count, given back when the last copy goes. Release owns
// the Holds block, so a hold that outlasts the bounded wait in stop() can still be released after
// the pool is gone.
std::shared_ptr<void> ProcessProviderPool::hold() {
    struct Release {
        explicit Release(std::shared_ptr<Holds> h) : holds(std::move(h)) {}
        Release(const Release&) = delete;
        Release& operator=(const Release&) = delete;
        std::shared_ptr<Holds> holds;
        ~Release() {
            {
                std::lock_guard lock(holds->mutex);
                --holds->count;
            }
            holds->released.notify_all();
        }
    };
    {
        std::lock_guard lock(_holds->mutex);
        ++_holds->count;
    }
    return std::make_shared<Release>(_holds);
}

void ProcessProviderPool::waitForHolds() {
    std::unique_lock lock(_holds->mutex);
    if (_holds->released.wait_for(lock, HoldWait, [this] { return _holds->count == 0; })) return;
    VL_LOG(VL::Enums::LogLevel::WARN, LogCategory::GENERAL,
           L"The work pool stops while %u requests are still read off its workers.",
           static_cast<unsigned>(_holds->count));
}

void ProcessProviderPool::stopWorkers() {
    std::vector<std::shared_ptr<Worker>> workers;
    {
        std::lock_guard lock(_shared->workersMutex);
        // No replacement from here on: the markers count the workers taken now.
        _shared->stopping = true;
        workers.swap(_shared->workers);
    }
    {
        std::lock_guard lock(_shared->queueMutex);
        // One marker for each worker taken above: four workers get four markers, and each leaves
        // with one.
        _shared->stopMarkers += workers.size();
    }
    _shared->queueReady.notify_all();
    // Joined with neither mutex held, since the workers still need queueMutex to empty the queue
    // and reach their markers.
    for (auto& worker : workers) worker->thread.join();
}

// False means the user's queue is full and the task was dropped; a caller that wants to run it
// anyway must pass a copy.
bool ProcessProviderPool::enqueue(uid_t uid, Task task) {
    {
        std::lock_guard lock(_shared->queueMutex);
        if (!_shared->push(uid, std::move(task), true, false)) return false;
    }
    _shared->queueReady.notify_one();
    return true;
}

bool ProcessProviderPool::resume(const std::weak_ptr<Shared>& pool, uid_t uid, Task task)
{
    const auto shared = pool.lock();
    if (!shared) return false;
    {
        std::lock_guard lock(shared->queueMutex);
        // Uncapped, because the request must not be lost now, so the result needs no check. The
        // head is that of the user's own queue: other users' turns are not overtaken.
        shared->push(uid, std::move(task), false, true);
    }
    shared->queueReady.notify_one();
    return true;
}

// Empty on a thread that is not a pool worker.
std::weak_ptr<ProcessProviderPool::Worker> ProcessProviderPool::currentWorker() { return runningWorker; }

bool ProcessProviderPool::replaceWorker(const std::weak_ptr<Shared>& pool, const std::weak_ptr<Worker>& stuck, uid_t uid)
{
    const auto shared = pool.lock();
    const auto worker = stuck.lock();
    if (!shared || !worker) return false;
    std::lock_guard lock(shared->workersMutex);
    const auto it = std::find(shared->workers.begin(), shared->workers.end(), worker);
    // A worker already replaced is no longer in the list, so several late requests cannot replace
    // it twice.
    if (shared->stopping || it == shared->workers.end()) return false;
    const auto now = Clock::now();
    auto& mine = shared->replacedFor[uid];
    if (!fits(shared->replaced, ReplacementsPerMinute, now) || !fits(mine, ReplacementsPerUserPerMinute, now)) {
        VL_LOG(VL::Enums::LogLevel::WARN, LogCategory::GENERAL,
               L"A worker of the work pool is stuck in a request of uid %u past its budget; it is not replaced: "
               L"the bound of replacements per minute is reached.",
               static_cast<unsigned>(uid));
        return false;
    }
    // The new thread comes first: if it cannot be started, the stuck worker stays listed and
    // stop() still joins it.
    try {
        shared->addWorker(shared);
    } catch (const std::exception&) {
        return false;
    }
    mine.push_back(now);
    shared->replaced.push_back(now);
    ++shared->replacedTotal;
    worker->abandoned = true;
    // From here stop() neither joins this thread nor counts a marker for it.
    worker->thread.detach();
    // Searched again because addWorker() appended to the vector, which may have invalidated `it`.
    shared->workers.erase(std::find(shared->workers.begin(), shared->workers.end(), worker));
    for (auto user = shared->replacedFor.begin(); user != shared->replacedFor.end();) {
        user = user->second.empty() ? shared->replacedFor.erase(user) : std::next(user);
    }
    VL_LOG(VL::Enums::LogLevel::WARN, LogCategory::GENERAL,
           L"A worker of the work pool is stuck in a request of uid %u past its budget: a new worker takes its place "
           L"and the stuck one is left to end by itself.",
           static_cast<unsigned>(uid));
    return true;
}

std::size_t ProcessProviderPool::workerCount() const {
    std::lock_guard lock(_shared->workersMutex);
    return _shared->workers.size();
}

std::size_t ProcessProviderPool::queuedCount() const {
    std::lock_guard lock(_shared->queueMutex);
    // Tasks waiting only; one that a worker has taken is no longer counted.
    return _shared->queued;
}

std::size_t ProcessProviderPool::queuedCountOf(uid_t uid) const {
    std::lock_guard lock(_shared->queueMutex);
    const auto user = _shared->users.find(uid);
    return user == _shared->users.end() ? 0 : user->second.tasks.size();
}

std::size_t ProcessProviderPool::replacedCount() const {
    std::lock_guard lock(_shared->workersMutex);
    // Counts over the pool's whole life; unlike `replaced`, it is not trimmed to the last minute.
    return _shared->replacedTotal;
}

}  // namespace VL::ProcessProvider
