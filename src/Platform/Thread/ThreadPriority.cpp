#include "Platform/Thread/ThreadPriority.h"

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace VL::Platform {

namespace {

constexpr int RaisedNice = -10;

}  // namespace

bool raiseCurrentThreadPriority()
{
    // On Linux the nice value is a thread's own when set on its tid.
    const auto tid = static_cast<id_t>(::syscall(SYS_gettid));
    return ::setpriority(PRIO_PROCESS, tid, RaisedNice) == 0;
}

}  // namespace VL::Platform
