/*
 * Looks for a help request and builds the text of command-line complaints, without keeping state.
 * badValue() and optionList() return plain text that can be handed to tellUsageError(), the one
 * function here that writes.
 */
#include "Platform/Console/UsageError.h"

#include <cstring>

namespace VL::Platform::Console {

bool asksForHelp(int argc, char** argv)
{
    for (int i = 1; i < argc; ++i) {
        if (argv[i] && (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0)) return true;
    }
    return false;
}

std::string programName(int argc, char** argv, const std::string& fallback)
{
    if (argc < 1 || !argv[0] || !*argv[0]) return fallback;
    const std::string path = argv[0];
    const std::size_t slash = path.find_last_of('/');
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    // A path that ends in a slash, such as "/opt/x/", leaves an empty name and takes the fallback.
    return name.empty() ? fallback : name;
}

void tellUsageError(std::ostream& out, const std::string& program, const std::string& what)
{
    out << program << ": " << what << std::endl;
}

std::string badValue(const std::string& option, const std::string& expected, const std::string& given)
{
    return "the option '" + option + "' expects " + expected + ", not '" + given + "'";
}

std::string optionList(const std::vector<std::string>& names)
{
    std::string text;
    for (std::size_t i = 0; i < names.size(); ++i) {
        // The separator goes in front of a name: two names give "'--a' or '--b'", a single name
        // gets none, and an empty list gives an empty text.
        if (i > 0) text += i + 1 == names.size() ? " or " : ", ";
        text += "'" + names[i] + "'";
    }
    return text;
}

}  // namespace VL::Platform::Console
