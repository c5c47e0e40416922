/*
 * Runs each user's jobs one after another on a detached thread, which post starts and which ends
 * once its queue is empty. One mutex guards the lanes and is released while a job runs.
 */
#include "UserLanes.h"

#include <thread>

namespace VlDriver {

bool UserLanes::post(uid_t user, std::function<void()> job) {
    std::lock_guard lock(_mutex);
    if (_stopping) return false;
    auto lane = _lanes.find(user);
    if (lane == _lanes.end()) {
        if (_lanes.size() >= MaxLanes) return false;
        lane = _lanes.emplace(user, Lane{}).first;
    }
    Lane& mine = lane->second;
    // The running job counts too: with a cap of 256, 255 queued and one running refuse the next.
    if (mine.jobs.size() + (mine.busy ? 1 : 0) >= (user == 0 ? _rootPerUser : _perUser)) return false;
    mine.jobs.push_back(std::move(job));
    if (!mine.thread) {
        mine.thread = true;
        ++_threads;
        std::thread(&UserLanes::run, this, user).detach();
    }
    return true;
}

void UserLanes::run(uid_t user) {
    std::unique_lock lock(_mutex);
    for (;;) {
        Lane& lane = _lanes[user];
        if (lane.jobs.empty() || _stopping) break;
        auto job = std::move(lane.jobs.front());
        lane.jobs.pop_front();
        lane.busy = true;
        lock.unlock();
        job();
        job = nullptr;  // what it holds goes before the lane may end
        lock.lock();
        _lanes[user].busy = false;
    }
    // Under the same lock that saw the queue empty, so no job can be posted to a lane whose thread
    // is leaving.
    _lanes.erase(user);
    --_threads;
    _done.notify_all();
}

void UserLanes::stop() {
    std::unique_lock lock(_mutex);
    _stopping = true;
    for (auto& [user, lane] : _lanes) lane.jobs.clear();
    // Detached threads cannot be joined, so their count is awaited; a job that called stop would
    // wait for itself.
    _done.wait(lock, [&] { return _threads == 0; });
}

std::size_t UserLanes::lanes() const {
    std::lock_guard lock(_mutex);
    return _lanes.size();
}

}  // namespace VlDriver
