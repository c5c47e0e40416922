#pragma once
// Names the calling thread as the kernel shows it (/proc/<pid>/task/<tid>/comm), so an
// administrator (and a test) can tell which of the service's threads uses the CPU.
namespace VL::Platform {

// At most 15 characters are kept.
void setCurrentThreadName(const char* name);

}  // namespace VL::Platform
