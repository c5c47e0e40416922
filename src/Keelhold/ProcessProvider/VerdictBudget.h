#pragma once
// How long the service may take to answer one execution request. The driver holds a start for
// its session's deadline and lets it pass unjudged after that; the service answers every start
// itself, from what it knows by then, well before. The budget covers the queue, the hashing of
// the image and the question to the server; the 2 s left of the deadline are the verdict's way
// to the driver and the scheduling delays of a loaded machine.
#include <chrono>

namespace VL::ProcessProvider {

using VerdictClock = std::chrono::steady_clock;

// The deadline the service asks of the driver for each held start (the session's setting).
constexpr std::chrono::milliseconds DriverVerdictDeadline{10000};
constexpr std::chrono::milliseconds VerdictBudget = DriverVerdictDeadline - std::chrono::milliseconds(2000);

}  // namespace VL::ProcessProvider
