/*
 * Raises the soft limit to the hard one and remembers the limits found by the first call, so a
 * repeated call cannot replace them with raised ones.
 */
#include "Platform/Process/DescriptorLimit.h"

#include <atomic>

namespace VL::Platform {

namespace {

std::atomic<bool> g_raised{false};
rlimit g_starting{};

}  // namespace

bool raiseDescriptorLimit()
{
    rlimit files{};
    if (::getrlimit(RLIMIT_NOFILE, &files) != 0) return false;
    if (!g_raised.load()) {
        g_starting = files;
        // Set after g_starting, which readers take once this is true.
        g_raised = true;
    }
    if (files.rlim_cur == files.rlim_max) return true;
    files.rlim_cur = files.rlim_max;
    return ::setrlimit(RLIMIT_NOFILE, &files) == 0;
}

rlimit startingDescriptorLimit()
{
    if (g_raised.load()) return g_starting;
    rlimit files{};
    ::getrlimit(RLIMIT_NOFILE, &files);
    return files;
}

}  // namespace VL::Platform
