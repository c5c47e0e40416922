/*
 * Signals add one to a kernel counter and a drain reads the whole sum back to zero, so three
 * signals before one drain make a single wake-up.
 */
#include "Platform/File/WakeFd.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>

namespace VL::Platform {

WakeFd WakeFd::make()
{
    WakeFd made;
    made._fd.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    return made;
}

void WakeFd::signal() const
{
    const std::uint64_t one = 1;
    // A write refused because the counter is full loses nothing: the descriptor is already
    // readable.
    [[maybe_unused]] const ssize_t n = ::write(_fd.get(), &one, sizeof one);
}

void WakeFd::drain() const
{
    std::uint64_t value = 0;
    [[maybe_unused]] const ssize_t n = ::read(_fd.get(), &value, sizeof value);
}

}  // namespace VL::Platform
