#pragma once
// Collecting the end of a child of ours through its pidfd.
#include <optional>

namespace VL::Platform {

// Reaps the child behind `pidfd`: its wait status (as waitpid gives it), nullopt while it
// still runs (only with block false) or when it cannot be waited for (already reaped).
std::optional<int> reapChild(int pidfd, bool block);

}  // namespace VL::Platform
