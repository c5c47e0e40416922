#pragma once
// The scanner program: log set-up, command line, scan store, driver, the parent watch, and
// the exit code on every path (2004 completed walk, 2005 walk not completed, 0 no parent or
// stopped from outside, -1 bad command line, help, store or messenger failure).
#include <cstdint>

namespace VL::Scan {

std::int32_t runSiftwell(int argc, char** argv);

}  // namespace VL::Scan
