/*
 * Turns the command line into the two program-wide paths and the logger settings. One option table
 * feeds both the parser and the help text, so an option added there is known to both, but it takes
 * effect only once validateArguments also reads it. Bad values are thrown as errors naming the
 * option, and validateArguments turns what is thrown into a message on standard error, a log entry
 * and a return code.
 */
#include "Siftwell/Program/Arguments.h"

#include <exception>
#include <iostream>
#include <vector>

#include <boost/program_options/options_description.hpp>
#include <boost/program_options/value_semantic.hpp>

#include "Platform/Console/UsageError.h"
#include "Platform/Text/Utf.h"
#include "Siftwell/Driver/ProgramPaths.h"
#include "Siftwell/Program/CommandLine.h"
#include "VlAgentCommon/Enums/Enums.h"
#include "VlAgentCommon/Logger/Logger.h"

using VL::Enums::LogLevel;

namespace {

// One option: its name without the dashes, whether a value must follow, and its line in the help.
struct OptionText {
    const char* name;
    bool takesValue;
    const char* help;
};

const OptionText kOptions[] = {
    {"messagepath", true, "(Optional) Shared memeory address"},
    {"scanpath", true,
     "(Optional) to scan specified path, sepereated with ';', if the value isn't specified then scan all partitions."},
    {"loglevel", true, "Debug log level"},
    {"logsize", true, "Debug log size"},
    {"logage", true, "Debug log period"},
    {"help", false, "Display the command line help."},
};

// Command-line text is UTF-8 on Linux.
std::wstring wide(const std::string& text) { return VL::Platform::Text::fromUtf8(text); }

// The standard conversion, its fault followed by the option and what it takes.
int number(const std::string& option, const std::string& unit, const std::string& text)
{
    // The conversion's own message is kept in front, so the user reads both what failed and which
    // option, unit and text it was.
    try {
        return VL::Scan::toInt32(text);
    } catch (const std::exception& e) {
        throw VL::Scan::CommandLineError(std::string(e.what()) + ": " +
                                         VL::Platform::Console::badValue(option, "a decimal number of " + unit, text));
    }
}

// A level name as the Logger takes it; the option's fault otherwise.
std::wstring levelText(const std::string& text)
{
    // The conversion serves only as a check: its result is discarded and the text goes on as
    // typed.
    try {
        (void)VL::Enums::fromWString<LogLevel>(wide(text));
    } catch (const std::exception&) {
        throw VL::Scan::CommandLineError(VL::Platform::Console::badValue("--loglevel", "DEBUG, INFO, WARN or ERROR", text));
    }
    return wide(text);
}

}  // namespace

void printHelp(std::ostream& out, const std::string& program)
{
    namespace po = boost::program_options;
    // The library lays the text out (line length 80, description column 40).
    po::options_description usage("Usage " + program + " [OPTIONS]");
    po::options_description howTo("How to run ");
    for (const auto& option : kOptions) {
        // A typed value makes the library print "arg" after the option name; a plain switch is
        // listed without it.
        if (option.takesValue)
            howTo.add_options()(option.name, po::value<std::string>(), option.help);
        else
            howTo.add_options()(option.name, option.help);
    }
    po::options_description examples("Examples:\n\n" + program + " --messagepath <address> " +
                                      "--scanpath <c:\\\\temp;c:\\\\windows> ");
    // Each description added here stays a group with its caption as a heading. The usage and
    // examples groups hold no options, so their captions are all they print.
    po::options_description all;
    all.add(usage).add(howTo).add(examples);
    out << all;
}

// Returns 0 when the values were taken over, -1 after printing the help, 1 for an error with a
// message and 2 for a thrown object that is no std::exception.
int validateArguments(int argc, char** argv, LoggerSettings& settings)
{
    try {
        std::vector<VL::Scan::OptionSpec> table;
        for (const auto& option : kOptions) table.push_back({option.name, option.takesValue});
        std::vector<std::string> arguments;
        for (int i = 1; i < argc; ++i) arguments.emplace_back(argv[i]);
        const auto showHelp = [&] {
            // argc can be 0, in which case argv[0] is no program name and an empty one is used.
            printHelp(std::cout, argc > 0 ? argv[0] : "");
            std::cout << std::endl;
            return -1;
        };
        // "-h" too, which the option table has no room for.
        if (VL::Platform::Console::asksForHelp(argc, argv)) return showHelp();
        // Parsing comes after the help test, so a request for help is answered even when another
        // argument would be rejected.
        const auto options = VL::Scan::parseCommandLine(arguments, table);
        if (options.count("help") != 0) return showHelp();
        // An option not given leaves its target unchanged, so the caller's defaults stand. Values
        // are stored one by one in this order: a bad --logage is found after the paths, level and
        // size are already set, so a return of 1 does not mean that nothing changed.
        if (const auto it = options.find("messagepath"); it != options.end()) VL::Scan::programMessagePath() = wide(it->second);
        if (const auto it = options.find("scanpath"); it != options.end()) VL::Scan::programScanPath() = wide(it->second);
        if (const auto it = options.find("loglevel"); it != options.end()) settings.level = levelText(it->second);
        if (const auto it = options.find("logsize"); it != options.end())
            settings.maxSizeMegabytes = number("--logsize", "megabytes", it->second);
        if (const auto it = options.find("logage"); it != options.end())
            settings.keepDays = number("--logage", "days", it->second);
        return 0;
    } catch (const VL::Scan::UnknownOptionError& e) {
        // Handlers are tried in order, so this one stands before the general one to add the list
        // of valid options.
        std::cerr << "Error: " << e.what() << "\n";
        VL::Platform::Console::tellUsageError(
            std::cerr, VL::Platform::Console::programName(argc, argv, "Siftwell.exe"),
            "the options are '--messagepath', '--scanpath', '--loglevel', '--logsize', '--logage' and '--help'");
        VL_LOG(LogLevel::ERROR, LogCategory::GENERAL, L"The Siftwell was started with invalid options: %S", e.what());
        return 1;
    } catch (const std::exception& e) {
        std::cerr << "Error: " << e.what() << "\n";
        VL_LOG(LogLevel::ERROR, LogCategory::GENERAL, L"The Siftwell was started with invalid options: %S", e.what());
        return 1;
    } catch (...) {
        // Such an object has no what() to show, so the message and the log entry carry no detail.
        std::cerr << "Error of unknown type!" << "\n";
        VL_LOG(LogLevel::ERROR, LogCategory::GENERAL, L"The Siftwell was started with invalid options");
        return 2;
    }
}
