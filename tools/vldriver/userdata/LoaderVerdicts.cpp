#include "LoaderVerdicts.h"

#include <sys/timerfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

#include "DriverLog.h"
#include "FdTarget.h"
#include "Listener.h"

namespace VlDriver {

namespace {

// What a start names goes into log lines: nothing of it may pass for a line of the driver's.
std::string printable(const std::string& text) {
    std::string out;
    for (const unsigned char c : text) {
        if (c >= 0x20 && c < 0x7f && c != '\\') {
            out += static_cast<char>(c);
        } else {
            char code[5];
            std::snprintf(code, sizeof code, "\\x%02x", c);
            out += code;
        }
    }
    return out;
}

}  // namespace

LoaderVerdicts::~LoaderVerdicts() { stop(); }

std::optional<uid_t> LoaderVerdicts::laneOf(std::uint32_t pid) {
    // /proc's status file is the kernel's own: reading it never waits on the process's memory.
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);) {
        if (line.compare(0, 4, "Uid:") != 0) continue;
        std::istringstream ids(line.substr(4));
        uid_t real = 0, effective = 0;
        if (!(ids >> real >> effective)) return std::nullopt;
        // A root process that took a user's effective id runs for that user.
        return real != 0 ? real : effective;
    }
    return std::nullopt;
}

bool LoaderVerdicts::start(std::string& error) {
    _core->wake = VL::Platform::WakeFd::make();
    _timer.reset(::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK));
    if (!_core->wake.valid() || !_timer.valid()) {
        error = "the loader checks: " + describeErrno(errno);
        return false;
    }
    return true;
}

LoaderVerdicts::Counts LoaderVerdicts::counts() const {
    Counts counts = _counts;
    std::lock_guard lock(_core->mutex);
    counts.threads = _core->started;
    counts.waited = _core->waited;
    counts.lanes = _core->lanes.size();
    return counts;
}

void LoaderVerdicts::stop() {
    {
        std::unique_lock lock(_core->mutex);
        if (_core->stopping) return;
        _core->stopping = true;
        for (auto& [user, lane] : _core->lanes) {
            for (auto& more : lane->more) more.notify_all();
        }
        // One stuck in a file system or in a user's memory may never come back: it is left to
        // the process's end (it keeps the core alive).
        _core->ended.wait_for(lock, std::chrono::seconds(1), [&] { return _core->running == 0; });
    }
    for (auto& [id, pending] : _pending) pending.part->decide(false);
    _pending.clear();
}

void LoaderVerdicts::queue(const std::shared_ptr<Core>& core, uid_t user, Kind kind, Queued queued) {
    auto& lane = core->lanes[user];
    if (!lane) lane = std::make_unique<Lane>();
    lane->queues[kind].push_back(std::move(queued));
    if (lane->running[kind]) {
        lane->more[kind].notify_one();
        return;
    }
    lane->running[kind] = true;
    ++core->running;
    ++core->started;
    // Detached: a thread stuck in a user's file system is never waited for.
    std::thread(loop, core, user, kind).detach();
}

void LoaderVerdicts::refuse(const std::shared_ptr<SearchPart>& part, uid_t user, const std::string& why) {
    ++_counts.overCap;
    part->decide(true);
    if (_warned.size() >= 1024) _warned.clear();
    if (_warned.insert(user).second) {
        DriverLog::warn("the starts of uid " + std::to_string(user) + " are refused while " + why);
    }
}

Responder LoaderVerdicts::join(LoadRequest request, SteadyTime deadline, Responder answer) {
    if (_core->finder.settled(request)) {
        ++_counts.settled;
        return answer;
    }
    auto joined = std::make_shared<JoinedAnswer>([answer = std::move(answer)](bool block) { answer(block, false); });
    joined->expect();  // the start's own verdict
    joined->expect();  // the search
    auto part = std::make_shared<SearchPart>(joined);
    const Responder own = [joined](bool block, bool) { joined->verdict(block); };
    const auto user = laneOf(request.pid);
    if (!user) {
        // Gone: its exec cannot go on, and nothing of it can be read.
        part->decide(true);
        return own;
    }
    {
        std::lock_guard lock(_core->mutex);
        const auto lane = _core->lanes.find(*user);
        if (lane == _core->lanes.end() && _core->lanes.size() >= MaxLanes) {
            refuse(part, *user, "every lane of the loader checks is taken");
            return own;
        }
        if (lane != _core->lanes.end() &&
            lane->second->queues[Local].size() + lane->second->queues[Waiting].size() >= MaxQueuedPerLane) {
            refuse(part, *user, "their lane of the loader checks is full");
            return own;
        }
        request.id = _nextId++;
        const auto now = std::chrono::steady_clock::now();
        _pending.emplace(request.id, Pending{part, std::min(deadline, now + SearchFor), deadline, request.pid, *user});
        queue(_core, *user, Local, Queued{std::move(request), part});
    }
    arm();
    return own;
}

void LoaderVerdicts::loop(std::shared_ptr<Core> core, uid_t user, Kind kind) {
    const auto walk = kind == Waiting ? ProcessView::Walk::MayWait : ProcessView::Walk::CachedOnly;
    std::unique_lock lock(core->mutex);
    for (;;) {
        Lane& lane = *core->lanes[user];
        auto& queue = lane.queues[kind];
        const bool work = lane.more[kind].wait_for(lock, IdleFor, [&] { return core->stopping || !queue.empty(); });
        if (!work || core->stopping) break;
        Queued queued = std::move(queue.front());
        queue.pop_front();
        lock.unlock();
        LoadOutcome outcome = core->finder.find(queued.request, walk);
        const bool nothing = !outcome.needsWait && !outcome.refuse && outcome.objects.empty();
        // Past its deadline the part was decided already: nothing is given twice.
        if (nothing) queued.part->decide(false);
        lock.lock();
        if (outcome.needsWait && kind == Local) {
            // Done again where it may wait; this thread goes on with the lane's next start.
            ++core->waited;
            LoaderVerdicts::queue(core, user, Waiting, std::move(queued));
            continue;
        }
        core->done.push_back(Done{queued.request.id, std::move(outcome), nothing});
        // What was found waits for the poll loop; a start that found nothing was answered here,
        // and its bookkeeping waits for the loop's next round.
        if (!nothing) core->wake.signal();
    }
    auto it = core->lanes.find(user);
    it->second->running[kind] = false;
    if (!it->second->running[Local] && !it->second->running[Waiting]) core->lanes.erase(it);
    --core->running;
    core->ended.notify_all();
}

void LoaderVerdicts::arm() {
    itimerspec when{};
    if (!_pending.empty()) {
        SteadyTime soonest = SteadyTime::max();
        for (const auto& [id, pending] : _pending) soonest = std::min(soonest, pending.searchDeadline);
        const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(soonest.time_since_epoch()).count();
        when.it_value.tv_sec = ns / 1000000000;
        when.it_value.tv_nsec = ns % 1000000000;
        // Zero would disarm it: a deadline at the clock's start is due at once.
        if (when.it_value.tv_sec == 0 && when.it_value.tv_nsec == 0) when.it_value.tv_nsec = 1;
    }
    ::timerfd_settime(_timer.get(), TFD_TIMER_ABSTIME, &when, nullptr);
}

void LoaderVerdicts::expire(SteadyTime now) {
    for (auto it = _pending.begin(); it != _pending.end();) {
        if (it->second.searchDeadline > now) {
            ++it;
            continue;
        }
        // The search waits on memory or a file system the starting user may hold up on
        // purpose: what it would have judged is not let through.
        if (it->second.part->decide(true)) {
            ++_counts.expired;
            DriverLog::warn("the objects process " + std::to_string(it->second.pid) + " (uid " +
                            std::to_string(it->second.user) + ") names for the loader were not read within " +
                            std::to_string(SearchFor.count()) + " ms: its start is refused");
        }
        it = _pending.erase(it);
    }
}

void LoaderVerdicts::onReadable(DriverState& state, const VL::Platform::DriveMap& drives, const MakeEntry& makeEntry) {
    _core->wake.drain();
    std::uint64_t value = 0;
    [[maybe_unused]] const ssize_t n = ::read(_timer.get(), &value, sizeof value);
    std::vector<Done> done;
    {
        std::lock_guard lock(_core->mutex);
        done.swap(_core->done);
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
            DriverLog::note("the start of process " + std::to_string(pending.pid) + " is refused: " + printable(outcome.why));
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
    expire(std::chrono::steady_clock::now());
    arm();
}

}  // namespace VlDriver
