#include "Keelhold/MIME/CMimeBoundary.h"

#include <atomic>
#include <cstdio>
#include <ctime>

namespace {

std::atomic<int>& counter()
{
    static std::atomic<int> value{0};
    return value;
}

CMimeBoundary::Source& source()
{
    static CMimeBoundary::Source replacement;
    return replacement;
}

// A linear congruential generator modulo 2^30 whose multiplier - 1 is divisible by 4 and whose
// increment is odd has the full period: every state once in 2^30 steps.
constexpr std::uint32_t kStateMask = (1u << 30) - 1;

std::uint32_t step(std::uint32_t state)
{
    return (state * 214013u + 2531011u) & kStateMask;
}

// 1..9, then 1 again. A compare-and-swap keeps concurrent callers from ever seeing 10.
int advanceCounter()
{
    std::atomic<int>& value = counter();
    int current = value.load(std::memory_order_relaxed);
    int next = 0;
    do {
        next = current >= 9 ? 1 : current + 1;
    } while (!value.compare_exchange_weak(current, next, std::memory_order_relaxed));
    return next;
}

} // namespace

CMimeBoundary::CMimeBoundary()
    : _state(static_cast<std::uint32_t>(std::time(nullptr) ^ reinterpret_cast<std::uintptr_t>(this)) & kStateMask)
{
}

std::string CMimeBoundary::next()
{
    if (source())
        return source()();
    _state = step(_state);
    const int count = advanceCounter();
    // Both halves of the state, the high one folded into the low one so neither shows the
    // short cycles of a generator's low bits; the pair still differs for every state.
    const std::uint32_t drawn = _state ^ (_state >> 15);
    const int first = static_cast<int>(drawn & 0x7FFF);
    const int second = static_cast<int>(_state >> 15);
    char text[64];
    std::snprintf(text, sizeof text, "__=_Part_Boundary_%03d_%06d.%06d", count, second, first);
    return text;
}

CMimeBoundary::Source CMimeBoundary::setSource(Source replacement)
{
    Source previous = std::move(source());
    source() = std::move(replacement);
    return previous;
}
