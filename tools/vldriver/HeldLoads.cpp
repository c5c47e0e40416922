#include "HeldLoads.h"

#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <cerrno>
#include <iostream>

#include "FdTarget.h"
#include "Listener.h"

namespace VlDriver {

HeldLoads::~HeldLoads() { stop(); }

bool HeldLoads::start(std::string& error) {
    _wake.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    _timer.reset(::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK));
    if (!_wake.valid() || !_timer.valid()) {
        error = "the loader checks: " + describeErrno(errno);
        return false;
    }
    _local.thread = std::thread([this] { loop(false); });
    _waiting.thread = std::thread([this] { loop(true); });
    return true;
}

void HeldLoads::stop() {
    {
        std::lock_guard lock(_mutex);
        _stopping = true;
    }
    _more.notify_all();
    for (Worker* worker : {&_local, &_waiting}) {
        if (worker->thread.joinable()) worker->thread.join();
    }
    for (auto& [id, pending] : _pending) pending.join->verdict(false);
    _pending.clear();
}

Responder HeldLoads::join(LoadRequest request, SteadyTime deadline, Responder answer) {
    auto joined = std::make_shared<JoinedAnswer>([answer = std::move(answer)](bool block) { answer(block, false); });
    joined->expect();  // the start's own verdict
    joined->expect();  // the search
    request.id = _nextId++;
    _pending.emplace(request.id, Pending{joined, deadline, request.pid});
    {
        std::lock_guard lock(_mutex);
        _local.queue.push_back(std::move(request));
    }
    _more.notify_all();
    arm();
    return [joined](bool block, bool) { joined->verdict(block); };
}

void HeldLoads::loop(bool mayWait) {
    Worker& worker = mayWait ? _waiting : _local;
    const auto walk = mayWait ? ProcessView::Walk::MayWait : ProcessView::Walk::CachedOnly;
    for (;;) {
        LoadRequest request;
        {
            std::unique_lock lock(_mutex);
            _more.wait(lock, [&] { return _stopping || !worker.queue.empty(); });
            if (_stopping) return;
            request = std::move(worker.queue.front());
            worker.queue.pop_front();
        }
        LoadOutcome outcome = _finder.find(request, walk);
        std::lock_guard lock(_mutex);
        if (outcome.needsWait && !mayWait) {
            // Done again where it may wait; the local thread goes on with the next start.
            _waiting.queue.push_back(std::move(request));
            ++_waitedCount;
            _more.notify_all();
            continue;
        }
        _done.push_back(Done{request.id, std::move(outcome)});
        const std::uint64_t one = 1;
        [[maybe_unused]] const ssize_t n = ::write(_wake.get(), &one, sizeof one);
    }
}

void HeldLoads::arm() {
    itimerspec when{};
    if (!_pending.empty()) {
        SteadyTime soonest = _pending.begin()->second.deadline;
        for (const auto& [id, pending] : _pending) soonest = std::min(soonest, pending.deadline);
        const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(soonest.time_since_epoch()).count();
        when.it_value.tv_sec = ns / 1000000000;
        when.it_value.tv_nsec = ns % 1000000000;
        // Zero would disarm it: a deadline at the clock's start is due at once.
        if (when.it_value.tv_sec == 0 && when.it_value.tv_nsec == 0) when.it_value.tv_nsec = 1;
    }
    ::timerfd_settime(_timer.get(), TFD_TIMER_ABSTIME, &when, nullptr);
}

void HeldLoads::expire(SteadyTime now) {
    for (auto it = _pending.begin(); it != _pending.end();) {
        if (it->second.deadline > now) {
            ++it;
            continue;
        }
        ++_counts.expired;
        // The search waits on a file system the starting user may hold up on purpose: what it
        // would have judged is not let through.
        std::cerr << "vldriver: WARN the objects process " << it->second.pid
                  << " names for the loader were not found by its deadline: its start is refused\n";
        it->second.join->verdict(true);
        it = _pending.erase(it);
    }
}

void HeldLoads::onReadable(DriverState& state, const VL::Platform::DriveMap& drives, const MakeEntry& makeEntry) {
    std::uint64_t value = 0;
    [[maybe_unused]] ssize_t n = ::read(_wake.get(), &value, sizeof value);
    n = ::read(_timer.get(), &value, sizeof value);
    std::vector<Done> done;
    {
        std::lock_guard lock(_mutex);
        done.swap(_done);
        _counts.waited = _waitedCount;
    }
    for (auto& [id, outcome] : done) {
        const auto it = _pending.find(id);
        // Past its deadline the start was answered already; its objects are closed unjudged.
        if (it == _pending.end()) continue;
        Pending pending = it->second;
        _pending.erase(it);
        ++_counts.searched;
        if (outcome.refuse) {
            ++_counts.refused;
            std::cerr << "vldriver: the start of process " << pending.pid << " is refused: " << outcome.why << "\n";
            pending.join->verdict(true);
            continue;
        }
        if (state.sessionOpen()) {
            for (auto& object : outcome.objects) {
                const int fd = object.fd.get();
                // What a FUSE daemon or a server serves is never asked here; its remote flag came
                // from the mount table.
                NtImagePath nt = toNtImagePath(drives, fdTarget(fd), object.slow || object.pathOnly ? -1 : fd);
                nt.isRemote = nt.isRemote || object.remote;
                PendingEvent entry = makeEntry(pending.pid, nt, std::move(object.fd));
                entry.entry.module = 1;
                entry.deadline = pending.deadline;
                auto join = pending.join;
                entry.responder = [join](bool block, bool) { join->verdict(block); };
                join->expect();
                ++_counts.objects;
                state.queue(std::move(entry));
            }
        }
        pending.join->verdict(false);  // the search itself
    }
    expire(std::chrono::steady_clock::now());
    arm();
}

}  // namespace VlDriver
