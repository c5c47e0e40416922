#include "Keelhold/Reporter/EventFlusher.h"

#include "Keelhold/Reporter/EventsHandler.h"
#include "VlAgentCommon/Enums/Enums.h"
#include "VlAgentCommon/Logger/Logger.h"

#include <exception>

namespace VL::Reporter {

using VL::Enums::LogLevel;

namespace {
// The longest one move may take, as the Scheduler's own flush.
constexpr std::int64_t MoveSecondsLimit = 5;
}  // namespace

EventFlusher::EventFlusher(EventsHandler& events, std::chrono::milliseconds interval)
    : _events(events), _interval(interval), _thread([this] { run(); })
{
}

EventFlusher::~EventFlusher() { stop(); }

void EventFlusher::stop()
{
    {
        std::lock_guard<std::mutex> lock(_mutex);
        _stop = true;
    }
    _stopped.notify_all();
    if (_thread.joinable()) _thread.join();
}

bool EventFlusher::pause(std::chrono::milliseconds duration)
{
    std::unique_lock<std::mutex> lock(_mutex);
    return !_stopped.wait_for(lock, duration, [this] { return _stop; });
}

void EventFlusher::run()
{
    // The first events of a burst wait one interval, so that a burst is one commit, not one each.
    while (pause(std::chrono::milliseconds(0))) {
        if (!_events.waitForEvents(_interval)) continue;
        if (!pause(_interval)) return;
        try {
            _events.moveToDB(MoveSecondsLimit);
        } catch (const std::exception& e) {
            // A store that is gone or being replaced: the events stay queued for the next try.
            VL_LOG(LogLevel::ERROR, LogCategory::GENERAL, L"Queued events could not be moved to the monitor store: %S",
                   e.what());
        }
    }
}

}  // namespace VL::Reporter
