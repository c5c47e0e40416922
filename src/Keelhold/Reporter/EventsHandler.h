#pragma once
// The execution events between the evaluation workers and the monitor store: workers append
// to an in-memory FIFO without touching the database; moveToDB writes the queue into the
// Events table (insert, or add to the newest equal row) in one write transaction.
//
// An event leaves the queue for good only when the write that stored it was committed: a
// failed insert of a valid event puts it back at the front and ends the call, a failed commit
// puts back every event of the call, in order. An event whose insert failed in three calls for
// a reason of its own is dropped (ERROR), so one bad event cannot block the queue; a failure of
// the database itself (a full disk, an I/O error) is not counted against the event, which
// waits for room. Invalid events (inconsistent times) are dropped at once. The queue holds at
// most MaxQueuedEvents; adding to a full queue drops the oldest event (ERROR).
//
// Queued events die with a killed process: EventFlusher commits them every few hundred
// milliseconds, so that is what a kill loses.
#include "VlAgentCommon/DBAdapter/Entities/MonitorEntities.h"
#include "VlAgentCommon/Store/Stores.h"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>

namespace VL::Platform {
class Clock;
}

namespace VL::Reporter {

class EventsHandler {
public:
    // Memory bound of the queue while the store cannot take events (about 2 KiB an event).
    static constexpr std::size_t MaxQueuedEvents = 100000;
    // Calls whose insert of one event may fail before that event is given up.
    static constexpr int MaxFailedCalls = 3;
    // The page cache of a move's write (the pages it touches stay in memory until its commit).
    static constexpr std::int64_t MoveCacheKiB = 128 * 1024;

    // The default monitor store (looked up at each move) unless one is given; the
    // process-wide clock unless one is given.
    explicit EventsHandler(VL::Store::MonitorStore* store = nullptr, const VL::Platform::Clock* clock = nullptr);
    ~EventsHandler();
    EventsHandler(const EventsHandler&) = delete;
    EventsHandler& operator=(const EventsHandler&) = delete;

    // The queue owns the event from now on; null is ignored.
    void addEvent(std::unique_ptr<VL::DBAdapter::Entities::EventsEntity> event);

    // Stores the queued events, including those added meanwhile, each at most once per call.
    // secondsLimit 0 (or less): no time limit. True when the queue was found empty or was
    // drained; false when the time limit, a failure or the per-call bound of MaxQueuedEvents
    // left events queued. Opens no writer for an empty queue. Calls from several threads (the
    // flusher, the scheduler before a report, the shutdown) run one after the other: each holds
    // the monitor store's write slot before it takes an event.
    bool moveToDB(std::int64_t secondsLimit);

    std::size_t size() const;
    // Waits at most `timeout` for the queue to hold an event; true when it does.
    bool waitForEvents(std::chrono::milliseconds timeout);

private:
    struct Queued {
        std::unique_ptr<VL::DBAdapter::Entities::EventsEntity> event;
        int failedCalls = 0;
    };

    bool takeFront(Queued& out);
    // Puts events back at the front, keeping their order.
    void putBack(std::deque<Queued>& events);
    std::int64_t now() const;

    VL::Store::MonitorStore* _store;
    const VL::Platform::Clock* _clock;
    mutable std::mutex _mutex;
    std::condition_variable _added;
    std::deque<Queued> _queue;
};

}  // namespace VL::Reporter
