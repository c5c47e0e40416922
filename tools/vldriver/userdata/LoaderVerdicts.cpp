/*
 * Holds opens back while one thread per user finds out whether they come from a loader. `ask`
 * keeps the event in `_pending` and puts its id and pid on the user's lane; `loop` reads the facts
 * there and posts the result in the shared `Core`; `onReadable` matches it by id and `decided`
 * allows or queues the open. One timer, set by `arm` to the soonest deadline, catches the reads
 * that are late. The mutex guards what lies in `Core`, while `_pending`, `_warned` and `_counts`
 * are used outside the lane threads. `start` has to succeed before the first `ask`.
 */
#include "LoaderVerdicts.h"

#include <sys/timerfd.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "DriverLog.h"
#include "Listener.h"
#include "Platform/Process/ProcessCredentials.h"

namespace VlDriver {

LoaderVerdicts::~LoaderVerdicts() { stop(); }

std::optional<uid_t> LoaderVerdicts::laneOf(std::uint32_t pid) {
    // Never the owner of its /proc entry: a process made not dumpable shows root's there.
    const auto credentials = VL::Platform::readProcessCredentials(static_cast<pid_t>(pid));
    if (!credentials) return std::nullopt;
    return credentials->realUid;
}

bool LoaderVerdicts::start(std::string& error) {
    _core->wake = VL::Platform::WakeFd::make();
    // Non-blocking because `onReadable` reads it even when only the wake descriptor fired. The
    // monotonic clock is the one behind steady_clock on Linux, so deadlines can be handed over as
    // absolute times.
    _timer.reset(::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK));
    if (!_core->wake.valid() || !_timer.valid()) {
        error = "the loader facts: " + describeErrno(errno);
        return false;
    }
    return true;
}

LoaderVerdicts::Counts LoaderVerdicts::counts() const {
    Counts counts = _counts;
    std::lock_guard lock(_core->mutex);
    counts.threads = _core->started;
    counts.lanes = _core->lanes.size();
    return counts;
}

void LoaderVerdicts::stop() {
    {
        // The flag is set under the mutex, so a lane thread cannot miss it between its test and
        // its sleep. A second call returns at once, which lets the destructor follow an explicit
        // stop.
        std::unique_lock lock(_core->mutex);
        if (_core->stopping) return;
        _core->stopping = true;
        for (auto& [user, lane] : _core->lanes) lane->more.notify_all();
        // One stuck in a user's memory may never come back: it is left to the process's end.
        _core->ended.wait_for(lock, std::chrono::seconds(1), [&] { return _core->running == 0; });
    }
    for (auto& [id, pending] : _pending) pending.module.responder(false, false);
    _pending.clear();
}

void LoaderVerdicts::withoutFacts(PendingEvent module, DriverState& state, std::optional<uid_t> user, const char* why) {
    ++_counts.unknown;
    if (user) {
        // Bounds the memory spent on warnings: after 1024 users the set starts afresh, and a user
        // may be warned about again.
        if (_warned.size() >= 1024) _warned.clear();
        if (_warned.insert(*user).second) {
            DriverLog::warn("opens on the FUSE mounts of uid " + std::to_string(*user) + " are judged as modules while " +
                            why);
        }
    }
    state.queue(std::move(module));
}

void LoaderVerdicts::ask(PendingEvent module, DriverState& state) {
    const auto pid = static_cast<std::uint32_t>(module.entry.processId);
    const auto user = laneOf(pid);
    if (!user) {
        // Gone: its open goes nowhere; judged like any other.
        withoutFacts(std::move(module), state, std::nullopt, "");
        return;
    }
    {
        std::lock_guard lock(_core->mutex);
        // For a new user, operator[] has just made an empty slot, which the size below already
        // includes. With 256 lanes taken it reads 257, so the slot is erased again and no null
        // lane stays in the map.
        auto& lane = _core->lanes[*user];
        const bool fresh = !lane;
        if (fresh && _core->lanes.size() > MaxLanes) {
            _core->lanes.erase(*user);
            withoutFacts(std::move(module), state, user, "every lane of the loader facts is taken");
            return;
        }
        // The open being read is no longer in the queue, so a lane can hold 64 waiting ones
        // besides it.
        if (!fresh && lane->queue.size() >= MaxQueuedPerLane) {
            withoutFacts(std::move(module), state, user, "their lane of the loader facts is full");
            return;
        }
        if (fresh) lane = std::make_unique<Lane>();
        const std::uint64_t id = _nextId++;
        lane->queue.emplace_back(id, pid);
        // The earlier of two limits: an open due in 400 ms waits 400 ms for its facts, one due in
        // 10 s or without a deadline waits 1500 ms.
        const auto until = std::min(module.deadline.value_or(SteadyTime::max()),
                                    std::chrono::steady_clock::now() + FactsFor);
        _pending.emplace(id, Pending{std::move(module), until, *user});
        if (fresh) {
            // Counted before the thread exists and under the mutex, so `stop` cannot see zero
            // while one is about to run.
            ++_core->running;
            ++_core->started;
            // Detached: a thread stuck in a user's memory is never waited for.
            std::thread(loop, _core, *user).detach();
        } else {
            lane->more.notify_one();
        }
    }
    ++_counts.asked;
    arm();
}

void LoaderVerdicts::loop(std::shared_ptr<Core> core, uid_t user) {
    std::unique_lock lock(core->mutex);
    for (;;) {
        // The reference stays good across the unlocked read: a lane in use is erased by its own
        // thread alone, at the end of this function.
        Lane& lane = *core->lanes[user];
        // The condition is tested before sleeping, so work queued before the thread ran or during
        // a read is not missed.
        const bool work = lane.more.wait_for(lock, IdleFor, [&] { return core->stopping || !lane.queue.empty(); });
        if (!work || core->stopping) break;
        const auto [id, pid] = lane.queue.front();
        lane.queue.pop_front();
        // The read may hang for as long as the user likes; holding the mutex over it would stop
        // the other lanes and the poll loop.
        lock.unlock();
        const LoaderFacts::Open open = LoaderFacts::of(pid);
        lock.lock();
        core->done.push_back(Done{id, open});
        core->wake.signal();
    }
    // Done under the same lock as the test that ended the loop: `ask` finds either a lane whose
    // thread will still look at its queue, or none and starts a new one.
    core->lanes.erase(user);
    --core->running;
    core->ended.notify_all();
}

void LoaderVerdicts::decided(Pending pending, LoaderFacts::Open open, DriverState& state) {
    // A closed session allows the open whatever the facts say.
    if (!state.sessionOpen() || open == LoaderFacts::Open::Read) {
        pending.module.responder(false, false);
        return;
    }
    if (open == LoaderFacts::Open::Unknown) {
        withoutFacts(std::move(pending.module), state, pending.user, "the facts of their processes cannot be read in time");
        return;
    }
    ++_counts.loaders;
    state.queue(std::move(pending.module));
}

void LoaderVerdicts::arm() {
    // Left at zero when nothing is pending, which disarms the timer.
    itimerspec when{};
    if (!_pending.empty()) {
        SteadyTime soonest = SteadyTime::max();
        for (const auto& [id, pending] : _pending) soonest = std::min(soonest, pending.factsDeadline);
        const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(soonest.time_since_epoch()).count();
        when.it_value.tv_sec = ns / 1000000000;
        when.it_value.tv_nsec = ns % 1000000000;
        // Zero would disarm it: a deadline at the clock's start is due at once.
        if (when.it_value.tv_sec == 0 && when.it_value.tv_nsec == 0) when.it_value.tv_nsec = 1;
    }
    ::timerfd_settime(_timer.get(), TFD_TIMER_ABSTIME, &when, nullptr);
}

void LoaderVerdicts::onReadable(DriverState& state) {
    // Drained before the results are taken: one posted after the swap signals again, while the
    // opposite order could swallow its signal.
    _core->wake.drain();
    std::uint64_t value = 0;
    [[maybe_unused]] const ssize_t n = ::read(_timer.get(), &value, sizeof value);
    std::vector<Done> done;
    {
        std::lock_guard lock(_core->mutex);
        done.swap(_core->done);
    }
    for (const auto& [id, open] : done) {
        const auto it = _pending.find(id);
        // Past its deadline it was judged without them already.
        if (it == _pending.end()) continue;
        Pending pending = std::move(it->second);
        _pending.erase(it);
        decided(std::move(pending), open, state);
    }
    // Expiry is checked after the results, so facts that arrive together with their deadline still
    // count.
    const auto now = std::chrono::steady_clock::now();
    for (auto it = _pending.begin(); it != _pending.end();) {
        if (it->second.factsDeadline > now) {
            ++it;
            continue;
        }
        Pending pending = std::move(it->second);
        it = _pending.erase(it);
        decided(std::move(pending), LoaderFacts::Open::Unknown, state);
    }
    arm();
}

}  // namespace VlDriver
