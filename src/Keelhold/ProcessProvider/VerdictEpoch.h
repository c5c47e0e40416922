#pragma once
// Counts the times the service told the driver to forget the allows it cached (a new policy, a
// lockdown switch). A decision that an allow holds for any opener is taken within one epoch;
// the driver adapter lets the driver cache it only while that epoch lasts, so an allow decided
// on the policy before a forget is never cached after it. Process-wide, thread-safe.
#include <cstdint>

namespace VL::ProcessProvider {

class VerdictEpoch {
public:
    static std::uint64_t current();
    // The next epoch begins; called just before the driver is told to forget.
    static void advance();
};

}  // namespace VL::ProcessProvider
