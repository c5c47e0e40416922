#pragma once
// Exit codes that the agent's programs speak of as in their Windows form (2004, 2005, 1042, -1)
// do not fit the 8-bit exit status of Linux. Both sides of a program start map through this one
// table: the child exits with toExitStatus(code), the parent reads fromWaitStatus(status).
#include <cstdint>

namespace VL::Platform {

// The 8-bit status for `code`: 2004 -> 212, 2005 -> 213, 1042 -> 18, -1 -> 255; any other code
// keeps its low eight bits.
int toExitStatus(std::int32_t code);
// The code for an exit status of 0..255: the table backwards, anything else unchanged.
std::int32_t fromExitStatus(int status);
// The code of a waitpid status of a normal exit (true); false, `code` untouched, for a death by
// signal.
bool fromWaitStatus(int waitStatus, std::int32_t& code);

}  // namespace VL::Platform
