#pragma once
// Reading a child's output a line at a time with a deadline.
#include <string>

namespace VL::Test {

// The next line (without its newline) from `fd`, keeping what follows it in `buffer`; empty
// when the deadline passes or the output ends first.
std::string readLine(int fd, std::string& buffer, int timeoutMs);

}  // namespace VL::Test
