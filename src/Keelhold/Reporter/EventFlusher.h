#pragma once
// Commits the queued execution events to the monitor store shortly after they were queued, on
// a thread of its own: what a killed process loses is only what it queued since the last
// commit, at most `interval` (plus one commit's time) of events, whatever the Scheduler is busy
// with (a slow server answer holds its tick for up to two minutes). An idle queue costs nothing:
// the thread sleeps until an event is added.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace VL::Reporter {

class EventsHandler;

class EventFlusher {
public:
    static constexpr std::chrono::milliseconds DefaultInterval{250};

    explicit EventFlusher(EventsHandler& events, std::chrono::milliseconds interval = DefaultInterval);
    // Stops the thread (a move under way is finished first).
    ~EventFlusher();
    EventFlusher(const EventFlusher&) = delete;
    EventFlusher& operator=(const EventFlusher&) = delete;

    void stop();

private:
    void run();
    // Waits `duration` unless stopped first; false once stopped.
    bool pause(std::chrono::milliseconds duration);

    EventsHandler& _events;
    const std::chrono::milliseconds _interval;
    std::mutex _mutex;
    std::condition_variable _stopped;
    bool _stop = false;
    std::thread _thread;
};

}  // namespace VL::Reporter
