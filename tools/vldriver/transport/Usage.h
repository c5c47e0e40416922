#pragma once
// The text of `vldriver --help`: the options and the scripted commands.
#include <cstdint>
#include <string>

namespace VlDriver {

const char* usageText();

// The size at which the --log file becomes FILE.1 and starts anew.
inline constexpr std::uint64_t DefaultLogMaxBytes = 10u << 20;

// A whole number of bytes, at least 4096, all of `text`.
bool parseByteCount(const std::string& text, std::uint64_t& value);

// A positive whole number of milliseconds, all of `text`; false for anything else ("5abc").
bool parseMilliseconds(const std::string& text, int& value);
// A positive whole number (a count), all of `text`.
inline bool parseCount(const std::string& text, int& value) { return parseMilliseconds(text, value); }

}  // namespace VlDriver
