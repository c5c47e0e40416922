#pragma once
// A small parser for the scanner's long options ("--name value" or "--name=value"). A name
// may be shortened to any prefix that matches one option only. Every fault throws
// CommandLineError with a text for the user: an unknown or ambiguous name, a missing value,
// a value for an option without one, an option given twice, a plain argument.
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

namespace VL::Scan {

struct OptionSpec {
    std::string name;
    bool takesValue = true;
};

class CommandLineError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A name that is no option of the table, or the prefix of several.
class UnknownOptionError : public CommandLineError {
public:
    using CommandLineError::CommandLineError;
};

// The options given, by their full names, with their values ("" for an option without one).
std::map<std::string, std::string> parseCommandLine(const std::vector<std::string>& arguments,
                                                    const std::vector<OptionSpec>& table);

// Decimal text to a 32-bit number as the standard conversion reads it: leading white space,
// an optional sign, at least one digit, anything after the digits ignored. Throws
// std::invalid_argument "invalid stoi argument" or std::out_of_range "stoi argument out of range".
int toInt32(const std::string& text);

}  // namespace VL::Scan
