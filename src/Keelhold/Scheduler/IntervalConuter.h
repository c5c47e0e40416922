#pragma once
// Per-user countdowns of the scheduler's ticks until the next policy poll and the next event
// report. Called once per tick; a countdown that runs out starts again from its interval, so
// an interval of 0 or less runs out on every call.
#include <cstdint>

namespace VL::Scheduler {

class IntervalConuter {
public:
    IntervalConuter() = default;
    IntervalConuter(std::int32_t updateInterval, std::int32_t updateCountdown, std::int32_t reportInterval,
                    std::int32_t reportCountdown)
        : updateInterval(updateInterval),
          updateCountdown(updateCountdown),
          reportInterval(reportInterval),
          reportCountdown(reportCountdown)
    {
    }

    // True while the update countdown is still running; false when it has just run out (and
    // was reset to the update interval).
    bool countdownUpdater();
    // The same for the report countdown.
    bool countdownReporter();
    // Makes the next countdownUpdater run out.
    void SetImmediatelyUpdate();

    // The scheduler sets and refreshes these directly.
    std::int32_t updateInterval = 0;
    std::int32_t updateCountdown = 0;
    std::int32_t reportInterval = 0;
    std::int32_t reportCountdown = 0;
};

}  // namespace VL::Scheduler
