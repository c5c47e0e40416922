#pragma once
// The Scheduler as the Core runs it: the Scheduler with its own scan steps and real waits,
// on the process-wide record's components, as one component whose parts live and die together
// (the Scheduler first, since it stops the scan steps on its way out).
#include "Keelhold/Core/Core.h"

namespace VL::Core {

Core::SchedulerFactory serviceSchedulerFactory();

}  // namespace VL::Core
