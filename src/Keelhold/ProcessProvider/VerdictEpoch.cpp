/*
 * Keeps the epoch in one process-wide atomic counter that starts at 0 and grows by one.
 */
#include "Keelhold/ProcessProvider/VerdictEpoch.h"

#include <atomic>

namespace VL::ProcessProvider {

namespace {

std::atomic<std::uint64_t> epoch{0};

}  // namespace

std::uint64_t VerdictEpoch::current() { return epoch.load(); }

void VerdictEpoch::advance() { epoch.fetch_add(1); }

}  // namespace VL::ProcessProvider
