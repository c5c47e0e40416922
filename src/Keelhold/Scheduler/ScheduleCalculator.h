#pragma once
// The machine-wide inventory-scan schedule, derived from one schedule per user: the smallest
// interval wins, among equal intervals the earliest start. Without any usable schedule a scan
// runs daily at 12:15 local time. The scheduler asks once per tick whether a scan is due; the
// next due time is computed on the first question after a change and then advances by one
// interval per due answer.
//
// Times are seconds since 1970 from the process-wide clock; calendar fields are local time.
// A schedule with an interval below 1 second is ignored (WARN), so the interval in force is
// never 0 or negative.
#include "Keelhold/Scheduler/ScheduleSet.h"

#include <cstdint>
#include <map>
#include <memory>
#include <string>

namespace VL::Scheduler {

class ScheduleCalculator {
public:
    static constexpr std::int32_t OneWeek = 604800;
    static constexpr std::int32_t OneDay = 86400;

    ScheduleCalculator();

    // Stores the user's schedule (start reformatted as reformatStartTime does).
    void addOrUpdateScheduleItem(const std::wstring& userUuid, std::int64_t startTime, std::int32_t interval);
    // For intervals below a week, a non-zero start keeps only its local hour and minute, put
    // on 2014-08-31.
    void reformatStartTime(std::int32_t interval, std::int64_t& startTime) const;
    // Derives the machine-wide schedule from the users' schedules.
    void updateScheduleStartTime();
    // True when a scan is due now.
    bool isMeetNextScheduleTime();

    // The last inventory scan (0 = none); anchors a non-weekly schedule to its day.
    void setLastScanTime(std::int64_t seconds) { _lastScanTime = seconds; }

    // State, for callers that log or test it.
    std::int64_t nextScheduleScanTime() const { return _nextScheduleScanTime; }
    std::int64_t scheduleStartTime() const { return _scheduleStartTime; }
    std::int32_t scanInterval() const { return _scanInterval; }
    std::int64_t defaultScheduleStartTime() const { return _defaultStartTime; }
    std::int64_t noScheduleMark() const { return _noScheduleMark; }
    bool isScheduleChanged() const { return _scheduleChanged; }
    std::int64_t lastScanTime() const { return _lastScanTime; }
    const std::map<std::wstring, std::shared_ptr<ScheduleSet>>& sets() const { return _sets; }

private:
    std::map<std::wstring, std::shared_ptr<ScheduleSet>> _sets;
    std::int64_t _nextScheduleScanTime = 0;   // 0 = not computed yet
    std::int64_t _scheduleStartTime = 0;
    std::int32_t _scanInterval = OneDay;
    std::int64_t _defaultStartTime = 0;
    std::int32_t _defaultInterval = OneDay;
    bool _scheduleChanged = false;
    std::int64_t _lastScanTime = 0;
    std::int64_t _noScheduleMark = 0;
};

}  // namespace VL::Scheduler
