/*
 * Turns the users' schedules into one start time and interval, then answers whether a scan is due.
 * Data flows in three stages: addOrUpdateScheduleItem() stores a user's set,
 * updateScheduleStartTime() picks the winner, and isMeetNextScheduleTime() computes the due time
 * and moves it on. The stages are linked by the changed flag and by a next due time of 0, either
 * of which makes the next question compute the due time afresh. Storing a set alone has no effect
 * on the schedule in force until updateScheduleStartTime() runs. There is no locking, so the calls
 * belong on one thread.
 */
#include "Keelhold/Scheduler/ScheduleCalculator.h"

#include "Keelhold/Scheduler/LocalTime.h"
#include "Platform/Clock/Clock.h"
#include "VlAgentCommon/Enums/Enums.h"
#include "VlAgentCommon/Logger/Logger.h"

namespace VL::Scheduler {

using VL::Enums::LogLevel;

namespace {

// The current local time moved to the given day at 12:15:00; the other fields (the daylight
// flag among them) stay those of now.
std::int64_t nowMovedTo1215On(int year, int month, int day)
{
    std::tm local = LocalTime::fields(VL::Platform::Clock::current().nowSeconds());
    // tm counts years from 1900 and months from 0, so 2014-08-31 becomes tm_year 114 and tm_mon 7.
    local.tm_year = year - 1900;
    local.tm_mon = month - 1;
    local.tm_mday = day;
    local.tm_hour = 12;
    local.tm_min = 15;
    local.tm_sec = 0;
    return LocalTime::seconds(local);
}

}  // namespace

ScheduleCalculator::ScheduleCalculator()
{
    // A day in the past is enough: isMeetNextScheduleTime() steps from it in whole intervals to
    // the next due time after now.
    _defaultStartTime = nowMovedTo1215On(2014, 8, 31);
    VL_LOG(LogLevel::INFO, LogCategory::SCHEDULER, L"Init defaultScheduleStartTime = %S (%lli)",
           LocalTime::text(_defaultStartTime), _defaultStartTime);
    _noScheduleMark = nowMovedTo1215On(1970, 2, 1);
}

void ScheduleCalculator::reformatStartTime(std::int32_t interval, std::int64_t& startTime) const
{
    // A start of 0 must stay 0, because it means no start was given. Intervals of a week or more
    // keep their date, since the weekday is part of such a schedule. With a daily interval, a
    // start on 2020-08-05 at 09:30:20 becomes 2014-08-31 at 09:30:00.
    if (startTime != 0 && interval < OneWeek) {
        std::tm local = LocalTime::fields(startTime);
        local.tm_year = 2014 - 1900;
        local.tm_mon = 7;
        local.tm_mday = 31;
        local.tm_sec = 0;
        startTime = LocalTime::seconds(local);
    }
    VL_LOG(LogLevel::DEBUG, LogCategory::SCHEDULER, L"Return new scan start time as %lli", startTime);
}

void ScheduleCalculator::addOrUpdateScheduleItem(const std::wstring& userUuid, std::int64_t startTime,
                                                 std::int32_t interval)
{
    // Below 1 second the due time cannot be computed (0 divides by zero) or a scan would be
    // due every tick.
    if (interval < 1) {
        VL_LOG(LogLevel::WARN, LogCategory::SCHEDULER,
               L"Schedule set of user %s ignored: scan interval %d is below 1 second.", userUuid, interval);
        return;
    }
    // Done before the lookup, so new and updated sets hold the same form and their starts can be
    // compared by time of day.
    reformatStartTime(interval, startTime);
    const auto found = _sets.find(userUuid);
    if (found != _sets.end()) {
        found->second->startTime = startTime;
        found->second->interval = interval;
        VL_LOG(LogLevel::DEBUG, LogCategory::SCHEDULER,
               L"Updated schedule set: (UserUUID = %s) StartScanTime=%lli Interval=%d", userUuid, startTime, interval);
        return;
    }
    _sets.emplace(userUuid, std::make_shared<ScheduleSet>(ScheduleSet{startTime, interval}));
    VL_LOG(LogLevel::DEBUG, LogCategory::SCHEDULER, L"Add schedule set: StartScanTime=%lli Interval=%d. Total number:%d",
           startTime, interval, static_cast<std::int32_t>(_sets.size()));
}

void ScheduleCalculator::updateScheduleStartTime()
{
    std::int64_t candidateStart = 0;
    std::int32_t candidateInterval = 0;
    for (const auto& [user, set] : _sets) {
        // A candidate start of 0 also means that nothing is chosen yet, so the first set is taken
        // whatever its interval. With starts 500, 900 and 700 and intervals 86400, 3600 and 3600,
        // the candidate goes from 500 to 900 (smaller interval) to 700 (same interval, earlier
        // start).
        if (candidateStart == 0 || set->interval < candidateInterval) {
            candidateStart = set->startTime;
            candidateInterval = set->interval;
        } else if (set->interval == candidateInterval && set->startTime < candidateStart) {
            candidateStart = set->startTime;
        }
    }
    VL_LOG(LogLevel::DEBUG, LogCategory::SCHEDULER, L"Suitable InventoryScanFirstTime= %S (%lli)",
           LocalTime::text(candidateStart), candidateStart);

    const bool noPolicy = candidateStart == 0 || candidateStart == _noScheduleMark;
    if (noPolicy) {
        _scheduleStartTime = _defaultStartTime;
        _scanInterval = _defaultInterval;
        VL_LOG(LogLevel::DEBUG, LogCategory::SCHEDULER, L"No poicy, using default start time");
        // Set on each call without a policy, even if the default was already in force, so the due
        // time is computed again at the next question.
        _scheduleChanged = true;
    } else if (candidateStart != _scheduleStartTime || candidateInterval != _scanInterval) {
        VL_LOG(LogLevel::DEBUG, LogCategory::SCHEDULER, L"Apply the earliest schedule startime in DB.");
        _scheduleStartTime = candidateStart;
        _scanInterval = candidateInterval;
        _scheduleChanged = true;
    }

    // Only a policy's time of day moves to the last scan's day: without one the default
    // 12:15 stays (the time of day at 0 seconds since 1970 would replace it otherwise).
    if (!noPolicy && _nextScheduleScanTime == 0 && _lastScanTime != 0 && candidateInterval < OneWeek) {
        // Takes hour and minute from the policy and the date from the last scan: a policy time of
        // 09:30 and a last scan on 2024-03-10 at 17:40 give 2024-03-10 09:30. The changed flag
        // need not be set for this, because the next due time is still 0 here.
        const std::tm timeOfDay = LocalTime::fields(candidateStart);
        std::tm day = LocalTime::fields(_lastScanTime);
        day.tm_hour = timeOfDay.tm_hour;
        day.tm_min = timeOfDay.tm_min;
        day.tm_sec = 0;
        _scheduleStartTime = LocalTime::seconds(day);
        VL_LOG(LogLevel::DEBUG, LogCategory::SCHEDULER,
               L"For non-weekly schedule, based on last scan time, the new start time = %S (%lli)",
               LocalTime::text(_scheduleStartTime), _scheduleStartTime);
    }
    VL_LOG(LogLevel::INFO, LogCategory::SCHEDULER, L"new scheduleStartTime = %S (%lli), scan interval = %d IsScheduleChanged = %d",
           LocalTime::text(_scheduleStartTime), _scheduleStartTime, _scanInterval, _scheduleChanged);
}

bool ScheduleCalculator::isMeetNextScheduleTime()
{
    const std::int64_t now = VL::Platform::Clock::current().nowSeconds();
    if (_scheduleChanged || _nextScheduleScanTime == 0) {
        VL_LOG(LogLevel::DEBUG, LogCategory::SCHEDULER,
               L"Next scheduled scan time = 0 (%lli) or scheduled time is changed = 1 (%d)", _nextScheduleScanTime,
               _scheduleChanged);
        if (_scheduleStartTime < now) {
            // Gives the first point after now on the grid of start plus whole intervals. With
            // start 1000, interval 300 and now 1750, the remainder is 150 and the result 1900. If
            // now is exactly on the grid, as at 1600, the remainder is 0 and the result is a full
            // interval ahead, again 1900. The interval must not be 0; addOrUpdateScheduleItem()
            // refuses such values.
            _nextScheduleScanTime = now + _scanInterval - ((now - _scheduleStartTime) % _scanInterval);
            VL_LOG(LogLevel::DEBUG, LogCategory::SCHEDULER,
                   L"(scanBegin < now) past , recalculated  next scheduled scan time as %S (%lli)",
                   LocalTime::text(_nextScheduleScanTime), _nextScheduleScanTime);
        } else {
            // A start equal to now lands here too and is due at once in the check below.
            _nextScheduleScanTime = _scheduleStartTime;
            VL_LOG(LogLevel::DEBUG, LogCategory::SCHEDULER,
                   L"'Begin time is in the future, nextScheduleScanTime = scanBegin = %S (%lli)",
                   LocalTime::text(_nextScheduleScanTime), _nextScheduleScanTime);
        }
    }
    _scheduleChanged = false;
    if (now >= _nextScheduleScanTime) {
        // Advances from the old due time, not from now, so the time of day does not drift. After a
        // long gap the due answers repeat until it has caught up: with 1900 due, interval 300 and
        // now 2600, three calls return true and leave 2800.
        _nextScheduleScanTime += _scanInterval;
        VL_LOG(LogLevel::DEBUG, LogCategory::SCHEDULER,
               L"(now >= nextScheduleScanTime) trigger scan if it's not running New nextScheduleScanTime = %lli ",
               _nextScheduleScanTime);
        return true;
    }
    VL_LOG(LogLevel::DEBUG, LogCategory::SCHEDULER, L"Next scheduled scan is at %S ( %lli )",
           LocalTime::text(_nextScheduleScanTime), _nextScheduleScanTime);
    return false;
}

}  // namespace VL::Scheduler
