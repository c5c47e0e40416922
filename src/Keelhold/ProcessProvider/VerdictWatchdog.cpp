/*
 * Keeps the watches sorted by due time, with the id as tie-breaker, and a second map from id to
 * due time so that forget() can build the key; both maps change together under one mutex. The loop
 * sleeps until the first key is due, takes that watch out, and runs its late part without the
 * mutex if the ticket can still be claimed.
 */
#include "Keelhold/ProcessProvider/VerdictWatchdog.h"

#include <exception>

#include "Keelhold/ProcessProvider/UserLanes.h"
#include "Platform/Thread/ThreadName.h"
#include "Platform/Thread/ThreadPriority.h"
#include "VlAgentCommon/Enums/Enums.h"
#include "VlAgentCommon/Logger/Logger.h"

namespace VL::ProcessProvider {

VerdictWatchdog& VerdictWatchdog::instance()
{
    // Never destroyed: a late part may still run at exit.
    static VerdictWatchdog* watchdog = new VerdictWatchdog();
    return *watchdog;
}

// _thread is declared last, so the mutex, the maps and the counter exist before loop() starts on
// them.
VerdictWatchdog::VerdictWatchdog() : _thread([this] { loop(); }) { _thread.detach(); }

std::uint64_t VerdictWatchdog::watch(Clock::time_point due, std::shared_ptr<VerdictTicket> ticket, Late late)
{
    std::uint64_t id = 0;
    {
        std::lock_guard lock(_mutex);
        // Counted from 1, since 0 in a ticket's watch means none.
        id = ++_next;
        _watches.emplace(Key{due, id}, Watch{std::move(ticket), std::move(late)});
        _dueOf.emplace(id, due);
    }
    _changed.notify_one();
    return id;
}

void VerdictWatchdog::forget(std::uint64_t id)
{
    Watch gone;
    {
        std::lock_guard lock(_mutex);
        const auto due = _dueOf.find(id);
        // The loop took the watch already, or the id was forgotten before: nothing is left to
        // remove.
        if (due == _dueOf.end()) return;
        const auto watch = _watches.find(Key{due->second, id});
        if (watch != _watches.end()) {
            gone = std::move(watch->second);
            _watches.erase(watch);
        }
        _dueOf.erase(due);
    }
    // The request's copy (its descriptors) goes outside the lock.
}

void VerdictWatchdog::loop()
{
    VL::Platform::setCurrentThreadName("vl-watchdog");
    if (!VL::Platform::raiseCurrentThreadPriority()) {
        VL_LOG(VL::Enums::LogLevel::WARN, LogCategory::MONITOR,
               L"The verdict watchdog runs at the ordinary priority: it may not raise its own.");
    }
    // Nothing on this thread waits on a user's data.
    UserLanes::NoWaits noWaits;
    std::unique_lock lock(_mutex);
    for (;;) {
        if (_watches.empty()) {
            _changed.wait(lock);
            continue;
        }
        const auto next = _watches.begin()->first.first;
        if (Clock::now() < next) {
            _changed.wait_until(lock, next);
            continue;
        }
        Watch due = std::move(_watches.begin()->second);
        // The id is read from the map's first key, so this comes before that entry is erased.
        _dueOf.erase(_watches.begin()->first.second);
        _watches.erase(_watches.begin());
        lock.unlock();
        if (due.ticket->claim()) {
            try {
                due.late();
            } catch (const std::exception& error) {
                VL_LOG(VL::Enums::LogLevel::ERROR, LogCategory::MONITOR, L"The answer at a start's budget failed: %S.",
                       error.what());
            } catch (...) {
                VL_LOG(VL::Enums::LogLevel::ERROR, LogCategory::MONITOR, L"The answer at a start's budget failed.");
            }
        }
        // Lets go of the late part and the ticket before the lock is taken again.
        due = Watch{};
        lock.lock();
    }
}

}  // namespace VL::ProcessProvider
