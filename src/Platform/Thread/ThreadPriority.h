#pragma once
// Raises the calling thread's scheduling priority, so that a thread whose answers others wait
// for (a watchdog) keeps running on a machine whose load starves ordinary threads.
namespace VL::Platform {

// Nice value -10 for this thread only (its tid). False when the process may not (no
// CAP_SYS_NICE): the thread then runs at its ordinary priority.
bool raiseCurrentThreadPriority();

}  // namespace VL::Platform
