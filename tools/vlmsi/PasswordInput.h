#pragma once
// One line of standard input, without its line end; echo is off while a terminal is read.
#include <optional>
#include <string>

namespace VL::Vlmsi {

// nullopt when nothing could be read (end of input at once, or a read error).
std::optional<std::string> readPasswordLine();

}  // namespace VL::Vlmsi
