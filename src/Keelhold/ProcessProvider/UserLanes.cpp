/*
 * A posted job is held by its user's lane queue and, through a weak pointer, by the deadline map.
 * Lane threads in serve() take jobs from the queue while the timer thread watches the map, and
 * whichever reaches settle() first runs the continuation. One mutex guards the lanes, the
 * deadlines and the job flags except the atomic settled; it is released around reads and
 * continuations. A lane stays in the map while it has threads or queued jobs.
 */
#include "Keelhold/ProcessProvider/UserLanes.h"

#include <algorithm>
#include <exception>
#include <optional>
#include <thread>

#include "Platform/Thread/ThreadName.h"
#include "VlAgentCommon/Enums/Enums.h"
#include "VlAgentCommon/Logger/Logger.h"

namespace VL::ProcessProvider {

namespace {

thread_local bool noWaitsHere = false;

}  // namespace

// The old value is kept, so an inner guard that ends does not lift the ban of an outer one on the
// same thread.
UserLanes::NoWaits::NoWaits() : _before(noWaitsHere) { noWaitsHere = true; }
UserLanes::NoWaits::~NoWaits() { noWaitsHere = _before; }

UserLanes& UserLanes::instance()
{
    // Never destroyed: an abandoned thread may return from its read at any time.
    static UserLanes* lanes = new UserLanes();
    return *lanes;
}

UserLanes::UserLanes() { std::thread([this] { keepDeadlines(); }).detach(); }

bool UserLanes::post(uid_t uid, std::function<void()> read, Then then, std::chrono::milliseconds deadline)
{
    auto job = std::make_shared<Job>();
    job->uid = uid;
    job->read = std::move(read);
    job->then = std::move(then);
    std::lock_guard lock(_mutex);
    auto& slot = _lanes[uid];
    if (!slot) slot = std::make_unique<Lane>();
    Lane& lane = *slot;
    // Stuck threads keep their place in the count, so at 2 stuck no thread is left to take a job,
    // and queueing would only delay the failure until the deadline.
    if (lane.stuck >= ThreadsPerUser) {
        if (!lane.capLogged) {
            lane.capLogged = true;
            VL_LOG(VL::Enums::LogLevel::WARN, LogCategory::MONITOR,
                   L"Every read thread of the user of uid %u is stuck in a read: that user's reads fail until one returns.",
                   static_cast<unsigned>(uid));
        }
        dropIfUnused(uid);
        return false;
    }
    // An idle thread that was notified has not yet taken its job, so each idle one allows one
    // entry more: with one idle thread, 33 jobs may be queued.
    if (lane.queue.size() >= QueuedPerUser + lane.idle) {
        dropIfUnused(uid);
        return false;
    }
    if (lane.idle == 0 && lane.threads < ThreadsPerUser) {
        try {
            // The new thread blocks on _mutex until post() lets go of it, so it finds the job
            // queued and itself counted.
            std::thread([this, uid] { serve(uid); }).detach();
            ++lane.threads;
        } catch (const std::exception&) {
            // No thread to be had: what is queued waits for a running one, or its deadline.
            if (lane.threads == 0) {
                dropIfUnused(uid);
                return false;
            }
        }
    }
    lane.queue.push_back(job);
    lane.ready.notify_one();
    // The deadline runs from here, not from the read's start: after 400 ms in the queue a read has
    // 100 ms left of the default 500.
    const auto due = Clock::now() + deadline;
    // The timer sleeps until the earliest deadline it knew, so only an earlier one must wake it.
    const bool first = _deadlines.empty() || due < _deadlines.begin()->first;
    _deadlines.emplace(due, Timed{job, deadline});
    if (first) _deadlineAdded.notify_one();
    return true;
}

bool UserLanes::run(uid_t uid, std::function<void()> read, std::chrono::milliseconds deadline)
{
    if (noWaitsHere) return false;
    struct Wait {
        std::mutex mutex;
        std::condition_variable ended;
        std::optional<bool> inTime;
    };
    // Shared with the continuation, which may still be in notify_all() when the waiter has seen
    // the result and returned.
    auto wait = std::make_shared<Wait>();
    const bool queued = post(uid, std::move(read), [wait](bool inTime) {
        {
            std::lock_guard lock(wait->mutex);
            wait->inTime = inTime;
        }
        wait->ended.notify_all();
    }, deadline);
    if (!queued) return false;
    // The timer settles it at the deadline at the latest.
    std::unique_lock lock(wait->mutex);
    wait->ended.wait(lock, [&] { return wait->inTime.has_value(); });
    return *wait->inTime;
}

void UserLanes::settle(Job& job, bool inTime)
{
    // The exchange picks one winner between the lane thread and the timer; only the winner touches
    // the continuation, so clearing it below needs no lock.
    if (job.settled.exchange(true)) return;
    try {
        if (job.then) job.then(inTime);
    } catch (const std::exception& error) {
        VL_LOG(VL::Enums::LogLevel::ERROR, LogCategory::MONITOR, L"A read's continuation failed: %S.", error.what());
    } catch (...) {
        VL_LOG(VL::Enums::LogLevel::ERROR, LogCategory::MONITOR, L"A read's continuation failed.");
    }
    job.then = nullptr;
}

void UserLanes::expire(Job& job, std::chrono::milliseconds deadline)
{
    const auto found = _lanes.find(job.uid);
    if (job.done || found == _lanes.end()) return;
    Lane& lane = *found->second;
    // A job still queued is taken out and its read never runs; a started one cannot be
    // interrupted, so its thread counts as stuck until serve() sees the read return.
    if (!job.started) {
        const auto queued = std::find_if(lane.queue.begin(), lane.queue.end(),
                                         [&](const std::shared_ptr<Job>& j) { return j.get() == &job; });
        if (queued != lane.queue.end()) lane.queue.erase(queued);
    } else if (!job.abandoned) {
        job.abandoned = true;
        ++lane.stuck;
        VL_LOG(VL::Enums::LogLevel::WARN, LogCategory::MONITOR,
               L"A read for the user of uid %u missed its deadline of %d ms: its thread is left to it (%u stuck).",
               static_cast<unsigned>(job.uid), static_cast<int>(deadline.count()), static_cast<unsigned>(lane.stuck));
    }
    dropIfUnused(job.uid);
}

void UserLanes::keepDeadlines()
{
    VL::Platform::setCurrentThreadName("vl-lanetimer");
    std::unique_lock lock(_mutex);
    for (;;) {
        if (_deadlines.empty()) {
            _deadlineAdded.wait(lock);
            continue;
        }
        const auto next = _deadlines.begin()->first;
        if (Clock::now() < next) {
            _deadlineAdded.wait_until(lock, next);
            continue;
        }
        const Timed timed = _deadlines.begin()->second;
        _deadlines.erase(_deadlines.begin());
        const auto job = timed.job.lock();
        if (!job || job->done || job->settled.load()) continue;
        // The accounting comes first, under the lock; settle() runs without it because a
        // continuation that calls post() would lock _mutex again.
        expire(*job, timed.deadline);
        lock.unlock();
        settle(*job, false);
        lock.lock();
    }
}

void UserLanes::serve(uid_t uid)
{
    VL::Platform::setCurrentThreadName("vl-lane");
    std::unique_lock lock(_mutex);
    for (;;) {
        Lane& lane = *_lanes.at(uid);
        if (lane.queue.empty()) {
            ++lane.idle;
            const bool woken = lane.ready.wait_for(lock, IdleEnd, [&] { return !lane.queue.empty(); });
            --lane.idle;
            if (!woken) {
                --lane.threads;
                dropIfUnused(uid);
                return;
            }
        }
        const auto job = lane.queue.front();
        lane.queue.pop_front();
        job->started = true;
        lock.unlock();
        bool failed = false;
        try {
            job->read();
        } catch (...) {
            failed = true;
        }
        lock.lock();
        // The lane is still there: this thread is in its count until the lines below, and
        // dropIfUnused() keeps a lane with threads.
        Lane& after = *_lanes.at(uid);
        job->done = true;
        job->read = nullptr;
        const bool abandoned = job->abandoned;
        if (abandoned) {
            // Its deadline passed: the thread ends, and the user may have a thread again.
            --after.stuck;
            --after.threads;
            after.capLogged = false;
            dropIfUnused(uid);
        }
        lock.unlock();
        settle(*job, !failed);
        if (abandoned) return;
        lock.lock();
    }
}

// Needs _mutex held. It may free the lane, so callers must not use a Lane reference afterwards.
void UserLanes::dropIfUnused(uid_t uid)
{
    const auto lane = _lanes.find(uid);
    if (lane != _lanes.end() && lane->second->threads == 0 && lane->second->queue.empty()) _lanes.erase(lane);
}

std::size_t UserLanes::threadsOf(uid_t uid) const
{
    std::lock_guard lock(_mutex);
    const auto lane = _lanes.find(uid);
    return lane == _lanes.end() ? 0 : lane->second->threads;
}

std::size_t UserLanes::stuckOf(uid_t uid) const
{
    std::lock_guard lock(_mutex);
    const auto lane = _lanes.find(uid);
    return lane == _lanes.end() ? 0 : lane->second->stuck;
}

}  // namespace VL::ProcessProvider
