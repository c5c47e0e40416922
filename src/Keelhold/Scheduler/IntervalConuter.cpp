#include "Keelhold/Scheduler/IntervalConuter.h"

#include "VlAgentCommon/Enums/Enums.h"
#include "VlAgentCommon/Logger/Logger.h"

namespace VL::Scheduler {

using VL::Enums::LogLevel;

namespace {

// One step of a countdown; false when it ran out. The decrement is skipped once the countdown
// is at 1 or below, so a countdown at the bottom of its range cannot wrap around.
bool step(std::int32_t& countdown, std::int32_t interval)
{
    if (countdown <= 1) {
        countdown = interval;
        return false;
    }
    --countdown;
    return true;
}

}  // namespace

bool IntervalConuter::countdownUpdater()
{
    if (!step(updateCountdown, updateInterval)) return false;
    if (updateCountdown % 30 == 1)
        VL_LOG(LogLevel::DEBUG, LogCategory::SCHEDULER, L"Updating will be done after %d more steps.", updateCountdown);
    return true;
}

bool IntervalConuter::countdownReporter()
{
    if (!step(reportCountdown, reportInterval)) return false;
    if (reportCountdown % 30 == 1)
        VL_LOG(LogLevel::DEBUG, LogCategory::SCHEDULER, L"Reporting will be done after %d more steps.", reportCountdown);
    return true;
}

void IntervalConuter::SetImmediatelyUpdate()
{
    updateCountdown = 0;
    VL_LOG(LogLevel::DEBUG, LogCategory::SCHEDULER, L"Set next update interval to %d", 0);
}

}  // namespace VL::Scheduler
