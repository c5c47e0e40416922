#pragma once
// After the process-wide objects exist, the program's command line picks one of two starters:
// the service starter ("--mode SVC": set up the service "Keelhold", or run as that service
// under the service manager) or the console starter ("--mode CMD": run the agent until
// "exit"). Both run the Core as a background task and stop it through stop(). What the chosen
// starter's start() returns is the process exit code.
#include <boost/program_options.hpp>

#include <cstdint>
#include <memory>
#include <string>

namespace VL::Starter {

enum StarterType : std::uint8_t { NONE = 0, SVC = 1, CMD = 2 };

class Starter {
public:
    virtual ~Starter() = default;
    virtual int start() = 0;
    // The result of the Core's shutdown.
    virtual int stop() = 0;
    // True when the options suit this starter, which then keeps them.
    virtual bool takeOptions(boost::program_options::variables_map options) = 0;

    // The process exit code for the command line.
    static int main(int argc, char** argv);
    // 0: a starter was chosen and kept the options; -1 after printing the help ("--help" or
    // "-h"; a missing or unknown mode or a service run without its action, each named on
    // standard error first); 1 after a standard exception of the parsing or the starter
    // factory; 2 after any other exception. The log is set up only for a command line that
    // passed every check.
    static int validateArguments(int argc, char** argv);
    // The log from the "l" text (empty when absent) and the registry's level.
    static void initLogger(const std::wstring& level);
    static void logRunCommand(int argc, char** argv);
    // The background task's body: the Core's run.
    static int coreRun();

    // The process's starter, created on the first call with a type; throws
    // std::invalid_argument for another type than the one created, or an unknown type.
    static std::shared_ptr<Starter> getStarter(StarterType type);
    static std::shared_ptr<Starter> getStarter();

protected:
    boost::program_options::variables_map _options;
};

}  // namespace VL::Starter
