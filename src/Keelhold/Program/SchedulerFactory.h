#pragma once
// Gives the Core the way to build its Scheduler.
namespace VL::Program {

void installSchedulerFactory();

}  // namespace VL::Program
