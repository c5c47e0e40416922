#pragma once
// Whether the process of a pidfd still runs: a pidfd opened while its process was held (in an
// open, in an exec) names that process, and once it ended, its pid names nobody it knew.
#include "Fd.h"

namespace VlDriver {

// False for an invalid pidfd (the process was gone when it was asked for).
bool processLives(const Fd* pidfd);

}  // namespace VlDriver
