/*
 * Uses the C library's reentrant conversions; a time that cannot be converted gives zeroed fields,
 * and text() goes through fields(), so a log line follows the same freshly read zone.
 */
#include "Keelhold/Scheduler/LocalTime.h"

namespace VL::Scheduler::LocalTime {

std::tm fields(std::int64_t seconds)
{
    ::tzset();   // localtime_r alone may keep a zone read long ago
    const std::time_t t = static_cast<std::time_t>(seconds);
    std::tm out{};
    if (::localtime_r(&t, &out) == nullptr) return std::tm{};
    return out;
}

std::int64_t seconds(std::tm fields)
{
    // mktime normalizes the fields it is given, here the by-value copy, so the caller's tm stays
    // unchanged.
    return static_cast<std::int64_t>(std::mktime(&fields));
}

std::string text(std::int64_t seconds)
{
    const std::tm local = fields(seconds);
    char buffer[64] = {};
    if (::asctime_r(&local, buffer) == nullptr) return "\n";
    return buffer;
}

}  // namespace VL::Scheduler::LocalTime
