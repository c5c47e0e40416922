/*
 * Builds the option groups and joins them into one description that serves both parsing and help.
 * validateArguments() parses against full and then against general plus one mode's group, so the
 * group an option sits in decides which mode accepts it.
 */
#include "Keelhold/Starter/StarterOptions.h"

#include <iostream>

namespace VL::Starter {

namespace {

constexpr unsigned LineLength = 80;
// Boost keeps at least this many columns for the descriptions and requires it to be smaller than
// LineLength - 1.
constexpr unsigned DescriptionLength = 40;

std::string examples(const std::string& program)
{
    const std::string path = "\"C:\\Program File\\Corvane\\Vlagent\\Keelhold.exe\"";
    return "Examples:\n\n" + program + " --mode SVC --c " + path + "\n" + program + " --mode SVC --c " + path +
           " --l DEBUG\n" + program + " --mode CMD --inventory";
}

}  // namespace

StarterOptions::StarterOptions(const std::string& programName)
    : general("General options", LineLength, DescriptionLength),
      service("Running the agent as a service: SVC options", LineLength, DescriptionLength),
      console("Running the agent as a stand-alone executable: CMD options", LineLength, DescriptionLength),
      full(LineLength, DescriptionLength)
{
    // Boost does not enforce "mode"; validateArguments() checks for it, so a missing one gets its
    // own message and the help.
    general.add_options()("mode", po::value<std::string>(), "Mode of execution: SVC or CMD. Required parameter.")(
        "l", po::value<std::string>(),
        "Set log level (DEBUG, INFO, WARN, ERROR). Default is 'INFO'. Note: Level works only in combination with "
        "option 'c'.")("help", "Display the command line help.");
    service.add_options()("c", po::value<std::string>(),
                          "Create service with name 'Keelhold'. Enter valid path to the binary.")(
        "d", "Delete service with name 'Keelhold'.")("s", "Start service with name 'Keelhold'.")(
        "k", "Stop service with name 'Keelhold'.")(
        "sc", "Service is started by the Service Manager with this command line argument.");
    console.add_options()("inventory", "Runs only the Inventory Scan.");

    po::options_description usage("Usage " + programName + " [OPTIONS]", LineLength, DescriptionLength);
    po::options_description example(examples(programName), LineLength, DescriptionLength);
    // add() copies each group, so all three must be complete by now. usage and example hold no
    // options and contribute only their captions.
    full.add(usage).add(general).add(service).add(console).add(example);
}

void printHelp(const StarterOptions& options)
{
    std::cout << options.full << std::endl;
}

}  // namespace VL::Starter
