#pragma once
// What the programs share when they answer a command line they cannot take: the help request
// ("--help" or "-h"), the program's name as the user typed it, and the one-line complaint on
// standard error that names the option and what it expects. Each program keeps its own option
// table and exit codes; these only keep the wording alike.
#include <ostream>
#include <string>
#include <vector>

namespace VL::Platform::Console {

// True when one of the arguments after the program's own is exactly "--help" or "-h".
bool asksForHelp(int argc, char** argv);

// The last component of the program's path ("/opt/x/vl_bin/Keelhold.exe" -> "Keelhold.exe");
// `fallback` when there is none.
std::string programName(int argc, char** argv, const std::string& fallback);

// "<program>: <what>" and a line break on `out`, flushed.
void tellUsageError(std::ostream& out, const std::string& program, const std::string& what);

// "the option '<option>' expects <expected>, not '<given>'".
std::string badValue(const std::string& option, const std::string& expected, const std::string& given);

// "'--a', '--b' or '--c'": the names (with their dashes) for a sentence.
std::string optionList(const std::vector<std::string>& names);

}  // namespace VL::Platform::Console
