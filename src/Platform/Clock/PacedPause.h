#pragma once
// A pause of fixed nominal length taken after each piece of work (the scanner's walk pauses
// after every directory entry so it shares the machine with its users). Each pause starts when
// the caller calls pause() and sleeps to an absolute deadline on the monotonic clock, with the
// thread's timer slack at its minimum, so the kernel neither rounds the wake-up up nor lets
// the time spent computing the deadline add to the pause. What the previous pause overslept
// is taken off the next one, leaving it at least a tenth of the nominal length: the mean stays
// at the nominal length, a late wake-up of a busy machine included, and every entry still gets
// a pause of its own.
//
// One object per thread: it sets the timer slack of the thread that builds it and gives the
// old slack back when it goes.
#include <chrono>
#include <cstdint>

namespace VL::Platform {

class PacedPause {
public:
    using Duration = std::chrono::nanoseconds;

    explicit PacedPause(Duration nominal);
    ~PacedPause();
    PacedPause(const PacedPause&) = delete;
    PacedPause& operator=(const PacedPause&) = delete;

    // Sleeps one pause; nothing for a nominal length of 0.
    void pause();

    // The pauses taken and their lengths from call to return, added up.
    std::uint64_t count() const { return _count; }
    Duration total() const { return _total; }

    // How long the pause that starts now sleeps, given what the previous one overslept.
    static Duration lengthAfter(Duration nominal, Duration previousOvershoot);

private:
    Duration _nominal;
    Duration _overshoot{0};
    std::uint64_t _count = 0;
    Duration _total{0};
    long _previousSlack = -1;
};

}  // namespace VL::Platform
