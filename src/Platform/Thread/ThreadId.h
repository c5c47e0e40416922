#pragma once
// The kernel's id of the calling thread: what log lines name and what makes per-thread file
// names unique. Stands in for GetCurrentThreadId.
#include <cstdint>

namespace VL::Platform {

std::uint32_t currentThreadId();

}  // namespace VL::Platform
