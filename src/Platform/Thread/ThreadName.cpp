/*
 * Sets the calling thread's name through prctl.
 */
#include "Platform/Thread/ThreadName.h"

#include <sys/prctl.h>

namespace VL::Platform {

void setCurrentThreadName(const char* name)
{
    ::prctl(PR_SET_NAME, name, 0, 0, 0);
}

}  // namespace VL::Platform
