#include "Keelhold/ProcessProvider/UserLanes.h"

#include <algorithm>
#include <exception>
#include <thread>

#include "Platform/Thread/ThreadName.h"
#include "VlAgentCommon/Enums/Enums.h"
#include "VlAgentCommon/Logger/Logger.h"

namespace VL::ProcessProvider {

namespace {

thread_local bool noWaitsHere = false;

}  // namespace

UserLanes::NoWaits::NoWaits() : _before(noWaitsHere) { noWaitsHere = true; }
UserLanes::NoWaits::~NoWaits() { noWaitsHere = _before; }

UserLanes& UserLanes::instance()
{
    // Never destroyed: an abandoned thread may return from its read at any time.
    static UserLanes* lanes = new UserLanes();
    return *lanes;
}

bool UserLanes::run(uid_t uid, std::function<void()> read, std::chrono::milliseconds deadline)
{
    if (noWaitsHere) return false;
    const auto due = std::chrono::steady_clock::now() + deadline;
    auto job = std::make_shared<Job>();
    job->read = std::move(read);
    std::unique_lock lock(_mutex);
    auto& slot = _lanes[uid];
    if (!slot) slot = std::make_unique<Lane>();
    Lane& lane = *slot;
    if (lane.stuck >= ThreadsPerUser) {
        if (!lane.capLogged) {
            lane.capLogged = true;
            VL_LOG(VL::Enums::LogLevel::WARN, LogCategory::MONITOR,
                   L"Every read thread of the user of uid %u is stuck in a read: that user's reads fail until one returns.",
                   static_cast<unsigned>(uid));
        }
        return false;
    }
    if (lane.queue.size() >= QueuedPerUser + lane.idle) return false;
    lane.queue.push_back(job);
    if (lane.idle > 0) {
        lane.ready.notify_one();
    } else if (lane.threads < ThreadsPerUser) {
        try {
            std::thread([this, uid] { serve(uid); }).detach();
            ++lane.threads;
        } catch (const std::exception&) {
            // No thread to be had: what is queued waits for a running one, or its deadline.
        }
    }
    job->ended.wait_until(lock, due, [&] { return job->done; });
    if (job->done) return !job->failed;
    if (!job->started) {
        job->cancelled = true;
        const auto queued = std::find(lane.queue.begin(), lane.queue.end(), job);
        if (queued != lane.queue.end()) lane.queue.erase(queued);
    } else {
        job->abandoned = true;
        ++lane.stuck;
        VL_LOG(VL::Enums::LogLevel::WARN, LogCategory::MONITOR,
               L"A read for the user of uid %u missed its deadline of %d ms: its thread is left to it (%u stuck).",
               static_cast<unsigned>(uid), static_cast<int>(deadline.count()), static_cast<unsigned>(lane.stuck));
    }
    dropIfUnused(uid);
    return false;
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
        Lane& after = *_lanes.at(uid);
        job->done = true;
        job->failed = failed;
        job->read = nullptr;
        job->ended.notify_all();
        if (job->abandoned) {
            // Its caller is gone: the thread ends, and the user may have a thread again.
            --after.stuck;
            --after.threads;
            after.capLogged = false;
            dropIfUnused(uid);
            return;
        }
    }
}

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
