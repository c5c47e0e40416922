#include "HeldLoads.h"

#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <cerrno>

#include "DriverLog.h"
#include "FdTarget.h"
#include "Listener.h"

namespace VlDriver {

namespace {

std::int64_t nowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

}  // namespace

HeldLoads::~HeldLoads() { stop(); }

bool HeldLoads::start(std::string& error) {
    _core->wake.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    _timer.reset(::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK));
    if (!_core->wake.valid() || !_timer.valid()) {
        error = "the loader checks: " + describeErrno(errno);
        return false;
    }
    spawn(Local);
    spawn(Waiting);
    return true;
}

void HeldLoads::spawn(Kind kind) {
    auto busySince = std::make_shared<std::atomic<std::int64_t>>(0);
    _threads[kind].push_back(Thread{std::thread(loop, _core, kind, busySince), busySince});
    ++_counts.threads;
}

void HeldLoads::stop() {
    {
        std::lock_guard lock(_core->mutex);
        if (_core->stopping) return;
        _core->stopping = true;
    }
    _core->more.notify_all();
    for (auto& threads : _threads) {
        for (auto& thread : threads) {
            // One stuck in a file system may never come back: it is left to the process's end.
            if (thread.busySince->load() == 0 || nowNs() - thread.busySince->load() < std::chrono::nanoseconds(StuckAfter).count()) {
                thread.thread.join();
            } else {
                thread.thread.detach();
            }
        }
        threads.clear();
    }
    for (auto& [id, pending] : _pending) pending.part->decide(false);
    _pending.clear();
}

Responder HeldLoads::join(LoadRequest request, SteadyTime deadline, Responder answer) {
    if (_core->finder.settled(request)) {
        ++_counts.settled;
        return answer;
    }
    auto joined = std::make_shared<JoinedAnswer>([answer = std::move(answer)](bool block) { answer(block, false); });
    joined->expect();  // the start's own verdict
    joined->expect();  // the search
    auto part = std::make_shared<SearchPart>(joined);
    request.id = _nextId++;
    _pending.emplace(request.id, Pending{part, deadline, request.pid});
    {
        std::lock_guard lock(_core->mutex);
        _core->queues[Local].push_back(Queued{std::move(request), part});
    }
    _core->more.notify_all();
    arm();
    return [joined](bool block, bool) { joined->verdict(block); };
}

void HeldLoads::loop(std::shared_ptr<Core> core, Kind kind, std::shared_ptr<std::atomic<std::int64_t>> busySince) {
    const auto walk = kind == Waiting ? ProcessView::Walk::MayWait : ProcessView::Walk::CachedOnly;
    auto& queue = core->queues[kind];
    for (;;) {
        Queued queued;
        {
            std::unique_lock lock(core->mutex);
            core->more.wait(lock, [&] { return core->stopping || !queue.empty(); });
            if (core->stopping) return;
            queued = std::move(queue.front());
            queue.pop_front();
            busySince->store(nowNs());
        }
        LoadOutcome outcome = core->finder.find(queued.request, walk);
        busySince->store(0);
        const bool nothing = !outcome.needsWait && !outcome.refuse && outcome.objects.empty();
        // Past its deadline the part was decided already: nothing is given twice.
        if (nothing) queued.part->decide(false);
        std::lock_guard lock(core->mutex);
        if (outcome.needsWait && kind == Local) {
            // Done again where it may wait; the local threads go on with the next start.
            core->queues[Waiting].push_back(std::move(queued));
            ++core->waited;
            core->more.notify_all();
            continue;
        }
        core->done.push_back(Done{queued.request.id, std::move(outcome), nothing});
        // What was found waits for the poll loop; a start that found nothing was answered here,
        // and its bookkeeping waits for the loop's next round.
        if (!nothing) {
            const std::uint64_t one = 1;
            [[maybe_unused]] const ssize_t n = ::write(core->wake.get(), &one, sizeof one);
        }
    }
}

void HeldLoads::watch(SteadyTime now) {
    const std::int64_t stuck = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count() -
                               std::chrono::nanoseconds(StuckAfter).count();
    for (Kind kind : {Local, Waiting}) {
        bool queued = false;
        {
            std::lock_guard lock(_core->mutex);
            queued = !_core->queues[kind].empty();
        }
        if (!queued || _threads[kind].size() >= MaxThreads) continue;
        bool allStuck = true;
        for (const auto& thread : _threads[kind]) {
            const std::int64_t since = thread.busySince->load();
            allStuck = allStuck && since != 0 && since < stuck;
        }
        if (!allStuck) continue;
        DriverLog::warn("a search for the objects of a held start has waited on a file system for " +
                        std::to_string(StuckAfter.count()) + " s: another thread searches beside it");
        spawn(kind);
    }
}

void HeldLoads::arm() {
    itimerspec when{};
    if (!_pending.empty()) {
        // A deadline, or the moment a search counts as stuck.
        SteadyTime soonest = std::chrono::steady_clock::now() + StuckAfter;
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
        // The search waits on a file system the starting user may hold up on purpose: what it
        // would have judged is not let through.
        if (it->second.part->decide(true)) {
            ++_counts.expired;
            DriverLog::warn("the objects process " + std::to_string(it->second.pid) +
                            " names for the loader were not found by its deadline: its start is refused");
        }
        it = _pending.erase(it);
    }
}

void HeldLoads::onReadable(DriverState& state, const VL::Platform::DriveMap& drives, const MakeEntry& makeEntry) {
    std::uint64_t value = 0;
    [[maybe_unused]] ssize_t n = ::read(_core->wake.get(), &value, sizeof value);
    n = ::read(_timer.get(), &value, sizeof value);
    std::vector<Done> done;
    {
        std::lock_guard lock(_core->mutex);
        done.swap(_core->done);
        _counts.waited = _core->waited;
    }
    for (auto& [id, outcome, decided] : done) {
        const auto it = _pending.find(id);
        // Past its deadline the start was answered already; its objects are closed unjudged.
        if (it == _pending.end()) continue;
        Pending pending = it->second;
        _pending.erase(it);
        ++_counts.searched;
        if (decided) continue;
        if (outcome.refuse) {
            ++_counts.refused;
            DriverLog::note("the start of process " + std::to_string(pending.pid) + " is refused: " + outcome.why);
            pending.part->decide(true);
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
                auto join = pending.part->join;
                entry.responder = [join](bool block, bool) { join->verdict(block); };
                join->expect();
                ++_counts.objects;
                state.queue(std::move(entry));
            }
        }
        pending.part->decide(false);  // the search itself
    }
    const auto now = std::chrono::steady_clock::now();
    expire(now);
    watch(now);
    arm();
}

}  // namespace VlDriver
