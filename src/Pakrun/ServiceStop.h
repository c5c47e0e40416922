#pragma once
// "-sd": asks the running service to stop through the command pipe and waits until its process
// has gone.
#include <ostream>
#include <string>

#include "Pakrun/Timings.h"

namespace VL::Pakrun {

// Whether a process runs whose image file's name (the last part of /proc/<pid>/exe) is exactly
// `imageName`, case-sensitively; a process whose image cannot be read (a kernel thread, a
// zombie, one that just ended) does not count. Other users' images are readable to root only,
// as the installer runs it.
bool isProcessRunning(const std::string& imageName);

// 0 the service process is gone (or never ran); 1603 the service refused the request, it
// could not be written or answered, or the stop text cannot be read; 1699 the process still
// runs after every check. Failures are written to `errors`, one line each.
int stopAgentService(const StopTiming& timing, std::ostream& errors, const std::string& pipeName = "vlagent_2_0");

}  // namespace VL::Pakrun
