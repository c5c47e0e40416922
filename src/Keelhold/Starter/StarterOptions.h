#pragma once
// The command-line options of the service program: three groups (general, service, console)
// and the full help with its usage line and examples. Option names take two dashes.
#include <boost/program_options.hpp>

#include <string>

namespace VL::Starter {

namespace po = boost::program_options;

struct StarterOptions {
    explicit StarterOptions(const std::string& programName);

    po::options_description general;
    po::options_description service;
    po::options_description console;
    // Usage, the three groups and the examples: what "help" prints.
    po::options_description full;
};

// The full help and a line break, to standard output.
void printHelp(const StarterOptions& options);

}  // namespace VL::Starter
