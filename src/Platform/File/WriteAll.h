#pragma once
// Writes every byte to a descriptor, going on after short writes and interruptions; false
// when a write fails (errno set) or writes nothing.
#include <cstddef>

namespace VL::Platform {

bool writeAll(int fd, const void* data, std::size_t size);

}  // namespace VL::Platform
