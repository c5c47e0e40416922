#pragma once
// Waiting, bounded, for something another thread or process makes true.
#include <chrono>
#include <thread>

namespace VL::Test {

// True as soon as `predicate` holds; false when it still fails at the deadline.
template <class Predicate>
bool eventually(Predicate predicate, std::chrono::milliseconds timeout = std::chrono::seconds(10))
{
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (!predicate()) {
        if (std::chrono::steady_clock::now() > until) return predicate();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

}  // namespace VL::Test
