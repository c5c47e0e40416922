#pragma once
// The text of `vldriver --help`: the options and the scripted commands.
#include <string>

namespace VlDriver {

const char* usageText();

// A positive whole number of milliseconds, all of `text`; false for anything else ("5abc").
bool parseMilliseconds(const std::string& text, int& value);

}  // namespace VlDriver
