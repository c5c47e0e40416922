#pragma once
// One user's inventory-scan schedule: the first scan time and the seconds between scans.
#include <cstdint>

namespace VL::Scheduler {

struct ScheduleSet {
    std::int64_t startTime = 0;   // seconds since 1970; 0 = no start given
    std::int32_t interval = 0;    // seconds
};

}  // namespace VL::Scheduler
