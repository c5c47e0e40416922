#include "Keelhold/MIME/CMimeBoundary.h"

#include <atomic>
#include <cstdint>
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

// A small linear congruential generator with 15-bit results, one state per thread, so threads
// that build messages at the same time never share or race on it.
thread_local std::uint32_t randomState = 1;

void seedRandom(std::uint32_t seed)
{
    randomState = seed;
}

int nextRandom()
{
    randomState = randomState * 214013u + 2531011u;
    return static_cast<int>((randomState >> 16) & 0x7FFF);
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

std::string CMimeBoundary::next(const void* salt)
{
    if (source())
        return source()();
    const auto address = static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(salt));
    seedRandom(static_cast<std::uint32_t>(std::time(nullptr)) ^ address);
    const int count = advanceCounter();
    const int first = nextRandom();
    const int second = nextRandom();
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
