#pragma once
// The open-descriptor limit of a program that holds many at once (the driver: one per held
// start; the service: one per queued start's image): its soft limit raised to the hard one at
// start. The programs it starts get the soft limit back that it had before (StartProcess): a
// program that uses select() fails past 1024, and the hard limit stays theirs to raise.
#include <sys/resource.h>

namespace VL::Platform {

// False when the limit could not be raised (it stays as it was).
bool raiseDescriptorLimit();

// The limit from before raiseDescriptorLimit; the current one when it was never raised.
rlimit startingDescriptorLimit();

}  // namespace VL::Platform
