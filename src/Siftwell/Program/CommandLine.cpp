/*
 * Turns the argument list into a map from full option name to value text in one pass from left to
 * right, and throws at the first fault. Each name is looked up in the caller's table, so a
 * shortened name is stored under its full one. Values stay text; toInt32 is a separate step for a
 * caller that needs a number.
 */
#include "Siftwell/Program/CommandLine.h"

#include <cctype>
#include <cstdint>
#include <limits>

namespace VL::Scan {

namespace {

std::string quoted(const std::string& name) { return "'--" + name + "'"; }

// The option `given` names: its exact name, else the one option it is a prefix of.
const OptionSpec& resolve(const std::string& given, const std::vector<OptionSpec>& table)
{
    // Every name starts with the empty text, so without this test "--" or "--=x" would pick the
    // entry of a one-option table.
    if (given.empty()) throw UnknownOptionError("unrecognised option '--'");
    std::vector<const OptionSpec*> matches;
    for (const auto& option : table) {
        // The exact name wins at once, so an option that is also the start of a longer one can
        // still be given.
        if (option.name == given) return option;
        if (option.name.compare(0, given.size(), given) == 0) matches.push_back(&option);
    }
    if (matches.empty()) throw UnknownOptionError("unrecognised option " + quoted(given));
    if (matches.size() > 1) {
        std::string names;
        for (const auto* match : matches) names += (names.empty() ? "" : ", ") + quoted(match->name);
        throw UnknownOptionError("option " + quoted(given) + " is ambiguous and matches " + names);
    }
    return *matches.front();
}

}  // namespace

std::map<std::string, std::string> parseCommandLine(const std::vector<std::string>& arguments,
                                                    const std::vector<OptionSpec>& table)
{
    std::map<std::string, std::string> options;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::string& argument = arguments[i];
        if (argument.rfind("--", 0) != 0) {
            if (argument.size() > 1 && argument[0] == '-') throw UnknownOptionError("unrecognised option '" + argument + "'");
            throw CommandLineError("too many positional options have been specified on the command line");
        }
        const std::size_t equals = argument.find('=');
        // For "--name=a=b" the first '=' is at 6, so the name is the 4 characters from 2 and the
        // value is "a=b".
        const std::string given = argument.substr(2, equals == std::string::npos ? std::string::npos : equals - 2);
        const OptionSpec& option = resolve(given, table);
        std::string value;
        if (!option.takesValue) {
            if (equals != std::string::npos)
                throw CommandLineError("option " + quoted(option.name) + " does not take any arguments");
        } else if (equals != std::string::npos) {
            value = argument.substr(equals + 1);
        } else if (i + 1 < arguments.size() && arguments[i + 1].rfind("--", 0) != 0) {
            // Consumed here so that the loop does not meet it as a plain argument. "-5" is
            // accepted as a value, while one that begins with "--" needs the '=' form.
            value = arguments[++i];
        } else {
            throw CommandLineError("the required argument for option " + quoted(option.name) + " is missing");
        }
        if (!options.emplace(option.name, value).second)
            throw CommandLineError("option " + quoted(option.name) + " cannot be specified more than once");
    }
    return options;
}

int toInt32(const std::string& text)
{
    std::size_t i = 0;
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    const std::size_t digits = i;
    std::int64_t value = 0;
    bool tooLarge = false;
    for (; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])); ++i) {
        // The sum stops growing once it passes 2147483648, so a long run of digits cannot overflow
        // the 64 bits.
        if (!tooLarge) value = value * 10 + (text[i] - '0');
        // The limit is one above the largest int because "-2147483648" is valid; a plain
        // "2147483648" gets past this line and is refused by the range test below.
        if (value > static_cast<std::int64_t>(std::numeric_limits<int>::max()) + 1) tooLarge = true;
    }
    if (i == digits) throw std::invalid_argument("invalid stoi argument");
    if (negative) value = -value;
    if (tooLarge || value > std::numeric_limits<int>::max() || value < std::numeric_limits<int>::min())
        throw std::out_of_range("stoi argument out of range");
    return static_cast<int>(value);
}

}  // namespace VL::Scan
