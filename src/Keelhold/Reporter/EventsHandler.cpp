/*
 * Buffers events in a queue under a mutex and moves them to the monitor store in batches. addEvent
 * appends and wakes a thread blocked in waitForEvents; moveToDB takes events one at a time from
 * the front, inserts them through one writer and commits once at the end. Until that commit
 * succeeds it keeps the inserted events, so that putBack can return them to the front. The mutex
 * is held only for single queue operations, so events can be added during a move.
 */
#include "Keelhold/Reporter/EventsHandler.h"

#include "Platform/Clock/Clock.h"
#include "VlAgentCommon/Enums/Enums.h"
#include "VlAgentCommon/Logger/Logger.h"

namespace VL::Reporter {

using VL::DBAdapter::Entities::EventsEntity;
using VL::Enums::LogLevel;

namespace {

// Requires 0 <= window start <= first event <= last event <= window end. Equal times pass, so 0,
// 5, 5, 10 is valid, while 0, 6, 5, 10 is not.
bool hasValidTimes(const EventsEntity& e)
{
    return e.ReportWindowStart >= 0 && e.TimeOfFirstEvent >= e.ReportWindowStart &&
           e.TimeOfLastEvent >= e.TimeOfFirstEvent && e.ReportWindowEnd >= e.TimeOfLastEvent;
}

}  // namespace

EventsHandler::EventsHandler(VL::Store::MonitorStore* store, const VL::Platform::Clock* clock)
    : _store(store), _clock(clock)
{
}

EventsHandler::~EventsHandler()
{
    std::lock_guard<std::mutex> lock(_mutex);
    while (!_queue.empty()) _queue.pop_front();
}

void EventsHandler::addEvent(std::unique_ptr<EventsEntity> event)
{
    if (!event) return;
    bool dropped = false;
    {
        std::lock_guard<std::mutex> lock(_mutex);
        if (_queue.size() >= MaxQueuedEvents) {
            _queue.pop_front();
            dropped = true;
        }
        _queue.push_back(Queued{std::move(event), 0});
    }
    // Notifying and logging happen after the lock is released, so neither holds up other threads
    // that need the queue.
    _added.notify_one();
    if (dropped) {
        VL_LOG(LogLevel::ERROR, LogCategory::GENERAL,
               L"The event queue is full (%d events): the oldest event was dropped.",
               static_cast<std::int32_t>(MaxQueuedEvents));
    }
}

std::size_t EventsHandler::size() const
{
    std::lock_guard<std::mutex> lock(_mutex);
    return _queue.size();
}

bool EventsHandler::waitForEvents(std::chrono::milliseconds timeout)
{
    std::unique_lock<std::mutex> lock(_mutex);
    // The predicate is tested before sleeping, so events already queued return at once, and a
    // spurious wakeup does not end the wait.
    return _added.wait_for(lock, timeout, [this] { return !_queue.empty(); });
}

bool EventsHandler::takeFront(Queued& out)
{
    std::lock_guard<std::mutex> lock(_mutex);
    if (_queue.empty()) return false;
    out = std::move(_queue.front());
    _queue.pop_front();
    return true;
}

void EventsHandler::putBack(std::deque<Queued>& events)
{
    std::lock_guard<std::mutex> lock(_mutex);
    // Taking from the back and pushing to the front keeps the order: A, B put back before C gives
    // A, B, C.
    while (!events.empty()) {
        // A row id from an insert that was rolled back means nothing.
        events.back().event->EventID = 0;
        _queue.push_front(std::move(events.back()));
        events.pop_back();
    }
}

std::int64_t EventsHandler::now() const
{
    return (_clock != nullptr ? *_clock : VL::Platform::Clock::current()).nowSeconds();
}

bool EventsHandler::moveToDB(std::int64_t secondsLimit)
{
    if (size() == 0) return true;

    VL::Store::MonitorStoreWriter writer(_store != nullptr ? *_store : VL::Store::MonitorStore::defaultStore());
    // A move of many events touches many pages of the table and its indexes: they stay in
    // memory until the commit instead of being written out early and read (and deciphered) back.
    VL::Store::MonitorStoreWriter::PageCache cache(writer, MoveCacheKiB);
    // Read once the writer is open, so the time spent opening it does not count against
    // secondsLimit.
    const std::int64_t start = now();
    std::deque<Queued> stored;    // kept until their commit succeeded
    std::deque<Queued> failed;    // the event whose insert failed, back to the queue
    bool limitReached = false;
    bool complete = false;
    for (std::size_t taken = 0; taken < MaxQueuedEvents; ++taken) {
        Queued item;
        if (!takeFront(item)) {
            // Set only when the queue was found empty. A call that stops for another reason
            // returns false, even if it had just taken the last event.
            complete = true;
            break;
        }
        if (writer.newEvent(*item.event)) {
            // Only this failure does not end the loop: the item is destroyed and the next event
            // gets its turn.
            stored.push_back(std::move(item));
        } else if (!hasValidTimes(*item.event)) {
            // Logged by the store; an event that can never be stored is dropped.
        } else if (writer.store().lastWriteFailureIsTransient()) {
            // The disk is full or the file fails, not the event: it waits for room.
            failed.push_back(std::move(item));
            break;
        } else if (++item.failedCalls >= MaxFailedCalls) {
            // failedCalls is raised before the test: the first and second failed calls make it 1
            // and 2 and put the event back below, the third makes it 3 and ends here, where the
            // item is not kept.
            VL_LOG(LogLevel::ERROR, LogCategory::GENERAL,
                   L"An event of user \"%s\" (file \"%s\") could not be stored in %d attempts and was dropped.",
                   item.event->UserUUID, item.event->FileLocation, static_cast<std::int32_t>(MaxFailedCalls));
            break;
        } else {
            // The whole Queued moves, so its raised failedCalls goes back with it and counts in
            // the next call.
            failed.push_back(std::move(item));
            break;
        }
        // Checked after an event was handled, so every call that finds an event handles at least
        // one. With a start of 100 and a limit of 5, the loop stops once now() gives 105.
        if (secondsLimit > 0 && now() >= start + secondsLimit) {
            limitReached = true;
            break;
        }
    }

    std::int32_t committed = 0;
    bool commitFailed = false;
    // Also reached after a failure or the time limit: what was inserted before the break is still
    // committed.
    if (!stored.empty()) {
        if (writer.commit()) {
            committed = static_cast<std::int32_t>(stored.size());
            // Emptied so that the putBack below does not queue committed events again, which would
            // store them twice.
            stored.clear();
        } else {
            commitFailed = true;
            VL_LOG(LogLevel::ERROR, LogCategory::GENERAL,
                   L"Committing %d events to the monitor store failed; they stay queued.",
                   static_cast<std::int32_t>(stored.size()));
        }
    }
    // The failed event goes back first because the stored ones were taken before it: with A and B
    // stored and C failed, the queue starts with C, then A, B, C.
    putBack(failed);
    putBack(stored);
    VL_LOG(LogLevel::DEBUG, LogCategory::GENERAL,
           L"%d events flushed to DB. Time for using MonitorStoreWriter=%d s. Time limit reached=%d.", committed,
           static_cast<std::int32_t>(now() - start), limitReached ? 1 : 0);
    return complete && !commitFailed;
}

}  // namespace VL::Reporter
