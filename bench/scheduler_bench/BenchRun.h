#pragma once
// What the scheduler benchmarks share: result checks that fail the run, and medians printed one
// figure a line so they paste into a note as they stand. (Their private folder and stores are
// tests/support/PrivateStores.h.)
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <system_error>
#include <vector>

namespace VL::Bench {

inline int& failures()
{
    static int count = 0;
    return count;
}

// A failed check is printed and fails the run: a wrong answer never passes as speed.
inline bool check(bool condition, const char* what)
{
    if (!condition) {
        std::fprintf(stderr, "CHECK FAILED: %s\n", what);
        ++failures();
    }
    return condition;
}

inline double secondsOf(const std::function<void()>& run)
{
    const auto start = std::chrono::steady_clock::now();
    run();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

inline double median(std::vector<double> values)
{
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

}  // namespace VL::Bench
