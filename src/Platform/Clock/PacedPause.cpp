/*
 * Sleeps to an absolute deadline and corrects itself from one call to the next. pause() notes how
 * far past its deadline it woke in _overshoot, and lengthAfter() takes that off the following
 * pause. The constructor lowers the timer slack and the destructor restores it; a _previousSlack
 * of -1 means there is nothing to restore.
 */
#include "Platform/Clock/PacedPause.h"

#include <sys/prctl.h>
#include <time.h>

#include <algorithm>
#include <cerrno>

namespace VL::Platform {

namespace {

constexpr std::int64_t NanosPerSecond = 1'000'000'000;

std::int64_t monotonicNanos()
{
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::int64_t>(now.tv_sec) * NanosPerSecond + now.tv_nsec;
}

void sleepUntil(std::int64_t deadline)
{
    timespec at{};
    at.tv_sec = static_cast<time_t>(deadline / NanosPerSecond);
    at.tv_nsec = static_cast<long>(deadline % NanosPerSecond);
    // A signal only interrupts the sleep; the deadline stays where it was.
    while (::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr) == EINTR) {
    }
}

}  // namespace

PacedPause::PacedPause(Duration nominal) : _nominal(std::max(nominal, Duration(0)))
{
    if (_nominal.count() == 0) return;
    const int previous = ::prctl(PR_GET_TIMERSLACK, 0, 0, 0, 0);
    // 1 ns is the smallest slack; 0 would mean "back to the default".
    if (previous >= 0 && ::prctl(PR_SET_TIMERSLACK, 1UL, 0, 0, 0) == 0) _previousSlack = previous;
}

PacedPause::~PacedPause()
{
    if (_previousSlack >= 0) ::prctl(PR_SET_TIMERSLACK, static_cast<unsigned long>(_previousSlack), 0, 0, 0);
}

PacedPause::Duration PacedPause::lengthAfter(Duration nominal, Duration previousOvershoot)
{
    // Debt beyond nine tenths is dropped, not carried further: with a nominal 1000 ns, an
    // overshoot of 300 gives 700, while one of 5000 is cut to 900 and gives 100.
    return nominal - std::clamp(previousOvershoot, Duration(0), nominal - nominal / 10);
}

void PacedPause::pause()
{
    if (_nominal.count() == 0) return;
    const std::int64_t start = monotonicNanos();
    const std::int64_t deadline = start + lengthAfter(_nominal, _overshoot).count();
    sleepUntil(deadline);
    const std::int64_t end = monotonicNanos();
    // Measured from the shortened deadline, so the correction just made does not distort the next
    // one.
    _overshoot = Duration(end - deadline);
    ++_count;
    _total += Duration(end - start);
}

}  // namespace VL::Platform
