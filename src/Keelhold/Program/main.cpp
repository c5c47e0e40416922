// The service program: protect the process, read the diagnostic switches, hold the agent's
// folders, build the process-wide record, then hand the command line to the starter.
#include <unistd.h>

#include <exception>
#include <iostream>
#include <string>

#include "Keelhold/Core/ServiceGlobals.h"
#include "Keelhold/Program/ProcessStartup.h"
#include "Keelhold/Starter/Starter.h"
#include "Platform/Console/TerminationSignals.h"
#include "Platform/Process/DescriptorLimit.h"

namespace {

// What escapes main: the Logger may not exist yet, so standard error and the system log.
[[noreturn]] void endOnError(const std::string& text)
{
    const std::string line = "Keelhold ends on an error: " + text;
    std::cerr << line << std::endl;
    VL::Platform::Console::writeSystemLog("Keelhold", line);
    ::_exit(1);
}

}  // namespace

int main(int argc, char** argv)
{
    // Before any thread exists: the service and the console take SIGTERM and SIGINT as
    // requests to stop, on threads of their own.
    VL::Platform::Console::blockTerminationSignals();
    // One descriptor per queued start's image: a burst must not truncate a batch.
    VL::Platform::raiseDescriptorLimit();
    try {
        VL::Program::restrictProcessAccess();
        VL::Program::readDiagnosticSwitches();
        VL::Program::createAndHoldFolders();
        VL::Core::ServiceGlobals::instance();
        return VL::Starter::Starter::main(argc, argv);
    } catch (const std::exception& error) {
        endOnError(error.what());
    } catch (...) {
        endOnError("an exception of unknown type");
    }
}
