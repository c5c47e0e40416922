#pragma once
// A bounded wait handed out in short poll slices: closing a shared handle waits for a use in
// progress, so a waiter must let go of its handles often. next() gives the next slice (at most
// 100 ms, 0 once the deadline passed); lastSlice() tells that the slice just given was the last.
#include <chrono>

namespace VL::Platform {

class WaitSlices {
public:
    // timeoutMs < 0: no limit.
    explicit WaitSlices(int timeoutMs)
        : _unlimited(timeoutMs < 0), _deadline(Clock::now() + std::chrono::milliseconds(_unlimited ? 0 : timeoutMs)) {}

    int next() {
        if (_unlimited) return kSliceMs;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(_deadline - Clock::now()).count();
        _last = left <= 0;
        return _last ? 0 : (left > kSliceMs ? kSliceMs : static_cast<int>(left));
    }
    bool lastSlice() const { return _last; }

private:
    using Clock = std::chrono::steady_clock;
    static constexpr int kSliceMs = 100;

    bool _unlimited;
    Clock::time_point _deadline;
    bool _last = false;
};

}  // namespace VL::Platform
