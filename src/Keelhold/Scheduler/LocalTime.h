#pragma once
// The one place the scheduler converts between seconds since 1970 and local calendar fields
// (the runtime's conversion and its inverse), so every time zone question has one answer.
#include <cstdint>
#include <ctime>
#include <string>

namespace VL::Scheduler::LocalTime {

// Local calendar fields of the given time (the zone is read again first: TZ may change).
std::tm fields(std::int64_t seconds);
// Seconds of the given local fields; tm_isdst is taken as given (0, 1, or -1 to let the
// runtime decide). -1 when the fields cannot be represented.
std::int64_t seconds(std::tm fields);
// The runtime's fixed 24-character date form with its line end, for log lines.
std::string text(std::int64_t seconds);

}  // namespace VL::Scheduler::LocalTime
