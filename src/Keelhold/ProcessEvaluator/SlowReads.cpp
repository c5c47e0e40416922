/*
 * Runs queued image reads on a fixed set of threads, one job at a time per user. submit appends to
 * the user's queue and wakes the threads; each readLoop lets nextInTurn pick a user, runs that
 * user's oldest job with the lock released, then records the end and wakes the others. The user
 * map, the turn marker and the stop flag are shared under one mutex.
 */
#include "Keelhold/ProcessEvaluator/SlowReads.h"

#include <exception>

#include "Platform/Thread/ThreadName.h"

#include "VlAgentCommon/Enums/Enums.h"
#include "VlAgentCommon/Logger/Logger.h"

namespace VL::ProcessEvaluator {

namespace {

// A read that throws must not end the thread that serves the other starts.
void runGuarded(const SlowReads::Read& read)
{
    try {
        read();
    } catch (const VL::ProcessProvider::VerdictTaken&) {
        // The watchdog answered at the budget: this late result is dropped.
    } catch (const std::exception& error) {
        VL_LOG(VL::Enums::LogLevel::ERROR, LogCategory::MONITOR, L"A slow image read failed: %S.", error.what());
    } catch (...) {
        VL_LOG(VL::Enums::LogLevel::ERROR, LogCategory::MONITOR, L"A slow image read failed.");
    }
}

}  // namespace

SlowReads& SlowReads::instance()
{
    static SlowReads* reads = new SlowReads(Threads);
    return *reads;
}

// The threads start at once and use the mutex, the map and the stop flag, so those members have to
// be declared before _threads.
SlowReads::SlowReads(std::size_t threads)
{
    for (std::size_t i = 0; i < threads; ++i) _threads.emplace_back([this] { readLoop(); });
}

// Jobs still queued are dropped unrun, while a read in progress is waited for: join returns only
// after it ends.
SlowReads::~SlowReads()
{
    {
        std::lock_guard lock(_mutex);
        _stopping = true;
    }
    _jobReady.notify_all();
    for (auto& t : _threads) t.join();
}

bool SlowReads::submit(uid_t uid, std::shared_ptr<Ticket> ticket, Read read)
{
    {
        std::lock_guard lock(_mutex);
        if (_stopping) return false;
        User& user = _users[uid];
        // Only waiting jobs count: with one read running, a user can hold five starts here, and
        // the sixth is refused.
        if (user.queue.size() >= QueuedPerUser) return false;
        user.queue.push_back(Job{std::move(ticket), std::move(read)});
    }
    _jobReady.notify_all();
    return true;
}

std::size_t SlowReads::busy() const
{
    std::lock_guard lock(_mutex);
    std::size_t count = 0;
    for (const auto& [uid, user] : _users) count += user.reading + user.queue.size();
    return count;
}

std::map<uid_t, SlowReads::User>::iterator SlowReads::nextInTurn()
{
    // Those answered meanwhile leave the queues first.
    for (auto it = _users.begin(); it != _users.end();) {
        // Only the front is tested, so an answered job behind an unanswered one keeps its place
        // until it gets there.
        auto& queue = it->second.queue;
        while (!queue.empty() && queue.front().ticket && queue.front().ticket->claimed()) queue.pop_front();
        it = it->second.reading == 0 && queue.empty() ? _users.erase(it) : std::next(it);
    }
    const auto ready = [](const User& user) { return user.reading == 0 && !user.queue.empty(); };
    // Users 1000, 1001 and 1005 with 1001 served last are tried as 1005, 1000, 1001.
    for (auto it = _users.upper_bound(_lastServed); it != _users.end(); ++it)
        if (ready(it->second)) return it;
    for (auto it = _users.begin(); it != _users.end() && it->first <= _lastServed; ++it)
        if (ready(it->second)) return it;
    return _users.end();
}

void SlowReads::readLoop()
{
    VL::Platform::setCurrentThreadName("vl-slowread");
    std::unique_lock lock(_mutex);
    for (;;) {
        auto user = _users.end();
        _jobReady.wait(lock, [&] {
            if (_stopping) return true;
            user = nextInTurn();
            return user != _users.end();
        });
        if (_stopping) return;
        const uid_t uid = user->first;
        _lastServed = uid;
        Job job = std::move(user->second.queue.front());
        user->second.queue.pop_front();
        // A count above zero keeps nextInTurn from erasing this user while the lock is released,
        // so the find below always succeeds.
        ++user->second.reading;
        lock.unlock();
        runGuarded(job.read);
        // Read and answered: the start's handles it holds go now, outside the lock.
        job = Job{};
        lock.lock();
        auto after = _users.find(uid);
        --after->second.reading;
        if (after->second.reading == 0 && after->second.queue.empty()) _users.erase(after);
        // This user's next start, or another's, may go now.
        _jobReady.notify_all();
    }
}

}  // namespace VL::ProcessEvaluator
